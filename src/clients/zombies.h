// Holds, zombies and burial: how long a departed client's tokens stay in
// use, and the periodic clean-up of silent clients.
//
// bury_zombies is called before every wait for a packet and before the
// session check of a request; its walk of the client table comes with the
// hold and burial requests.
#pragma once

#include <ctime>

namespace tlmd::clients {

// The clean-up pass; works at most once every 60 seconds.
void bury_zombies();

// Sets client cid's hold period to secs from now. A non-zero value is taken
// only when it lengthens the hold; 0 clears it only with may_clear. Returns
// whether it was taken.
bool set_hold(long cid, long secs, time_t now, bool may_clear);

}  // namespace tlmd::clients
