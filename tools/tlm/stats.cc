// tlm stats: the server's counts since start-up.

#include <iostream>
#include <string>

#include "tool.h"

namespace tlmd::tool {

namespace {

// Fetches one server's counters over a single connection and prints them either as one JSON object
// or as four text tables. The command opens the connection, fills a stats record, notes the
// server's address and closes before it prints. Both printers work from that same record and
// address, so neither makes a request. A counter added to one output has to be added to the other
// by hand, as they share no list of fields.
Json stats_json(const tlm::ServerStats& s, const std::string& address) {
  Json requests = Json::object(), replies = Json::object();
  // Counts are stored by name, so if two entries gave the same name, only the later count would
  // remain.
  for (const tlm::KeyedCount& e : s.requests) requests[request_code_name(e.key)] = e.count;
  // The one-character string makes the code itself the member name: a key of 'G' is stored under
  // "G".
  for (const tlm::KeyedCount& e : s.replies) replies[std::string(1, e.key)] = e.count;
  // Starting from an explicit array makes an empty feature list print as [] instead of null; the
  // two objects above likewise print as {}.
  Json features = Json::array();
  for (const tlm::FeatureStats& f : s.features) {
    features.push_back({{"feature", f.feature},
                        {"grants", f.grants},
                        {"returns", f.returns},
                        {"denials", f.denials},
                        {"queued", f.queued},
                        {"queue_length", f.queue_now},
                        {"in_use", f.in_use}});
  }
  // Json is an ordered type, so members print in the order written here.
  return {{"address", address},
          {"role", role_text(s.master)},
          {"started", s.started},
          {"started_iso", iso_time_text(static_cast<long>(s.started))},
          {"uptime_secs", s.uptime_secs},
          {"clients", s.clients},
          {"clients_max", s.clients_max},
          {"peers", s.peers},
          {"peers_up", s.peers_up},
          {"zombies_buried", s.zombies_buried},
          {"holds_expired", s.holds_expired},
          {"replies_resent", s.resent},
          {"dropped",
           {{"version", s.dropped_version},
            {"address_filter", s.dropped_filter},
            {"client_check", s.dropped_client},
            {"too_long", s.dropped_long}}},
          {"usage_events", s.usage_events},
          {"usage_events_lost", s.usage_lost},
          {"refused_over_limit",
           {{"host_sessions", s.limit_sessions},
            {"host_request_rate", s.limit_rate},
            {"host_reply_rate", s.limit_replies},
            {"client_timers", s.limit_timers},
            {"data_quota", s.limit_data}}},
          {"requests", requests},
          {"replies", replies},
          {"features", features}};
}

// Prints the scalar counters first, then requests, replies and features, each table after a blank
// line. An empty list still gets its header line.
void print_stats(const tlm::ServerStats& s, const std::string& address) {
  // The address sits in the header row, above the values; the flags align the second column right.
  Table t{{"server", address}, {false, true}, {}};
  t.rows.push_back({"role", role_text(s.master)});
  t.rows.push_back({"started", local_time_text(static_cast<long>(s.started))});
  t.rows.push_back({"uptime", std::to_string(s.uptime_secs) + " s"});
  t.rows.push_back({"clients now", std::to_string(s.clients)});
  t.rows.push_back({"clients at most", std::to_string(s.clients_max)});
  t.rows.push_back({"servers up", std::to_string(s.peers_up) + " of " + std::to_string(s.peers)});
  t.rows.push_back({"zombies buried", std::to_string(s.zombies_buried)});
  t.rows.push_back({"holds expired", std::to_string(s.holds_expired)});
  t.rows.push_back({"replies sent again", std::to_string(s.resent)});
  t.rows.push_back({"dropped: version", std::to_string(s.dropped_version)});
  t.rows.push_back({"dropped: address filter", std::to_string(s.dropped_filter)});
  t.rows.push_back({"dropped: client check", std::to_string(s.dropped_client)});
  t.rows.push_back({"dropped: too long", std::to_string(s.dropped_long)});
  t.rows.push_back({"usage events recorded", std::to_string(s.usage_events)});
  t.rows.push_back({"usage events lost", std::to_string(s.usage_lost)});
  t.rows.push_back({"over limit: host sessions", std::to_string(s.limit_sessions)});
  t.rows.push_back({"over limit: host request rate", std::to_string(s.limit_rate)});
  t.rows.push_back({"over limit: host reply rate", std::to_string(s.limit_replies)});
  t.rows.push_back({"over limit: zombie or hold", std::to_string(s.limit_timers)});
  t.rows.push_back({"over limit: data quota", std::to_string(s.limit_data)});
  std::cout << render(t);

  Table counts{{"REQUEST", "COUNT"}, {false, true}, {}};
  for (const tlm::KeyedCount& e : s.requests)
    counts.rows.push_back({request_code_name(e.key), std::to_string(e.count)});
  std::cout << "\n" << render(counts);
  Table replies{{"REPLY", "COUNT"}, {false, true}, {}};
  for (const tlm::KeyedCount& e : s.replies)
    replies.rows.push_back({std::string(1, e.key), std::to_string(e.count)});
  std::cout << "\n" << render(replies);

  // The flags go by position, one per heading, so a new column needs a heading, a flag and a cell
  // in each row.
  Table f{{"FEATURE", "GRANTS", "RETURNS", "DENIALS", "QUEUED", "WAITING", "IN USE"},
          {false, true, true, true, true, true, true},
          {}};
  for (const tlm::FeatureStats& x : s.features) {
    // QUEUED takes the queued counter and WAITING takes queue_now, which the JSON calls
    // queue_length.
    f.rows.push_back({x.feature, std::to_string(x.grants), std::to_string(x.returns),
                      std::to_string(x.denials), std::to_string(x.queued),
                      std::to_string(x.queue_now), std::to_string(x.in_use)});
  }
  std::cout << "\n" << render(f);
}

}  // namespace

// Returns kExitOk only after both the open and the stats request succeed; otherwise the status is
// whatever report gives for the failed call.
int cmd_stats(const Globals& g) {
  // No keep-alive thread is asked for, as the connection serves one request and is then closed.
  tlm::Connection conn(connection_options(g, false));
  int rc = conn.open();
  // The empty feature makes the server the subject of the error message.
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  tlm::ServerStats s;
  rc = conn.stats(&s);
  if (rc != tlm::kOk) return report(conn, g, "", rc);
  // Copied before the close, because the printers need the address afterwards.
  std::string address = conn.server();
  conn.close();
  if (g.json)
    print_json(stats_json(s, address));
  else
    print_stats(s, address);
  return kExitOk;
}

}  // namespace tlmd::tool
