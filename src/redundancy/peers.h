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
#include "net/packet.h"

namespace tlmd::redundancy {

struct Peer_t;

// Enters a server in the peer table; returns its entry, or nullptr when none
// was made (always, while the table records no peers).
Peer_t* add_server(const char* name, const net::Addr_t* addr, uint32_t net_addr, int from_ping);
// The PING timer: pings every peer when 10 seconds have passed since the last
// cycle.
void ping_peers(time_t now);
// Handles a PING from a peer: no client checks, no reply. sender is the
// packet's sender as the dispatcher saw it; net_addr the datagram's source
// address in network byte order.
void receive_ping(const net::Packet_t* pkt, const net::Addr_t& sender, uint32_t net_addr);
// Writes the IPv4 address (host order) of each server in the peer table, in
// table order, into out (at most max); returns how many were written.
int peer_addresses(uint32_t* out, int max);
// Closes the socket of every peer (fatal exit).
void close_peer_sockets();

}  // namespace tlmd::redundancy
