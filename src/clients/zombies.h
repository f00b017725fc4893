// Holds, zombies and burial: the periodic clean-up of silent clients.
//
// bury_zombies is called before every wait for a packet and before the
// session check of a request; its walk of the client table comes with the
// hold and burial requests.
#pragma once

namespace tlmd::clients {

// The clean-up pass; works at most once every 60 seconds.
void bury_zombies();

}  // namespace tlmd::clients
