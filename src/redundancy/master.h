// Master election and the answers that depend on it: the status check run
// for each request, the masters of packs, the server-list report, the INIT
// feature lookup and transfer, and WHERERU.
//
// The election sends no messages of its own. Each server decides alone, from
// the PING times of the peer table, which servers are up; the one with the
// highest address among them is master, provided a quorum of the servers
// concerned is up. The group master is elected over the whole peer table, a
// pack's master over the pack's own server list.
#pragma once

#include <ctime>

#include "net/addr.h"
#include "net/request.h"

namespace tlmd::catalogue {
struct Pack;
struct Servers_t;
}  // namespace tlmd::catalogue

namespace tlmd::redundancy {

// This server's role in the group; it only serves to catch the moment this
// server becomes group master.
enum Role : int { kRoleMaster = 1, kRoleShadow = 2, kRoleStart = 3 };

struct ElectionState {
  net::Addr_t group_master{};  // null = no master
  // The group master the last status change reported: the master may move
  // without a peer's status changing (what a peer says of its books does).
  net::Addr_t reported_master{};
  int role = kRoleStart;
  time_t last_check = 0;
  // Until this time only reclaims are granted: this server has just become
  // master of a group, and a peer that was master may not have heard of it
  // yet. It gives its peers a full PING interval (server.ping_interval) to
  // see it.
  time_t new_grants_from = 0;
};
extern ElectionState election;

// What a server says of its books in its PINGs, and what the election
// weighs before addresses: a serving master ('M') ranks above a server
// whose copy of the master's books is complete ('C'), which ranks above
// one still catching up ('I'); among equals the newer ledger generation,
// then the higher address. So a master that serves keeps the role while a
// server that comes back catches up, and a master's death hands the role
// to a shadow that can carry the books on.
struct LedgerState {
  char letter = 'C';
  uint64_t gen = 0;  // the ledger's generation: one more at each take-over
  uint64_t seq = 0;  // the number of its last record
};
inline constexpr char kLedgerMaster = 'M', kLedgerComplete = 'C', kLedgerIncomplete = 'I';

// What the election asks of the layers above. step_down: give up the
// tokens of pack, whose master was this server and is now another (the
// status check has just seen it), before that server can grant or reclaim
// them; set by the allocator (alloc::init_alloc). ledger_state: this
// server's books as its PINGs announce them (nullptr: a complete copy of
// generation 0). take_over: this server has just become group master; true
// when it took the previous master's books over whole, so that no
// initialization period is needed. Both set by the replication
// (replica::init_replica). All from tlmd's connect_layers.
struct ElectionHooks {
  void (*step_down)(catalogue::Pack* pack, time_t now) = nullptr;
  LedgerState (*ledger_state)() = nullptr;
  bool (*take_over)(time_t now) = nullptr;
};

// This server's ledger state (the hook's answer, or the default).
LedgerState own_ledger();
extern ElectionHooks election_hooks;

// Back to the state at start-up.
void reset_election();
// Brings the redundancy layer up: packs enter their servers in the peer table.
void init_redundancy();
// Forgets the election and the peer table.
void reset_redundancy();

// Whether a candidate with ledger a at address x ranks above one with
// ledger b at y in the election.
bool ranks_above(const LedgerState& a, const net::Addr_t& x, const LedgerState& b,
                 const net::Addr_t& y);

// Whether up servers of total are enough to elect a master: 1 of 2, else
// more than half.
bool quorum(int up, int total);

// The status check, at most once a PING interval (server.ping_interval)
// unless forced (a peer has just come up); a peer silent for longer than
// server.peer_dead_time counts as down. Returns the number of peers whose
// status changed. A pack whose master moves from this server to another
// gives up its tokens at once (election_hooks.step_down); taking over as
// group master pings every peer at once, so that a peer still granting as
// master hears of it now. The receive loop runs it on its timer, and the
// dispatcher before each request; when it is not due it is a clock check.
int check_servers(time_t now, bool force = false);
// Seconds, from now, until this server may grant new tokens after taking
// over as group master (0 when it may).
long takeover_wait(time_t now);
// The initialization period (server.start_time, written only by these two)
// starts at now: at start-up, and when this server takes over as master.
void start_init_period(time_t now);
// Ends the initialization period (and the wait after a take-over) at now:
// this server holds the group's current books, so no client has tokens to
// come back for.
void end_init_period(time_t now);
// A clock set back before the period's start moves the start to now.
void init_period_not_after(time_t now);
// Seconds left of the initialization period, or of the wait after taking
// over as group master when that is longer; 0 when neither runs.
long init_remaining(time_t now);
// The master of a server list of count entries, or null when it has none.
net::Addr_t find_master(const catalogue::Servers_t* servers, int count);
// Sets every pack's master from its server list.
void update_pack_masters();
// The master letter of an answer: 0 when this server is master, 'M' when
// there is none, 'm' when another server is.
char master_letter(const net::Addr_t& master);
// Logs, under the requester cid, the servers of pack and their roles: "Not
// enough servers active" when master is null, else "Server not master"
// (only at verbosity 4 or more unless always is set).
void report_servers(long cid, const net::Addr_t& master, const catalogue::Pack* pack, bool always);
// The INIT feature lookup: the feature's first pack with its master
// computed afresh, or nullptr. The caller runs the reservation-file check.
catalogue::Pack* check_files(const char* feature);
// True when it has answered the INIT r itself by sending the client to the
// master of the feature's first pack.
bool transfer_to_master(const net::Request& r);

}  // namespace tlmd::redundancy
