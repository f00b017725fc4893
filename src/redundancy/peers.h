// The peer table: the servers of a redundant group, this one included, and
// the PINGs they exchange.
//
// Every server sends each other peer a one-way PING every 10 seconds from a
// socket of its own for that peer; a peer counts as alive while its PINGs
// keep arriving. Peers enter the table from this server's own name at
// start-up, from %SERVER lines, from pack server lists and from the first
// PING of a server not yet known; entries are never removed. The table is
// kept in descending order of address, so the election (master.h) meets the
// candidates best first.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "net/addr.h"
#include "net/request.h"

namespace tlmd::redundancy {

// Longest peer name kept.
inline constexpr int kPeerNameMax = 64;
// Seconds between two cycles of PINGs.
inline constexpr time_t kPingInterval = 10;

struct Peer_t {
  char name[kPeerNameMax + 1];  // as configured, or as its first PING announced
  net::Addr_t address;          // the key of the table
  sockaddr_in send_addr;        // where its PINGs go: its address, server_port
  int socket;                   // used only to send it PINGs
  time_t up_since;              // when it was last seen coming up; 0 = down
  time_t last_ping;             // when its latest PING arrived (own entry: when entered)
  char status;                  // 'U' up or 'D' down, as the last status check found
  Peer_t* next;
};

struct PeerTable {
  Peer_t* head = nullptr;  // highest address first
  int count = 0;
  time_t last_cycle = 0;  // when PINGs were last sent
  // While a pack file is read, the address each server name resolved to:
  // a file of many packs names the same few servers, and each lookup reads
  // the system's host files again. Empty otherwise.
  bool remember_names = false;
  std::unordered_map<std::string, net::Addr_t> resolved;
};
extern PeerTable peer_table;

// Remembers the addresses server names resolve to until forget_names: for
// the reading of a pack file.
void remember_names();
void forget_names();

// Closes every peer socket and frees the table.
void reset_peers();

// Enters a server in the peer table and returns its entry, or nullptr when
// the name does not resolve or the entry cannot be made. addr is null (or
// nullptr) when unknown: the name is resolved then. net_addr is the address
// in network byte order, used for a new entry's send_addr. from_ping is 1
// for the sender of a PING: a known peer that was down comes up and is
// pinged at once, and every PING refreshes last_ping. A new entry from
// configuration (from_ping 0) is pinged at once.
Peer_t* add_server(const char* name, const net::Addr_t* addr, uint32_t net_addr, int from_ping);
// The entry with that address, or nullptr.
Peer_t* find_peer(const net::Addr_t& addr);
// Sends one PING to the peer from its own socket; nothing for this server's
// own entry. Send errors are ignored.
void send_ping(const Peer_t& peer);
// The PING timer: pings every peer when 10 seconds have passed since the last
// cycle.
void ping_peers(time_t now);
// Handles a PING from a peer: no client checks, no reply. The peer's name is
// the request's host. True when the PING came from a known peer that
// counted as down: it has just come (back) up, and the election may have
// changed.
bool receive_ping(const net::Request& r);
// Writes the IPv4 address (host order) of each server in the peer table, in
// table order, into out (at most max); returns how many were written.
int peer_addresses(uint32_t* out, int max);
// Closes the socket of every peer (fatal exit).
void close_peer_sockets();

}  // namespace tlmd::redundancy
