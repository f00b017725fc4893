// tlm serve: the metrics text and the history arithmetic, free of threads
// and sockets so that they can be tested on fixed snapshots.

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "serve.h"
#include "tool.h"

namespace tlmd::tool {

namespace {

// The label set of one sample: name="value" pairs.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Writes one family: its HELP and TYPE lines, then the samples add gives
// for each server that is up (or for every server when all is set).
struct Writer {
  // A reference, so the snapshots must outlive the Writer.
  const std::vector<ServerSnapshot>& servers;
  std::string out;

  using Emit = std::function<void(const Labels&, const std::string&)>;

  // add is called at once, server by server, and its samples go to out in the order it emits them.
  // The Emit it receives refers to this call's locals, so add must not keep it. For a server "a",
  // emitting {{"pack", "3"}} with the value 7 under the name x gives x{server="a",pack="3"} 7.
  void family(const std::string& name, const char* type, const char* help,
              const std::function<void(const ServerSnapshot&, const Emit&)>& add,
              bool all = false) {
    // The two header lines are written before any server is looked at, so a family without samples
    // still has them. The name and the help text go out unescaped and must hold no newline or
    // backslash.
    out += "# HELP " + name + " " + help + "\n";
    out += "# TYPE " + name + " " + type + "\n";
    // The servers are walked inside the family, not the families inside a server, because the text
    // format wants all samples of a family together under one header.
    for (const ServerSnapshot& s : servers) {
      if (!s.up && !all) continue;
      add(s, [&](const Labels& extra, const std::string& value) {
        // The server label comes first and is never left out, which is why each extra label can
        // start with a comma. Only label values are escaped; label names are written as they are
        // given.
        out += name + "{server=\"" + label_escape(s.server) + "\"";
        for (const auto& [k, v] : extra) out += "," + k + "=\"" + label_escape(v) + "\"";
        out += "} " + value + "\n";
      });
    }
  }
};

// These two overloads take exactly uint64_t or long. Another integer type, such as int, would make
// the call ambiguous and needs a cast.
std::string num(uint64_t n) { return std::to_string(n); }
std::string num(long n) { return std::to_string(n); }

// Any count at or above the constant means no limit, not just the constant itself.
bool unlimited(long n) { return n >= net::kUnlimited; }
// "+Inf" is how the metrics text format spells infinity.
std::string count(long n) { return unlimited(n) ? "+Inf" : num(n); }
long in_use(const tlm::FeatureRecord& r) { return r.in_use_reserved + r.in_use_free; }
std::string available(const tlm::FeatureRecord& r) {
  // The unlimited case comes first so that nothing is subtracted from the marker value. The result
  // stops at zero: 5 licenses with 7 in use give 0, not -2.
  return unlimited(r.licenses) ? "+Inf" : num(std::max(0L, r.licenses - in_use(r)));
}

// Number 3 with subnumber 0 gives "3", and with subnumber 1 gives "3.1".
std::string pack_name(const tlm::FeatureRecord& p) {
  std::string s = std::to_string(p.pack_number);
  if (p.pack_subnumber != 0) {
    s += '.';
    s += std::to_string(p.pack_subnumber);
  }
  return s;
}

// A role as a label value: role_text's words joined by '_'.
std::string role_label(char master) {
  // The result is compared with the fixed role names in server_families, so the words role_text
  // returns and that list must be changed together.
  std::string r = role_text(master);
  std::replace(r.begin(), r.end(), ' ', '_');
  return r;
}

using Emit = Writer::Emit;

// A gauge of each feature's counts.
void feature_gauge(Writer& w, const std::string& name, const char* help,
                   std::string (*value)(const tlm::FeatureRecord&)) {
  // value is a plain function pointer, so the lambdas handed in by feature_families can capture
  // nothing and must work from the record alone.
  w.family(name, "gauge", help, [&](const ServerSnapshot& s, const Emit& emit) {
    for (const FeatureSnapshot& f : s.features)
      emit({{"feature", f.counts.feature}}, value(f.counts));
  });
}

// A gauge of each pack's counts.
void pack_gauge(Writer& w, const std::string& name, const char* help,
                std::string (*value)(const tlm::FeatureRecord&)) {
  // The pack label keeps the packs of one feature apart; without it their samples would share one
  // label set.
  w.family(name, "gauge", help, [&](const ServerSnapshot& s, const Emit& emit) {
    for (const FeatureSnapshot& f : s.features)
      for (const tlm::FeatureRecord& p : f.packs)
        emit({{"feature", f.counts.feature}, {"pack", pack_name(p)}}, value(p));
  });
}

// A family of each feature's STATS counters.
void feature_stat(Writer& w, const std::string& name, const char* type, const char* help,
                  uint64_t tlm::FeatureStats::*field) {
  // This walks the STATS list, while feature_gauge walks the feature snapshots. A feature found in
  // just one of the two lists appears in just that group of families.
  w.family(name, type, help, [&](const ServerSnapshot& s, const Emit& emit) {
    for (const tlm::FeatureStats& f : s.stats.features)
      emit({{"feature", f.feature}}, num(f.*field));
  });
}

// A family of one of the server's own numbers.
void server_value(Writer& w, const std::string& name, const char* type, const char* help,
                  uint64_t tlm::ServerStats::*field) {
  w.family(name, type, help,
           [&](const ServerSnapshot& s, const Emit& emit) { emit({}, num(s.stats.*field)); });
}

void server_families(Writer& w) {
  // The final true makes this the one family written for servers that are down too. Without it a
  // failed poll would make the sample vanish instead of turning to 0.
  w.family(
      "tlm_up", "gauge", "1 when the last poll of the server succeeded, else 0",
      [](const ServerSnapshot& s, const Emit& emit) { emit({}, s.up ? "1" : "0"); }, true);
  w.family("tlm_role", "gauge", "1 for the server's current role in its group, else 0",
           [](const ServerSnapshot& s, const Emit& emit) {
             // Every role gets a sample, so a change of role moves the 1 from one series to
             // another and no series disappears. A role outside this list leaves all three at 0.
             for (const char* role : {"master", "shadow", "no_quorum"})
               emit({{"role", role}}, role_label(s.stats.master) == role ? "1" : "0");
           });
  server_value(w, "tlm_peers", "gauge", "Servers in the group, this one included",
               &tlm::ServerStats::peers);
  server_value(w, "tlm_peers_up", "gauge", "Servers of the group that are up, this one included",
               &tlm::ServerStats::peers_up);
  server_value(w, "tlm_start_time_seconds", "gauge", "When the server started, seconds since 1970",
               &tlm::ServerStats::started);
  server_value(w, "tlm_uptime_seconds", "gauge", "Seconds since the server started",
               &tlm::ServerStats::uptime_secs);
  server_value(w, "tlm_clients", "gauge", "Client sessions registered now",
               &tlm::ServerStats::clients);
  server_value(w, "tlm_clients_max", "gauge", "The most client sessions registered at once",
               &tlm::ServerStats::clients_max);
}

void feature_families(Writer& w) {
  // An unlimited feature shows +Inf here and as its available tokens, while its tokens in use stay
  // a plain number.
  feature_gauge(w, "tlm_feature_tokens", "Tokens of the feature (licenses)",
                [](const tlm::FeatureRecord& r) { return count(r.licenses); });
  feature_gauge(w, "tlm_feature_tokens_in_use", "Tokens of the feature in use",
                [](const tlm::FeatureRecord& r) { return num(in_use(r)); });
  feature_gauge(w, "tlm_feature_tokens_reserved", "Tokens of the feature reserved",
                [](const tlm::FeatureRecord& r) { return num(r.reserved_total); });
  feature_gauge(w, "tlm_feature_tokens_available", "Tokens of the feature not in use", available);
  feature_stat(w, "tlm_feature_queue_length", "gauge", "Clients waiting in the feature's queue now",
               &tlm::FeatureStats::queue_now);
  pack_gauge(w, "tlm_pack_tokens", "Tokens of the pack (licenses)",
             [](const tlm::FeatureRecord& r) { return count(r.licenses); });
  pack_gauge(w, "tlm_pack_tokens_in_use", "Tokens of the pack in use",
             [](const tlm::FeatureRecord& r) { return num(in_use(r)); });
  pack_gauge(w, "tlm_pack_tokens_reserved", "Tokens of the pack reserved",
             [](const tlm::FeatureRecord& r) { return num(r.reserved_total); });
  pack_gauge(w, "tlm_pack_tokens_available", "Tokens of the pack not in use", available);
  feature_stat(w, "tlm_feature_grants_total", "counter", "Grants of the feature's tokens",
               &tlm::FeatureStats::grants);
  feature_stat(w, "tlm_feature_returns_total", "counter", "Grants of the feature given back",
               &tlm::FeatureStats::returns);
  feature_stat(w, "tlm_feature_denials_total", "counter",
               "Requests for the feature refused with no token free", &tlm::FeatureStats::denials);
  feature_stat(w, "tlm_feature_queued_total", "counter",
               "Requests for the feature that joined its queue", &tlm::FeatureStats::queued);
  w.family("tlm_user_tokens_in_use", "gauge", "Tokens of the feature a user on a host holds",
           [](const ServerSnapshot& s, const Emit& emit) {
             for (const FeatureSnapshot& f : s.features) {
               // A user may hold several grants; the family has one sample
               // per user and host.
               std::map<std::pair<std::string, std::string>, long> sums;
               // sums starts empty for each feature, and operator[] starts a new pair at zero.
               // Grants of 2 and 3 tokens to one user on one host become a single sample of 5; two
               // samples with the same labels would not be valid in the text format.
               for (const tlm::UserRecord& u : f.users) sums[{u.user, u.host}] += u.tokens;
               for (const auto& [who, tokens] : sums)
                 emit({{"feature", f.counts.feature}, {"user", who.first}, {"host", who.second}},
                      num(tokens));
             }
           });
}

void traffic_families(Writer& w) {
  w.family("tlm_requests_total", "counter", "Requests received, by request",
           [](const ServerSnapshot& s, const Emit& emit) {
             for (const tlm::KeyedCount& c : s.stats.requests)
               emit({{"request", request_code_name(c.key)}}, num(c.count));
           });
  w.family("tlm_replies_total", "counter", "Replies sent, by status letter",
           [](const ServerSnapshot& s, const Emit& emit) {
             // The key is the status letter itself, so it is made into a string of one character,
             // not printed as a number.
             for (const tlm::KeyedCount& c : s.stats.replies)
               emit({{"status", std::string(1, c.key)}}, num(c.count));
           });
  server_value(w, "tlm_replies_resent_total", "counter", "Replies sent again to a repeated request",
               &tlm::ServerStats::resent);
  w.family("tlm_datagrams_dropped_total", "counter", "Datagrams that reached no handler, by cause",
           [](const ServerSnapshot& s, const Emit& emit) {
             // These causes are fixed and written even at zero, unlike the requests and replies
             // above, which have samples just for the keys the snapshot lists.
             emit({{"reason", "version"}}, num(s.stats.dropped_version));
             emit({{"reason", "address_filter"}}, num(s.stats.dropped_filter));
             emit({{"reason", "client_check"}}, num(s.stats.dropped_client));
             emit({{"reason", "too_long"}}, num(s.stats.dropped_long));
           });
  server_value(w, "tlm_zombies_buried_total", "counter", "Silent clients buried",
               &tlm::ServerStats::zombies_buried);
  server_value(w, "tlm_holds_expired_total", "counter", "Held tokens whose hold ran out",
               &tlm::ServerStats::holds_expired);
  w.family("tlm_limit_refusals_total", "counter",
           "Requests refused, or datagrams left unanswered, over a limit, by limit",
           [](const ServerSnapshot& s, const Emit& emit) {
             emit({{"limit", "host_sessions"}}, num(s.stats.limit_sessions));
             emit({{"limit", "host_request_rate"}}, num(s.stats.limit_rate));
             emit({{"limit", "host_reply_rate"}}, num(s.stats.limit_replies));
             emit({{"limit", "client_timers"}}, num(s.stats.limit_timers));
             emit({{"limit", "data_quota"}}, num(s.stats.limit_data));
           });
  server_value(w, "tlm_usage_events_total", "counter", "Usage history events the server recorded",
               &tlm::ServerStats::usage_events);
  server_value(w, "tlm_usage_events_dropped_total", "counter",
               "Usage history events lost: the recording queue was full, or the usage database "
               "could not be written",
               &tlm::ServerStats::usage_lost);
}

}  // namespace

// Escapes the three characters that the text format reserves in a label value. One pass over the
// input means that an added backslash is never escaped again: a"b becomes a\"b. Other bytes pass
// unchanged.
std::string label_escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string metrics_text(const std::vector<ServerSnapshot>& servers) {
  Writer w{servers, {}};
  server_families(w);
  feature_families(w);
  traffic_families(w);
  return w.out;
}

// Stops at the first sample young enough to keep, so each deque must run from oldest to newest. A
// sample exactly kHistorySecs old stays.
void history_trim(History* h, long now) {
  for (auto it = h->features.begin(); it != h->features.end();) {
    std::deque<Sample>& d = it->second;
    while (!d.empty() && d.front().time < now - kHistorySecs) d.pop_front();
    // Dropping empty entries lets a feature the server no longer reports leave the history once
    // its last sample has aged out. erase returns the next iterator, which is why the loop header
    // has no increment.
    it = d.empty() ? h->features.erase(it) : std::next(it);
  }
}

// The history is keyed by feature name alone, so one History must be fed by one server, or samples
// of different servers would mix. Calls must come with now not going backwards, since samples are
// appended and history_trim relies on their order. snap.up is not looked at here.
void history_add(History* h, const ServerSnapshot& snap, long now) {
  for (const FeatureSnapshot& f : snap.features) {
    // denials stays 0 when the STATS list has no entry for the feature.
    Sample s{now, in_use(f.counts), 0};
    for (const tlm::FeatureStats& st : snap.stats.features)
      if (st.feature == f.counts.feature) s.denials = st.denials;
    h->features[f.counts.feature].push_back(s);
  }
  // Runs even when the snapshot has no features, so that old samples still age out.
  history_trim(h, now);
}

// Adds up the rises of a running counter between neighbouring samples. The first sample in the
// window is just the baseline, so fewer than two samples give 0.
uint64_t denials_last_hour(const std::deque<Sample>& samples, long now) {
  uint64_t sum = 0;
  const Sample* prev = nullptr;
  for (const Sample& s : samples) {
    // Samples may have aged since the last history_add trimmed them, so the window is checked
    // again against this now.
    if (s.time < now - kHistorySecs) continue;
    // A counter that fell is taken to have restarted from zero, so its new value counts in full.
    // Readings of 10, 14, 3 and 5 give 4 + 3 + 2 = 9.
    if (prev != nullptr) sum += s.denials >= prev->denials ? s.denials - prev->denials : s.denials;
    prev = &s;
  }
  return sum;
}

// Returns (time, tokens in use) pairs from oldest to newest, thinned evenly to at most
// kMaxChartPoints.
std::vector<std::pair<long, long>> chart_points(const std::deque<Sample>& samples, long now) {
  size_t first = 0;
  while (first < samples.size() && samples[first].time < now - kHistorySecs) ++first;
  size_t n = samples.size() - first;
  // Division rounded up, so that the limit holds. If the limit were 100, 250 samples would give a
  // step of 349 / 100 = 3 and 84 points; rounding down to 2 would give 125.
  size_t step = (n + kMaxChartPoints - 1) / kMaxChartPoints;
  std::vector<std::pair<long, long>> out;
  if (n == 0) return out;
  // Taken from the newest backwards so that the newest is always shown.
  for (size_t back = 0; back < n; back += step) {
    // back stays below n, so the index never reaches the samples skipped as too old.
    const Sample& s = samples[samples.size() - 1 - back];
    out.emplace_back(s.time, s.in_use);
  }
  // The points were gathered newest first; this puts them back in time order.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tlmd::tool
