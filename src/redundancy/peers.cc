#include "redundancy/peers.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "net/auth.h"
#include "net/endpoint.h"
#include "net/reply.h"
#include "redundancy/master.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::redundancy {

PeerTable peer_table;

namespace {

// addr_text of an address given in network byte order.
char* net_addr_text(uint32_t net_addr, char* buf) {
  return net::addr_text(net::addr_from(ntohl(net_addr)), buf);
}

// Links p into the table before the first entry with a lower address, after
// any with an equal one.
void insert_peer(Peer_t* p) {
  Peer_t** link = &peer_table.head;
  while (*link != nullptr && !net::addr_greater(p->address, (*link)->address))
    link = &(*link)->next;
  p->next = *link;
  *link = p;
  ++peer_table.count;
}

// A peer already in the table: configuration leaves it alone; a PING brings
// it up when it was down, with a PING back at once so that it hears of this
// server without waiting for the next cycle.
Peer_t* refresh_peer(Peer_t* p, const char* name, uint32_t net_addr, int from_ping, time_t now) {
  if (from_ping == 0) {
    if (!p->configured) {
      p->configured = true;
      --peer_table.unknown;
    }
    return p;
  }
  p->heard = now;
  if (p->up_since == 0) {
    p->up_since = now;
    char a[16], n[16];
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(0, nullptr, 1, "Peer UP: \"%s\" %s - %s %s", name, "",
                         net::addr_text(p->address, a), net_addr_text(net_addr, n));
    send_ping(*p);
  }
  p->last_ping = now;
  return p;
}

// The address of a server name: remembered while a pack file is read.
net::Addr_t resolve_name(const char* name) {
  if (!peer_table.remember_names) return net::resolve_host(name);
  auto found = peer_table.resolved.find(name);
  if (found != peer_table.resolved.end()) return found->second;
  net::Addr_t address = net::resolve_host(name);
  // An unknown name is asked again, and says so again, each time.
  if (!net::addr_is_null(address)) {
    try {
      peer_table.resolved.emplace(name, address);
    } catch (const std::bad_alloc&) {
      // Not remembered: the next pack asks again.
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "Alloc failed in %s", "resolve_name");
    }
  }
  return address;
}

// The stamp of the next PING signed: the clock, or one more than the last
// stamp when the clock has not moved on (or went back) since.
int64_t next_stamp_ms() {
  int64_t stamp = net::auth_clock_ms();
  if (stamp <= peer_table.last_sent_stamp_ms) stamp = peer_table.last_sent_stamp_ms + 1;
  peer_table.last_sent_stamp_ms = stamp;
  return stamp;
}

// Whether a PING's trailer is one of the group key's, stamped within
// server.auth_window seconds of this server's clock either way.
bool stamp_in_window(const net::AuthCheck& auth) {
  if (auth.state != net::AuthState::kValid) return false;
  int64_t window_ms = static_cast<int64_t>(server.auth_window) * 1000;
  int64_t now_ms = net::auth_clock_ms();
  return auth.stamp_ms >= now_ms - window_ms && auth.stamp_ms <= now_ms + window_ms;
}

// Counts a dropped PING, and reports it unless a line of the same cause was
// written less than kDropReportInterval ago. Only the source is named: the
// name the datagram announces proves nothing.
void drop_ping(DropReport* report, const net::Request& r, const char* why) {
  ++counters.dropped_ping;
  if (report->last != 0 && util::runs_too_soon(r.now, report->last, kDropReportInterval)) {
    ++report->unreported;
    return;
  }
  char a[16];
  if (logging::logs(logging::Level::kErrors) && report->unreported == 0)
    logging::log_event(0, nullptr, 1, "PING from %s dropped: %s", net::addr_text(r.sender, a), why);
  else if (logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 1, "PING from %s dropped: %s (and %llu more unreported)",
                       net::addr_text(r.sender, a), why,
                       static_cast<unsigned long long>(report->unreported));
  report->last = r.now;
  report->unreported = 0;
}

// Unlinks and frees the unknown peers silent for longer than
// kUnknownPeerSilence at now. A peer that configuration names never leaves.
void forget_silent_peers(time_t now) {
  if (peer_table.unknown == 0) return;
  Peer_t** link = &peer_table.head;
  while (*link != nullptr) {
    Peer_t* p = *link;
    if (now < p->heard) p->heard = now;  // a clock set back: silence counts from now
    if (p->configured || now - p->heard <= kUnknownPeerSilence) {
      link = &p->next;
      continue;
    }
    char a[16];
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(0, nullptr, 1, "Peer %s: \"%s\" %s silent for %ld seconds", "left",
                         p->name, net::addr_text(p->address, a), static_cast<long>(now - p->heard));
    *link = p->next;
    util::mem_free(p);
    --peer_table.count;
    --peer_table.unknown;
  }
}

}  // namespace

void remember_names() { peer_table.remember_names = true; }

void forget_names() {
  peer_table.remember_names = false;
  peer_table.resolved.clear();
}

void reset_peers() {
  while (peer_table.head != nullptr) {
    Peer_t* next = peer_table.head->next;
    util::mem_free(peer_table.head);
    peer_table.head = next;
  }
  peer_table = PeerTable{};
}

Peer_t* find_peer(const net::Addr_t& addr) {
  for (Peer_t* p = peer_table.head; p != nullptr; p = p->next) {
    if (net::addr_equal(p->address, addr)) return p;
  }
  return nullptr;
}

Peer_t* add_server(const char* name, const net::Addr_t* addr, uint32_t net_addr, int from_ping) {
  net::Addr_t address = addr != nullptr ? *addr : net::Addr_t{};
  char a[16], n[16];
  if (logging::logs(logging::Level::kTrace))
    logging::log_event(0, nullptr, 1, "add_server(%s, %s, %s, %s, %d)", name, "noid",
                       net::addr_text(address, a), net_addr_text(net_addr, n), from_ping);
  if (net::addr_is_null(address)) {
    address = resolve_name(name);
    if (net::addr_is_null(address)) {
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "Peer \"%s\" unknown", name);
      return nullptr;
    }
    net_addr = htonl(address.w[0]);
  }
  time_t now = util::now_seconds();
  if (Peer_t* known = find_peer(address); known != nullptr)
    return refresh_peer(known, name, net_addr, from_ping, now);

  Peer_t* p = static_cast<Peer_t*>(util::mem_calloc(1, sizeof(Peer_t)));
  if (p == nullptr) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed adding server");
    return nullptr;
  }
  util::copy_cut(p->name, name, kPeerNameMax);
  p->address = address;
  p->send_addr.sin_family = AF_INET;
  p->send_addr.sin_port = htons(static_cast<uint16_t>(server.server_port));
  p->send_addr.sin_addr.s_addr = net_addr;
  // Only this server's own entry starts up: any other, even one entered from
  // its own first PING, waits for a PING that finds it known.
  bool self = net::addr_equal(address, server.my_addr);
  p->up_since = self ? now : 0;
  p->last_ping = self ? now : 0;
  p->status = self ? net::kPeerUp : net::kPeerDown;
  p->configured = from_ping == 0;
  p->heard = now;
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(0, nullptr, 1, "Peer %s: \"%s\" %s %s %s %s", "entered", p->name, "-", "",
                       net::addr_text(address, a), net_addr_text(net_addr, n));
  insert_peer(p);
  if (!p->configured) ++peer_table.unknown;
  if (from_ping == 0) send_ping(*p);
  return p;
}

void send_ping(const Peer_t& peer) {
  if (net::addr_equal(peer.address, server.my_addr)) return;
  net::Packet_t pkt;
  // A PING answers no request: its header carries CID 0.
  net::make_reply(net::ReplyTo{}, &pkt, net::kStPing, 0, net::kPing);
  net::field_put(pkt.b + net::kOffPingName, server.hostname.c_str(), net::kLenPingName);
  LedgerState own = own_ledger();
  pkt.b[net::kOffPingLedger] = static_cast<unsigned char>(own.letter);
  net::le_put64(pkt.b + net::kOffPingGen, own.gen);
  net::le_put64(pkt.b + net::kOffPingSeq, own.seq);
  if (server.group_key.set()) net::auth_sign(&pkt, server.group_key, next_stamp_ms());
  char a[16];
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(0, nullptr, 1, "PING->%s MYID=%s IPX=%s", peer.name, "",
                       net::addr_text(peer.address, a));
  net::send_packet(server.server_socket, &pkt, peer.send_addr);
}

void ping_peers(time_t now) {
  // A clock set back must not silence this server: its peers would declare
  // it dead.
  if (util::runs_too_soon(now, peer_table.last_cycle, server.ping_interval)) return;
  peer_table.last_cycle = now;
  forget_silent_peers(now);
  for (const Peer_t* p = peer_table.head; p != nullptr; p = p->next) send_ping(*p);
}

bool receive_ping(const net::Request& r) {
  // Cheapest first: the trailer was checked by the dispatcher, the lookup is
  // a walk of a short list, and nothing is entered or sent before both pass.
  if (server.group_key.set() && !stamp_in_window(r.auth)) {
    drop_ping(&peer_table.not_signed, r, "not signed with the group key");
    return false;
  }
  Peer_t* known = find_peer(r.sender);
  if (known == nullptr) {
    if (!server.accept_unknown_peers) {
      drop_ping(&peer_table.not_peer, r, "not a configured peer");
      return false;
    }
    if (peer_table.unknown >= kMaxUnknownPeers) {
      drop_ping(&peer_table.not_peer, r, "too many unknown peers");
      return false;
    }
  } else if (server.group_key.set() && r.auth.stamp_ms <= known->last_stamp_ms) {
    drop_ping(&peer_table.not_signed, r, "stamp not newer than the last taken");
    return false;
  }
  const char* name = r.who.host;
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(0, nullptr, 1, "PING<-%s ID=%s IP=%lx NETIP=%lx", name, "",
                       static_cast<unsigned long>(r.sender.w[0]),
                       static_cast<unsigned long>(r.sender.w[1]));
  bool was_down = known != nullptr && known->up_since == 0;
  Peer_t* p = add_server(name, &r.sender, r.source_net, 1);
  if (p == nullptr) return false;
  if (server.group_key.set()) p->last_stamp_ms = r.auth.stamp_ms;
  // What it says of its books weighs in the election: a change is looked at
  // at once, as a peer coming up is.
  char letter = static_cast<char>(r.ping_ledger);
  bool changed = known != nullptr && (letter != p->ledger || r.ping_gen != p->ledger_gen);
  p->ledger = letter;
  p->ledger_gen = r.ping_gen;
  p->ledger_seq = r.ping_seq;
  return was_down || changed;
}

const Peer_t* peer_message_sender(const net::Request& r) {
  if (server.group_key.set() && !stamp_in_window(r.auth)) {
    drop_ping(&peer_table.not_signed, r, "not signed with the group key");
    return nullptr;
  }
  const Peer_t* p = find_peer(r.sender);
  if (p == nullptr || net::addr_equal(p->address, server.my_addr)) {
    drop_ping(&peer_table.not_peer, r, "not a configured peer");
    return nullptr;
  }
  return p;
}

void sign_peer_message(net::Packet_t* pkt) {
  // Replication messages are not held to strictly newer stamps (a repeated
  // one changes nothing), so they take the clock as it is: a burst of them
  // must not run the PINGs' stamps ahead of it.
  if (server.group_key.set()) net::auth_sign(pkt, server.group_key, net::auth_clock_ms());
}

int peer_addresses(uint32_t* out, int max) {
  int n = 0;
  for (const Peer_t* p = peer_table.head; p != nullptr && n < max; p = p->next)
    out[n++] = p->address.w[0];
  return n;
}

}  // namespace tlmd::redundancy
