// Limits on what one host may take: the per-host rates and the log of
// refusals over a limit.
//
// On a UDP network a source address proves nothing, so these limits do not
// tell clients apart; they bound what any one source address (true or
// forged) can make the server do: how many replies it sends to that address
// for datagrams that belong to no session (so that the server cannot be
// made to flood a forged victim), and how many INITs and PUTDATAs it takes
// from it a second. Each is a token bucket kept in a fixed table of hosts,
// so that a flood from many forged sources costs no memory: a host finds a
// free entry, or one at rest (its buckets full, no refusal being logged)
// near its hash, or else shares one overflow entry with the other hosts
// that found none. Evicting an entry at rest loses nothing, since a fresh
// entry is the same.
//
// A refusal over any limit is counted (util/counters.h) and logged once per
// episode: a line when a host first goes over a limit, and one when it has
// kept under it for kEpisodeQuietMs, with how many it refused meanwhile.
// At most kEpisodeLinesPerMinute episodes are logged a minute; the others are
// counted and summed up in one line.
//
// Times are milliseconds of util::now_ms(), passed in so that tests can set
// them. The server's own host is never limited here: the caller decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tlmd::limits {

enum class Limit : int {
  kSessions,     // INIT: the host has its most sessions
  kRequestRate,  // INIT, PUTDATA: more a second than the host may send
  kReplyRate,    // a datagram of no session: more replies than the host may be sent
  kTimer,        // SETZOMBIE, SETHOLD: longer than the most allowed
  kDataQuota,    // PUTDATA: over a data quota
};
inline constexpr int kLimitCount = 5;

// A refusal episode ends after this long without a refusal.
inline constexpr int64_t kEpisodeQuietMs = 10000;
inline constexpr int kEpisodeLinesPerMinute = 20;
// Entries of the host table (a power of two) and how far a host looks for
// one from its hash.
inline constexpr size_t kDefaultHostEntries = 16384;
inline constexpr size_t kProbe = 8;

// A token bucket in thousandths of a token.
struct Bucket {
  int64_t milli = -1;  // -1: full (never used)
  int64_t stamp_ms = 0;
};

// Refusals of one host over one limit, from the first until it keeps under
// the limit for kEpisodeQuietMs.
struct Episode {
  uint32_t addr = 0;
  Limit which = Limit::kSessions;
  size_t entry = 0;  // its host's entry; hosts.size() = the overflow entry
  uint64_t refused = 0;
  int64_t first_ms = 0;
  int64_t last_ms = 0;
  long limit = 0;       // the limit's value when it began
  bool logged = false;  // its start line was written
};
// Most episodes followed one by one; the refusals of hosts past them are
// summed up in one more, of "other hosts".
inline constexpr size_t kMaxEpisodes = 256;

struct HostEntry {
  uint32_t addr = 0;  // IPv4, host order; 0 = unused
  Bucket reply;
  Bucket request;
  // 1 + the index of the host's open episode of each limit; 0 = none.
  uint16_t episode[kLimitCount]{};
};

struct LimitsState {
  std::vector<HostEntry> hosts;   // a power of two, made at first use
  HostEntry overflow;             // hosts that found no entry
  std::vector<Episode> episodes;  // open: kMaxEpisodes, and one of other hosts per limit
  int64_t next_tick_ms = 0;
  int64_t minute_start_ms = 0;
  int lines_this_minute = 0;
  uint64_t unlogged_episodes = 0;  // episodes this minute past the line budget
};

extern LimitsState limits_state;

// Empties the table and sizes it (a power of two); start-up and tests.
void reset_limits(size_t entries = kDefaultHostEntries);

// Takes a reply to a datagram of no session from addr: false when addr is
// over its reply rate (ReplyRate, ReplyBurst), which is then counted and
// logged as a refusal. Always true when the rate is 0.
bool take_reply(uint32_t addr, int64_t now_ms);
// Takes an INIT or PUTDATA from addr: false when addr is over its request
// rate (HostRequestRate, HostRequestBurst), counted and logged as a
// refusal. Always true when the rate is 0.
bool take_request(uint32_t addr, int64_t now_ms);
// Counts and logs (once per episode) a refusal of addr's request over limit
// (whose value is limit_value, for the log line).
void note_refusal(Limit which, uint32_t addr, int64_t now_ms, long limit_value);
// Ends the episodes quiet for kEpisodeQuietMs, each with its line, and the
// minute's summary of episodes not logged; at most once a second.
void limits_tick(int64_t now_ms);
// True while limits_tick has something to do: an episode open, or a
// minute's line budget in use. The loop reads the clock for it only then.
inline bool limits_pending() {
  return !limits_state.episodes.empty() || limits_state.lines_this_minute != 0 ||
         limits_state.unlogged_episodes != 0;
}

// The name of a limit's setting, for log lines.
const char* limit_setting(Limit which);

}  // namespace tlmd::limits
