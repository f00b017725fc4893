#include "redundancy/peers.h"

namespace tlmd::redundancy {

Peer_t* add_server(const char*, const net::Addr_t*, uint32_t, int) { return nullptr; }

void ping_peers(time_t) {}

void receive_ping(const net::Packet_t*, const net::Addr_t&, uint32_t) {}

int peer_addresses(uint32_t*, int) { return 0; }

void close_peer_sockets() {}

}  // namespace tlmd::redundancy
