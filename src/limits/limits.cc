#include "limits/limits.h"

#include <algorithm>

#include "log/log.h"
#include "util/addr.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::limits {

LimitsState limits_state;

namespace {

constexpr int64_t kTickMs = 1000;
constexpr int64_t kMinuteMs = 60000;
// The address the overflow entry and the episode of "other hosts" show.
constexpr uint32_t kOtherHosts = 0;

struct LimitRow {
  Limit which;
  const char* setting;
  uint64_t Counters::*counter;
  // The start line: the host's address and the limit's value follow.
  const char* start;
  const char* refused;  // what was refused, for the end line
};

constexpr LimitRow kRows[kLimitCount] = {
    {Limit::kSessions, "MaxSessionsPerHost", &Counters::limit_sessions,
     "Host %s has %ld sessions, its most (MaxSessionsPerHost): its INITs are refused", "INITs"},
    {Limit::kRequestRate, "HostRequestRate", &Counters::limit_rate,
     "Host %s sends more than %ld INITs and PUTDATAs a second (HostRequestRate): they are refused",
     "INITs and PUTDATAs"},
    {Limit::kReplyRate, "ReplyRate", &Counters::limit_replies,
     "Host %s sends more than %ld datagrams a second that belong to no session (ReplyRate): they "
     "are not answered",
     "datagrams"},
    {Limit::kTimer, "MaxZombie, MaxHold", &Counters::limit_timers,
     "Host %s asks for a zombie interval or hold above %ld seconds (MaxZombie, MaxHold): refused",
     "SETZOMBIEs and SETHOLDs"},
    {Limit::kDataQuota, "DataFilesPerClient, DataBytesPerClient, DataFilesTotal, DataBytesTotal",
     &Counters::limit_data, "Host %s is over a data quota (%ld): its PUTDATAs are refused",
     "PUTDATAs"},
};

const LimitRow& row(Limit which) { return kRows[static_cast<int>(which)]; }

const char* host_text(uint32_t addr, char* buf) {
  if (addr == kOtherHosts) return "(other hosts)";
  return util::addr_text(util::addr_from(addr), buf);
}

// Fills b for the time passed since it was last used; its tokens never go
// above burst.
void refill(Bucket& b, long rate, long burst, int64_t now_ms) {
  int64_t cap = static_cast<int64_t>(burst) * 1000;
  if (b.milli < 0) {
    b.milli = cap;
  } else if (now_ms > b.stamp_ms) {
    int64_t elapsed = std::min<int64_t>(now_ms - b.stamp_ms, 1000000000);
    b.milli = std::min(cap, b.milli + elapsed * rate);
  }
  b.stamp_ms = now_ms;
}

bool bucket_full(const Bucket& b, long rate, long burst, int64_t now_ms) {
  if (b.milli < 0) return true;
  int64_t elapsed = now_ms > b.stamp_ms ? std::min<int64_t>(now_ms - b.stamp_ms, 1000000000) : 0;
  return b.milli + elapsed * rate >= static_cast<int64_t>(burst) * 1000;
}

// True when forgetting e loses nothing: both buckets full again and no
// episode open.
bool at_rest(const HostEntry& e, int64_t now_ms) {
  for (uint16_t ep : e.episode)
    if (ep != 0) return false;
  return bucket_full(e.reply, server.reply_rate, server.reply_burst, now_ms) &&
         bucket_full(e.request, server.host_request_rate, server.host_request_burst, now_ms);
}

size_t home_of(uint32_t addr, size_t entries) {
  // Fibonacci hashing: the top bits of the product spread neighbouring
  // addresses (a subnet) over the table.
  uint64_t h = static_cast<uint64_t>(addr) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 40) & (entries - 1);
}

// The entry of addr: its own, or a free or resting one near its hash made
// its own, or the overflow entry. Sets *index (hosts.size() = overflow).
HostEntry& entry_of(uint32_t addr, int64_t now_ms, size_t* index) {
  LimitsState& st = limits_state;
  if (st.hosts.empty()) st.hosts.resize(kDefaultHostEntries);
  size_t n = st.hosts.size();
  size_t home = home_of(addr, n);
  size_t spare = n;
  for (size_t k = 0; k < kProbe; ++k) {
    size_t i = (home + k) & (n - 1);
    HostEntry& e = st.hosts[i];
    if (e.addr == addr) {
      *index = i;
      return e;
    }
    if (spare == n && (e.addr == 0 || at_rest(e, now_ms))) spare = i;
  }
  if (spare == n) {
    *index = n;
    return st.overflow;
  }
  HostEntry& e = st.hosts[spare];
  e = HostEntry{};
  e.addr = addr;
  *index = spare;
  return e;
}

HostEntry& entry_at(size_t index) {
  LimitsState& st = limits_state;
  return index < st.hosts.size() ? st.hosts[index] : st.overflow;
}

void end_episode(size_t k) {
  LimitsState& st = limits_state;
  Episode ep = st.episodes[k];
  if (ep.logged && logging::logs(logging::Level::kRefusals)) {
    char where[16];
    logging::log_event(0, nullptr, 2, "Host %s keeps under %s again: %llu %s refused in %lld s",
                       host_text(ep.addr, where), row(ep.which).setting,
                       static_cast<unsigned long long>(ep.refused), row(ep.which).refused,
                       static_cast<long long>((ep.last_ms - ep.first_ms) / 1000));
  }
  entry_at(ep.entry).episode[static_cast<int>(ep.which)] = 0;
  if (k + 1 != st.episodes.size()) {
    st.episodes[k] = st.episodes.back();
    const Episode& moved = st.episodes[k];
    entry_at(moved.entry).episode[static_cast<int>(moved.which)] = static_cast<uint16_t>(k + 1);
  }
  st.episodes.pop_back();
}

void start_episode(Episode& ep) {
  LimitsState& st = limits_state;
  // The minute of the line budget begins with its first line.
  if (st.lines_this_minute == 0 && st.unlogged_episodes == 0) st.minute_start_ms = ep.first_ms;
  if (st.lines_this_minute >= kEpisodeLinesPerMinute) {
    ++st.unlogged_episodes;
    return;
  }
  ++st.lines_this_minute;
  ep.logged = true;
  if (logging::logs(logging::Level::kRefusals)) {
    char where[16];
    logging::log_event(0, nullptr, 2, row(ep.which).start, host_text(ep.addr, where), ep.limit);
  }
}

}  // namespace

void reset_limits(size_t entries) {
  limits_state = LimitsState{};
  size_t n = 1;
  while (n < entries) n <<= 1;
  limits_state.hosts.resize(std::max<size_t>(n, kProbe));
  limits_state.episodes.reserve(kMaxEpisodes + kLimitCount);
}

namespace {

// Takes a token of addr's bucket (of rate a second, bursts of burst); over
// it, the refusal is counted and logged as which.
bool take(Bucket HostEntry::*bucket, long rate, long burst, Limit which, uint32_t addr,
          int64_t now_ms) {
  if (rate <= 0) return true;
  size_t index = 0;
  Bucket& b = entry_of(addr, now_ms, &index).*bucket;
  refill(b, rate, burst, now_ms);
  if (b.milli >= 1000) {
    b.milli -= 1000;
    return true;
  }
  note_refusal(which, addr, now_ms, rate);
  return false;
}

}  // namespace

bool take_reply(uint32_t addr, int64_t now_ms) {
  return take(&HostEntry::reply, server.reply_rate, server.reply_burst, Limit::kReplyRate, addr,
              now_ms);
}

bool take_request(uint32_t addr, int64_t now_ms) {
  return take(&HostEntry::request, server.host_request_rate, server.host_request_burst,
              Limit::kRequestRate, addr, now_ms);
}

void note_refusal(Limit which, uint32_t addr, int64_t now_ms, long limit_value) {
  LimitsState& st = limits_state;
  ++(counters.*row(which).counter);
  size_t index = 0;
  HostEntry& e = entry_of(addr, now_ms, &index);
  int w = static_cast<int>(which);
  bool shared = index == st.hosts.size();
  uint16_t& slot = e.episode[w];
  if (slot == 0) {
    if (st.episodes.size() >= kMaxEpisodes) shared = true;
    if (shared) {
      // One episode of "other hosts" for the overflow entry and for hosts
      // past the episodes followed one by one.
      HostEntry& o = st.overflow;
      if (o.episode[w] == 0) {
        st.episodes.push_back(
            Episode{kOtherHosts, which, st.hosts.size(), 0, now_ms, now_ms, limit_value, false});
        o.episode[w] = static_cast<uint16_t>(st.episodes.size());
        start_episode(st.episodes.back());
      }
      Episode& ep = st.episodes[o.episode[w] - 1];
      ++ep.refused;
      ep.last_ms = now_ms;
      return;
    }
    st.episodes.push_back(Episode{addr, which, index, 0, now_ms, now_ms, limit_value, false});
    slot = static_cast<uint16_t>(st.episodes.size());
    start_episode(st.episodes.back());
  }
  Episode& ep = st.episodes[slot - 1];
  ++ep.refused;
  ep.last_ms = now_ms;
}

void limits_tick(int64_t now_ms) {
  LimitsState& st = limits_state;
  if (now_ms < st.next_tick_ms) return;
  st.next_tick_ms = now_ms + kTickMs;
  for (size_t k = st.episodes.size(); k-- > 0;) {
    if (now_ms - st.episodes[k].last_ms >= kEpisodeQuietMs) end_episode(k);
  }
  if (now_ms - st.minute_start_ms < kMinuteMs) return;
  if (st.unlogged_episodes != 0 && logging::logs(logging::Level::kRefusals))
    logging::log_event(0, nullptr, 2,
                       "%llu more hosts went over a limit in the last minute (not logged one by "
                       "one; see tlm stats)",
                       static_cast<unsigned long long>(st.unlogged_episodes));
  st.unlogged_episodes = 0;
  st.lines_this_minute = 0;
  st.minute_start_ms = now_ms;
}

const char* limit_setting(Limit which) { return row(which).setting; }

}  // namespace tlmd::limits
