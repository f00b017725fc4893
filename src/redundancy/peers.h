// The peer table: the servers of a redundant group, this one included, and
// the PINGs they exchange.
//
// For now a server stands alone: the table records no peers, so nothing is
// pinged and there are no peer sockets to close. The group comes with the
// redundancy work.
#pragma once

#include <cstdint>
#include <ctime>

#include "net/addr.h"

namespace tlmd::redundancy {

struct Peer_t;

// Enters a server in the peer table; returns its entry, or nullptr when none
// was made (always, while the table records no peers).
Peer_t* add_server(const char* name, const net::Addr_t* addr, uint32_t net_addr, int from_ping);
// The PING timer: pings every peer when 10 seconds have passed since the last
// cycle.
void ping_peers(time_t now);
// Closes the socket of every peer (fatal exit).
void close_peer_sockets();

}  // namespace tlmd::redundancy
