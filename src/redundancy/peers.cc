#include "redundancy/peers.h"

#include <cstdlib>
#include <cstring>

namespace tlmd::redundancy {

PeerTable peer_table;

void reset_peers() {
  while (peer_table.head != nullptr) {
    Peer_t* next = peer_table.head->next;
    std::free(peer_table.head);
    peer_table.head = next;
  }
}

Peer_t* add_server(const char* name, const net::Addr_t*, uint32_t, int) {
  size_t len = std::strlen(name);
  if (len == 0 || len >= sizeof(Peer_t::name)) return nullptr;
  Peer_t** tail = &peer_table.head;
  for (; *tail != nullptr; tail = &(*tail)->next) {
    if (std::strcmp((*tail)->name, name) == 0) return *tail;
  }
  Peer_t* p = static_cast<Peer_t*>(std::calloc(1, sizeof(Peer_t)));
  if (p == nullptr) return nullptr;
  std::memcpy(p->name, name, len + 1);
  *tail = p;
  return p;
}

void ping_peers(time_t) {}

void receive_ping(const net::Packet_t*, const net::Addr_t&, uint32_t) {}

int peer_addresses(uint32_t*, int) { return 0; }

void close_peer_sockets() {}

}  // namespace tlmd::redundancy
