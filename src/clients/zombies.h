// Holds, zombies and burial: how long a departed client's tokens stay in
// use, and the periodic clean-up of silent clients.
//
// A zombie is a client that has sent nothing for longer than its zombie
// interval; bury_zombies frees it and gives its tokens back, or first holds
// it when it has a hold that has not run out. A held record keeps its tokens
// until its hold ends, unless a requester with the same identity (as its
// holdby mask selects) takes them over.
//
// bury_zombies is called before every wait for a packet and before the
// session check of a request, and does its work at most once every 60
// seconds.
#pragma once

#include <ctime>

#include "net/request.h"

namespace tlmd::clients {

// The clean-up pass goes through the table in slices, so that a request
// never waits long behind it: at most this many records looked at, and at
// most this many sessions ended, per call.
inline constexpr long kSliceRecords = 4096;
inline constexpr long kSliceBurials = 128;
// Lines a pass writes of the sessions it ends ("Zombie", "Hold Period
// expired"); past them it counts, and says how many at its end.
inline constexpr long kPassLines = 1000;

// The time of the last clean-up pass (when it began; 0 at start-up), and
// the next CID of the pass going on (0: none).
struct ZombieState {
  time_t last_cleanup = 0;
  long next_cid = 0;
  long pass_lines = 0;     // lines of ended sessions the pass wrote
  long pass_unlogged = 0;  // sessions it ended past kPassLines
};
extern ZombieState zombie_state;

// The clean-up pass: begins at most once every 60 seconds (reads the clock)
// and goes on, one slice a call, until it has looked at every record.
void bury_zombies();
// True while a clean-up pass is going on: the caller should call again soon.
inline bool zombie_pass_pending() { return zombie_state.next_cid != 0; }

// Sets client cid's hold period to secs from now. A non-zero value is taken
// only when it lengthens the hold; 0 clears it only with may_clear. Returns
// whether it was taken.
bool set_hold(long cid, long secs, time_t now, bool may_clear);
// Sets client cid's zombie interval, whatever its value; false when cid is
// outside the table.
bool set_zombie(long cid, long secs);

// The hold, hold-by and zombie requests of the checked client r.cid, and
// BURY. The argument is r.arg; each reply carries the request's own letter.
void sethold_request(const net::Request& r);
void gethold_request(const net::Request& r);
void setholdby_request(const net::Request& r);
void getholdby_request(const net::Request& r);
void setzombie_request(const net::Request& r);
// Gives back every token of the client whose CID is r.arg and leaves it
// dead: 'K', or 'F' for CID 0, a CID outside the table or a free record.
// Whether the requester may bury another client is the dispatcher's check.
void bury_request(const net::Request& r);

}  // namespace tlmd::clients
