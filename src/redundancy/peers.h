// The peer table: the servers of a redundant group, this one included, and
// the PINGs they exchange.
//
// Every server sends each other peer a one-way PING every PingInterval
// seconds (server.ping_interval) from its own server socket; a peer counts as
// alive while its PINGs keep arriving.
// The peers are the servers configuration names: this server's own name at
// start-up, %SERVER lines and pack server lists; they are never removed. A
// PING from any other address is dropped and counted, unless
// AcceptUnknownPeers is set: then its sender is entered as an unknown peer,
// of which the table holds a bounded number, and which leaves the table
// when it falls silent. With a group key every PING sent carries a MAC
// trailer, and a PING whose trailer is missing, wrong, out of the time
// window or not newer than the last one taken from its peer is dropped. The
// table is kept in descending order of address, so the election (master.h)
// meets the candidates best first.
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
// With AcceptUnknownPeers: the most entries the table holds that no
// configuration names, and the silence after which such an entry leaves.
inline constexpr int kMaxUnknownPeers = 64;
inline constexpr time_t kUnknownPeerSilence = 600;
// Seconds between two log lines about dropped PINGs of one cause: a flood
// of them writes one line a minute, not one a datagram.
inline constexpr time_t kDropReportInterval = 60;

struct Peer_t {
  char name[kPeerNameMax + 1];  // as configured, or as its first PING announced
  net::Addr_t address;          // the key of the table
  sockaddr_in send_addr;        // where its PINGs go: its address, server_port
  time_t up_since;              // when it was last seen coming up; 0 = down
  time_t last_ping;             // when its latest PING arrived (own entry: when entered)
  char status;                  // 'U' up or 'D' down, as the last status check found
  bool configured;              // named by configuration; else entered from its PING
  time_t heard;                 // when entered or its latest PING taken: its silence
  int64_t last_stamp_ms;        // the newest group-key stamp taken from it
  // What its latest PING said of its books (master.h LedgerState): 'M', 'C'
  // or 'I' (0 from a server that does not say), and their generation.
  char ledger;
  uint64_t ledger_gen;
  uint64_t ledger_seq;
  Peer_t* next;
};

// The log lines of one cause of dropped PINGs: one per kDropReportInterval,
// which says how many went unreported since the one before.
struct DropReport {
  time_t last = 0;  // when a line was last written; 0 = never
  uint64_t unreported = 0;
};

struct PeerTable {
  Peer_t* head = nullptr;  // highest address first
  int count = 0;
  int unknown = 0;        // entries no configuration names
  time_t last_cycle = 0;  // when PINGs were last sent
  // The stamp of the last PING signed: each is newer than the one before,
  // so that a peer that refuses a stamp not newer than the last takes
  // every PING.
  int64_t last_sent_stamp_ms = 0;
  DropReport not_peer;    // PINGs from no peer, or beyond kMaxUnknownPeers
  DropReport not_signed;  // PINGs that failed the group-key check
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

// Frees the table.
void reset_peers();

// Enters a server in the peer table and returns its entry, or nullptr when
// the name does not resolve or the entry cannot be made. addr is null (or
// nullptr) when unknown: the name is resolved then. net_addr is the address
// in network byte order, used for a new entry's send_addr. from_ping is 1
// for the sender of a PING: a known peer that was down comes up and is
// pinged at once, and every PING refreshes last_ping; a new entry is an
// unknown peer. A new entry from configuration (from_ping 0) is pinged at
// once, and an unknown entry that configuration names becomes configured.
// The caller of a PING judges first whether its sender may be entered
// (receive_ping).
Peer_t* add_server(const char* name, const net::Addr_t* addr, uint32_t net_addr, int from_ping);
// The entry with that address, or nullptr.
Peer_t* find_peer(const net::Addr_t& addr);
// Sends one PING to the peer from the server socket, signed with the group
// key when there is one; nothing for this server's own entry. Send errors
// are ignored.
void send_ping(const Peer_t& peer);
// The PING timer: when a PING interval has passed since the last cycle, drops
// the unknown peers silent for longer than kUnknownPeerSilence and pings
// every peer left.
void ping_peers(time_t now);
// Handles a PING: no client checks, no reply. A PING from an address that is
// no peer (unless AcceptUnknownPeers admits it) or, with a group key, one
// that fails the key, the time window (server.auth_window) or the stamp of
// the last one taken from its peer is dropped, counted and reported in the
// log at most once a kDropReportInterval. The peer's name is the request's
// host. True when the PING came from a known peer that counted as down: it
// has just come (back) up, and the election may have changed.
bool receive_ping(const net::Request& r);
// The sender of a peer message other than a PING (the replication of the
// books): a configured peer, or a known one with AcceptUnknownPeers, whose
// message carries, with a group key, a valid trailer within the time
// window. nullptr otherwise (counted and reported as a dropped PING is).
const Peer_t* peer_message_sender(const net::Request& r);
// Signs a peer message with the group key, when there is one.
void sign_peer_message(net::Packet_t* pkt);

// Writes the IPv4 address (host order) of each server in the peer table, in
// table order, into out (at most max); returns how many were written.
int peer_addresses(uint32_t* out, int max);

}  // namespace tlmd::redundancy
