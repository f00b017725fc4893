// The peer table: the servers of a redundant group, this one included, and
// the PINGs they exchange.
//
// For now a server stands alone: the table records the names of the servers
// it is given (its own and those of %SERVER lines) and nothing more, so
// nothing is pinged and there are no peer sockets to close.
#pragma once

#include <cstdint>
#include <ctime>

#include "net/addr.h"
#include "net/packet.h"

namespace tlmd::redundancy {

struct Peer_t {
  char name[65];
  Peer_t* next;
};

struct PeerTable {
  Peer_t* head = nullptr;
};
extern PeerTable peer_table;

// Frees the table (tests).
void reset_peers();

// Enters a server in the peer table; returns its entry (the existing one for
// a name already entered), or nullptr for an empty or overlong name or when
// memory is short.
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
