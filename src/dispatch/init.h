// The INIT request: a client opens a session.
//
// INIT is answered from every layer at once: the feature's master may send
// the client elsewhere (redundancy), the client table registers it
// (clients), and the reply says whether the feature has tokens free for it
// (alloc) and which servers make up the group (redundancy).
#pragma once

#include "net/request.h"

namespace tlmd::dispatch {

// Sends the client to the feature's master when another server is master
// ('T'); otherwise registers it and answers with its CID, the availability
// of the feature named (none: 'L'), this server's name, pid, the seconds
// left of the initialization period and the peer list; a client that asks
// for a session secret gets one in the reply. When the server requires
// secrets, an INIT that asks for none is refused ('e', kSecretRequired at
// byte 3). From registration on, the reply is the new client's and is
// remembered.
void init_request(const net::Request& r);

// True when r repeats the INIT that registered a session still active (the
// same pid, handle, address and port, the same sequence number, and that
// session's remembered reply is still the INIT's): r has then been answered
// with that reply again, byte for byte, secret included. A client that
// lost the reply, or a duplicated datagram, so makes one session, not two.
bool init_repeated(const net::Request& r);

}  // namespace tlmd::dispatch
