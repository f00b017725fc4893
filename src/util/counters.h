// The server's running counts since start-up: what the statistics request
// reports. Each count is bumped where the event happens, by one increment
// and nothing else; the request path pays no more for it.
//
// The counts of a feature (grants, returns, denials, queue entries) live in
// the feature's own record; the ones here are the server's as a whole.
// counters_reset() zeroes them, for tests.
#pragma once

#include <cstdint>

namespace tlmd {

struct Counters {
  uint64_t requests[256];  // datagrams screened in, by request code byte
  uint64_t replies[256];   // replies sent, by status letter; repeats not counted
  uint64_t resent;         // repeated requests answered with the reply already sent
  // Datagrams that reached no handler, by cause.
  uint64_t dropped_version;  // not a known version letter
  uint64_t dropped_filter;   // refused by the address filter
  uint64_t dropped_client;   // failed the session check
  uint64_t dropped_long;     // longer than a packet
  uint64_t dropped_ping;     // PINGs from no peer, or failing the group key
  uint64_t zombies_buried;   // silent clients buried
  uint64_t holds_expired;    // held sessions whose hold ran out
  // Requests refused, or datagrams left unanswered, over a limit.
  uint64_t limit_sessions;  // INITs refused: the host has its most sessions
  uint64_t limit_rate;      // INITs and PUTDATAs refused: the host's request rate
  uint64_t limit_replies;   // datagrams of no session left unanswered: the host's reply rate
  uint64_t limit_timers;    // SETZOMBIE and SETHOLD refused: longer than the most allowed
  uint64_t limit_data;      // PUTDATAs refused: a data quota
};

extern Counters counters;

void counters_reset();

}  // namespace tlmd
