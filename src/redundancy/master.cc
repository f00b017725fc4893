#include "redundancy/master.h"

#include <algorithm>
#include <cstring>

#include "catalogue/catalogue.h"
#include "log/log.h"
#include "net/reply.h"
#include "redundancy/peers.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::redundancy {

ElectionState election;
ElectionHooks election_hooks;

namespace {

// The server-list text of report_servers.
constexpr size_t kServerTextMax = 1023;

// Appends " name/X" (without the blank at the start) to text when the whole
// part fits; a list too long for the text ends with the last part that fits.
void append_server(char* text, size_t* len, const char* name, char letter) {
  // The 2 is for the slash and the letter, plus one for a blank when text is not empty: "ab" after
  // another part needs 5. The terminating zero is not counted, so the buffer must hold
  // kServerTextMax + 1 bytes.
  size_t need = std::strlen(name) + 2 + (*len > 0);
  if (*len + need > kServerTextMax) return;
  if (*len > 0) text[(*len)++] = ' ';
  std::memcpy(text + *len, name, std::strlen(name));
  *len += std::strlen(name);
  text[(*len)++] = '/';
  text[(*len)++] = letter;
  text[*len] = '\0';
}

// Sets every pack's master from its server list. With step_down, a pack that
// this server mastered and another server now masters gives up its tokens
// here and now: the other server may grant or reclaim them from its next
// request on, and a token listed at both would be counted twice. A pack that
// has lost its master (no quorum) keeps them: no one else can grant them.
void elect_pack_masters(time_t now, bool step_down) {
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (catalogue::Pack* p = f->packs; p != nullptr; p = p->next) {
      bool was_here = net::addr_equal(p->master, server.my_addr);
      // A server cut off from its group kept the tokens while no master
      // was known; when it hears of another master, that one's books are
      // the ones that count, and these go.
      bool holds = p->in_use_resv + p->inuse_free > 0;
      catalogue::set_master(p, find_master(p->servers, p->nservers));
      if (!step_down || !(was_here || holds) || master_letter(p->master) != net::kStNotMaster)
        continue;
      char a[16];
      if (logging::logs(logging::Level::kEvents))
        logging::log_event(0, p, 1, "Stepping down: %s is master", net::addr_text(p->master, a));
      if (election_hooks.step_down != nullptr) election_hooks.step_down(p, now);
    }
  }
}

// This server has just become group master (its packs' masters are set).
// With the previous master's books taken over whole, holders keep their
// tokens and newcomers are served at once (the initialization period, the
// start-up's too, ends). Otherwise clients get a fresh
// initialization period to come back and claim their tokens before new
// grants are made, and the server that was master, which steps down when it
// hears from this one, gets a PING interval to do so.
void take_over(time_t now) {
  bool whole = election_hooks.take_over != nullptr && election_hooks.take_over(now);
  if (whole) {
    // The books are whole: a period of this server's own start-up ends here
    // too.
    end_init_period(now);
  } else {
    start_init_period(now);
    election.new_grants_from = now + server.ping_interval + 1;
    if (logging::logs(logging::Level::kWalks))
      logging::log_event(0, nullptr, 1, "RESET WRMD_STARTED");
  }
  // A peer that still counts itself master (it has not heard from this
  // server since it came back) steps down at this PING rather than at the
  // next cycle, up to a PING interval on.
  for (const Peer_t* p = peer_table.head; p != nullptr; p = p->next) send_ping(*p);
}

}  // namespace

void reset_election() { election = ElectionState{}; }

LedgerState own_ledger() {
  return election_hooks.ledger_state != nullptr ? election_hooks.ledger_state() : LedgerState{};
}

namespace {

// A letter's weight: a server that does not say counts as complete, as
// every server did before the books were replicated.
int letter_rank(char letter) {
  switch (letter) {
    case kLedgerMaster:
      return 3;
    case kLedgerIncomplete:
      return 1;
    default:
      return 2;
  }
}

// The ledger a peer's entry stands for: this server's own, else its PINGs'.
LedgerState ledger_of(const Peer_t& p) {
  if (net::addr_equal(p.address, server.my_addr)) return own_ledger();
  return LedgerState{p.ledger, p.ledger_gen, p.ledger_seq};
}

}  // namespace

bool ranks_above(const LedgerState& a, const net::Addr_t& x, const LedgerState& b,
                 const net::Addr_t& y) {
  int ra = letter_rank(a.letter), rb = letter_rank(b.letter);
  if (ra != rb) return ra > rb;
  if (a.gen != b.gen) return a.gen > b.gen;
  return net::addr_greater(x, y);
}

namespace {

// The up servers of an election, and the best of them. The books weigh in
// only while every up peer says what its books are: a server that does not
// (an older one) elects by address alone, and so must this one, or the two
// would elect different masters.
struct Candidates {
  const Peer_t* by_ledger = nullptr;
  LedgerState ledger;
  const Peer_t* by_address = nullptr;
  bool all_say = true;

  void add(const Peer_t& p) {
    bool self = net::addr_equal(p.address, server.my_addr);
    if (!self && p.ledger == 0) all_say = false;
    if (by_address == nullptr || net::addr_greater(p.address, by_address->address)) by_address = &p;
    LedgerState l = ledger_of(p);
    if (by_ledger == nullptr || ranks_above(l, p.address, ledger, by_ledger->address)) {
      by_ledger = &p;
      ledger = l;
    }
  }
  const Peer_t* best() const { return all_say ? by_ledger : by_address; }
};

}  // namespace

namespace {

Peer_t* enter_configured_server(const char* name) { return add_server(name, nullptr, 0, 0); }

}  // namespace

void init_redundancy() { catalogue::catalogue_hooks.enter_server = enter_configured_server; }

void reset_redundancy() {
  reset_peers();
  reset_election();
}

// Zero means this server is the master. The null test comes first so that an unset master never
// counts as a match.
char master_letter(const net::Addr_t& master) {
  if (net::addr_is_null(master)) return net::kStNoMaster;
  if (net::addr_equal(master, server.my_addr)) return 0;
  return net::kStNotMaster;
}

// More than half must be up: 2 of 3, 3 of 4. A pair is the exception, where one server is enough
// to carry on.
bool quorum(int up, int total) {
  if (total == 2) return up >= 1;
  return up > total / 2;
}

int check_servers(time_t now, bool force) {
  if (!force && util::runs_too_soon(now, election.last_check, server.ping_interval)) return 0;
  election.last_check = now;

  int total = 0, up = 0, changes = 0;
  Candidates candidates;
  for (Peer_t* p = peer_table.head; p != nullptr; p = p->next) {
    ++total;
    char letter;
    if (p->last_ping >= now - server.peer_dead_time ||
        net::addr_equal(p->address, server.my_addr)) {
      if (logging::logs(logging::Level::kWalks))
        logging::log_event(0, nullptr, 1, "%s lastping=%ld (UP)", p->name,
                           static_cast<long>(p->last_ping));
      letter = net::kPeerUp;
      ++up;
      candidates.add(*p);
    } else {
      if (logging::logs(logging::Level::kWalks))
        logging::log_event(0, nullptr, 1, "%s lastping=%ld *** DEAD DOG ***", p->name,
                           static_cast<long>(p->last_ping));
      p->up_since = 0;
      letter = net::kPeerDown;
    }
    if (letter != p->status) {
      p->status = letter;
      ++changes;
    }
  }

  const Peer_t* best = candidates.best();
  if (total == 0)
    election.group_master = server.my_addr;
  else
    election.group_master = best != nullptr && quorum(up, total) ? best->address : net::Addr_t{};
  net::Addr_t was_master = election.reported_master;
  election.reported_master = election.group_master;
  bool moved = total > 1 && !net::addr_is_null(was_master) &&
               !net::addr_equal(was_master, election.group_master);
  if (changes == 0 && !moved) return 0;

  bool is_master = net::addr_equal(election.group_master, server.my_addr);
  bool taking_over = false;
  if (total > 1) {
    if (!is_master) {
      election.role = kRoleShadow;
    } else if (election.role != kRoleMaster) {
      election.role = kRoleMaster;
      taking_over = true;
    }
  }
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(0, nullptr, 1, "%s Server of %d", is_master ? "Master" : "Shadow", total);
  if (logging::logs(logging::Level::kWalks)) logging::log_event(0, nullptr, 1, "Status change ...");
  elect_pack_masters(now, true);
  if (taking_over) take_over(now);
  return changes;
}

long takeover_wait(time_t now) {
  return election.new_grants_from > now ? static_cast<long>(election.new_grants_from - now) : 0;
}

void start_init_period(time_t now) { server.start_time = now; }

void end_init_period(time_t now) {
  if (server.start_time + server.init_period > now) server.start_time = now - server.init_period;
  election.new_grants_from = 0;
}

void init_period_not_after(time_t now) {
  if (now < server.start_time) server.start_time = now;
}

// The longer of the two waits, never negative: start 1000 and period 300 give 200 at time 1100,
// and 0 from 1300 on unless a takeover wait is still running.
long init_remaining(time_t now) {
  long remaining = static_cast<long>(server.start_time + server.init_period - now);
  return std::max({remaining, takeover_wait(now), 0L});
}

net::Addr_t find_master(const catalogue::Servers_t* servers, int count) {
  if (servers == nullptr || count <= 1) return server.my_addr;
  int up = 0, i = 0;
  Candidates candidates;
  for (; servers[i].peer != nullptr; ++i) {
    const Peer_t* p = servers[i].peer;
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(0, nullptr, 1, "find_master: (%d) %s is %c", i + 1, p->name, p->status);
    if (p->status != net::kPeerUp) continue;
    ++up;
    candidates.add(*p);
  }
  const Peer_t* top = candidates.best();
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(0, nullptr, 1, "find_master: up=%d/%d top=%s", up, i,
                       top != nullptr ? top->name : "(null)");
  return top != nullptr && quorum(up, i) ? top->address : net::Addr_t{};
}

void update_pack_masters() { elect_pack_masters(0, false); }

void report_servers(long cid, const net::Addr_t& master, const catalogue::Pack* pack, bool always) {
  char text[kServerTextMax + 1] = "";
  size_t len = 0;
  if (pack != nullptr && pack->servers != nullptr) {
    for (int i = 0; i < pack->nservers; ++i) {
      const Peer_t* p = pack->servers[i].peer;
      if (p == nullptr) continue;
      char letter = p->status;
      if (!net::addr_is_null(master))
        letter =
            net::addr_equal(p->address, master) ? net::kRoleLetterMaster : net::kRoleLetterShadow;
      append_server(text, &len, p->name, letter);
    }
  }
  if (net::addr_is_null(master)) {
    if (logging::logs(logging::Level::kRefusals))
      logging::log_event(cid, pack, 1, "Not enough servers active (%s)", text);
  } else if (always || logging::logs(logging::Level::kSessions)) {
    logging::log_event(cid, pack, 1, "Server not master (%s)", text);
  }
}

catalogue::Pack* check_files(const char* feature) {
  if (logging::logs(logging::Level::kWalks))
    logging::log_event(0, nullptr, 1, "CHECK_FILES: FEATURE=%s", feature);
  catalogue::Pack* pack = catalogue::first_pack(feature);
  if (pack != nullptr) catalogue::set_master(pack, find_master(pack->servers, pack->nservers));
  if (logging::logs(logging::Level::kWalks))
    logging::log_event(0, nullptr, 1, "CHECK_FILES: returns Pack=%ld",
                       pack != nullptr ? static_cast<long>(pack->id) : 0L);
  return pack;
}

bool transfer_to_master(const net::Request& r) {
  if (r.feature[0] == '\0') return false;
  const catalogue::Pack* pack = check_files(r.feature);
  if (pack == nullptr || master_letter(pack->master) != net::kStNotMaster) return false;
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStTransfer);
  net::le_put(pkt.b + net::kOffMasterAddr, pack->master.w[0], net::kLenMasterAddr);
  net::send_reply(r, &pkt);
  char a[16];
  if (logging::logs(logging::Level::kSessions))
    logging::log_event(0, nullptr, 1, "Transfer to MASTER %s", net::addr_text(pack->master, a));
  return true;
}

}  // namespace tlmd::redundancy
