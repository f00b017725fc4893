#include "alloc/ledger.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "policy/resvfile.h"
#include "util/mem.h"
#include "util/util.h"

namespace tlmd::alloc {

// The one maker of ledger keys (catalogue::LedgerKey befriends it).
struct LedgerWrite {
  static const catalogue::LedgerKey& key() {
    static const catalogue::LedgerKey k;
    return k;
  }
};

namespace {

using catalogue::Pack;
using catalogue::Slot_t;
using policy::Resv_t;

const catalogue::LedgerKey& key() { return LedgerWrite::key(); }

// The observers, in the order they were added; fixed arrays, so that
// telling costs no allocation.
template <typename Fn>
struct Observers {
  Fn fns[kMaxObservers] = {};
  int count = 0;
  bool add(Fn fn) {
    if (fn == nullptr) return true;
    for (int i = 0; i < count; ++i)
      if (fns[i] == fn) return true;
    if (count == kMaxObservers) return false;
    fns[count++] = fn;
    return true;
  }
};

Observers<LedgerObserver> ledger_observers;
Observers<NoticeObserver> notice_observers;

// Who a movement is about, when it is not a client record's session.
struct Party {
  long cid;
  const util::Identity* who;  // nullptr: the record's names
  int32_t pid;
  net::Addr_t addr;
};

// A client record's session.
Party party_of(long cid) {
  Party p{cid, nullptr, 0, net::Addr_t{}};
  if (clients::cid_in_table(cid)) {
    const clients::Client& rec = clients::client_table.rec[cid];
    p.who = &rec.who;
    p.pid = rec.pid;
    p.addr = rec.addr;
  }
  return p;
}

// Tells the observers of a movement; nothing to do when there are none.
void tell(MoveKind kind, const Party& party, const Pack* pack, long slot, int32_t tokens,
          const char* reason, time_t now) {
  if (ledger_observers.count == 0) return;
  Movement m{};
  m.kind = kind;
  m.cid = static_cast<int32_t>(party.cid);
  if (party.who != nullptr) m.who = *party.who;
  m.pid = party.pid;
  m.addr = party.addr;
  m.pack = pack;
  if (pack != nullptr) {
    util::copy_cut(m.feature, pack->name, catalogue::kMaxFeatureName);
    m.number = pack->number;
    m.pack_id = pack->id;
  }
  m.slot = slot;
  m.tokens = tokens;
  m.reason = reason;
  m.time = now;
  for (int i = 0; i < ledger_observers.count; ++i) ledger_observers.fns[i](m);
}

// Every change of a slot's tokens: the entry it is linked to is charged
// before slot_use, which unlinks a slot left empty.
void use(Pack* pack, long slot, int32_t delta) {
  if (pack == nullptr || slot < 1 || slot >= pack->numslots) return;
  Resv_t* e = pack->slots[slot].resv;
  if (e != nullptr) e->inuse.add(key(), delta);
  catalogue::slot_use(key(), pack, slot, delta);
}

// Empties a slot: no grants, no set-aside, no opener, no tokens.
void empty_slot(Pack* pack, long slot) {
  catalogue::clear_set_aside(key(), pack, slot);
  catalogue::set_share_count(key(), pack, slot, 0);
  catalogue::set_slot_user(key(), pack, slot, nullptr);
  use(pack, slot, -pack->slots[slot].ntokens);
}

// Undoes one grant on a slot granted at `granted`, frees the slot with its
// last grant and logs the return with how long the token was used. Returns
// the tokens the slot gave back.
int32_t release_slot(Pack* pack, long slot, long cid, time_t granted, time_t now) {
  Slot_t& s = pack->slots[slot];
  ++pack->feature->returns;
  char tokens[40] = "";
  if (s.ntokens > 1)
    std::snprintf(tokens, sizeof tokens, ", %ld tokens", static_cast<long>(s.ntokens));
  char used[32];
  logging::duration_text(static_cast<long>(now - granted), used);

  if (s.share_count >= 2) {
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(cid, pack, 1, "SLID-%ld %d returned, %ld in use (used: %s)",
                         static_cast<long>(s.share_count), s.lid,
                         static_cast<long>(pack->in_use_resv) + pack->inuse_free, used);
    catalogue::set_share_count(key(), pack, slot, s.share_count - 1);
    return 0;
  }

  int32_t lid = s.lid;
  int32_t given = s.ntokens;
  bool shared = s.user != nullptr;
  empty_slot(pack, slot);
  const catalogue::Feature* f = pack->feature;
  long in_use = static_cast<long>(f->in_use_resv) + f->inuse_free;
  if (shared) {
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(cid, pack, 1, "SLID-1 %d returned%s, %ld in use (used: %s)", lid, tokens,
                         in_use, used);
  } else if (logging::logs(logging::Level::kEvents)) {
    logging::log_event(cid, pack, 1, "LID %ld returned%s, %ld in use (used: %s)",
                       static_cast<long>(lid), tokens, in_use, used);
  }
  return given;
}

// A slot became free: the queue of its feature may take it.
void serve_freed(Pack* pack, int32_t given, time_t now) {
  if (given == 0) return;
  purge_dead_waiters(pack->feature);
  serve_queue(pack->name, now);
}

// The client's first grant on pack, or nullptr.
const catalogue::Grant_t* first_grant(long cid, const Pack* pack) {
  const catalogue::Grant_t* g = clients::client_table.rec[cid].grants;
  while (g != nullptr && g->pack != pack) g = g->next;
  return g;
}

// Gives back cid's first grant on pack; its slot, or -1 when it has none.
long give_back(MoveKind kind, const char* reason, long cid, Pack* pack, time_t now, bool serve) {
  if (!clients::cid_in_table(cid)) return -1;
  catalogue::Grant_t* g = clients::unlink_grant(key(), cid, first_grant(cid, pack));
  if (g == nullptr) return -1;
  // Unlinked first, so that serving the queue sees the client without it.
  long slot = g->slot;
  time_t since = g->since;
  util::mem_free(g);
  Party party = party_of(cid);
  int32_t given = release_slot(pack, slot, cid, since, now);
  tell(kind, party, pack, slot, given, reason, now);
  if (serve) serve_freed(pack, given, now);
  return slot;
}

struct EndText {
  MoveKind kind;
  const char* reason;
};

EndText end_text(clients::EndReason why) {
  switch (why) {
    case clients::EndReason::kZombie:
      return {MoveKind::kBury, "Zombie"};
    case clients::EndReason::kHoldExpiry:
      return {MoveKind::kHoldExpiry, "Hold Period expired"};
    case clients::EndReason::kBuried:
      return {MoveKind::kRemove, "BURY"};
    case clients::EndReason::kNotMaster:
      return {MoveKind::kBury, "not master"};
    case clients::EndReason::kPackRemoved:
      return {MoveKind::kBury, "pack removed"};
    case clients::EndReason::kGone:
      break;
  }
  return {MoveKind::kBury, "Disconnected"};
}

// The grants of every client record in use, counted by the pack and slot
// they name; a free record that still lists grants is a fault.
std::map<std::pair<const Pack*, long>, long> count_owned_grants(std::string& faults) {
  std::map<std::pair<const Pack*, long>, long> owned;
  const clients::ClientTable& t = clients::client_table;
  for (long cid = 1; t.rec != nullptr && cid < t.size; ++cid) {
    const clients::Client& rec = t.rec[cid];
    if (rec.grants == nullptr) continue;
    if (rec.state == clients::kFree) {
      faults += "CID " + std::to_string(cid) + " is free but holds grants\n";
      continue;
    }
    for (const catalogue::Grant_t* g = rec.grants; g != nullptr; g = g->next)
      ++owned[{g->pack, g->slot}];
  }
  return owned;
}

// Every grant belongs to a client record in use, and each slot is named by
// exactly as many of those grants as it counts: a slot no record names holds
// tokens that nobody will ever give back.
void grant_owner_faults(std::string& faults) {
  std::map<std::pair<const Pack*, long>, long> owned = count_owned_grants(faults);
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (const Pack* p = f->packs; p != nullptr; p = p->next) {
      for (long i = 1; p->slots != nullptr && i < p->numslots; ++i) {
        auto it = owned.find({p, i});
        long named = it != owned.end() ? it->second : 0;
        if (named != p->slots[i].share_count)
          faults += std::string(p->name) + ": slot " + std::to_string(i) + " share_count " +
                    std::to_string(p->slots[i].share_count) + " != " + std::to_string(named) +
                    " grants of clients in use\n";
      }
    }
  }
}

// Each pack's figures against the tokens of its slots, and each feature's
// against the sums of its packs'.
void figure_faults(std::string& faults) {
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    long resv = 0;
    long free_pool = 0;
    for (const Pack* p = f->packs; p != nullptr; p = p->next) {
      resv += p->in_use_resv;
      free_pool += p->inuse_free;
      long held = 0;
      for (long i = 1; p->slots != nullptr && i < p->numslots; ++i) held += p->slots[i].ntokens;
      if (p->in_use_resv + p->inuse_free != held)
        faults += std::string(p->name) + ": in_use_resv " + std::to_string(p->in_use_resv) +
                  " + inuse_free " + std::to_string(p->inuse_free) + " != " + std::to_string(held) +
                  " tokens in slots\n";
    }
    if (f->in_use_resv != resv || f->inuse_free != free_pool)
      faults += std::string(f->name) + ": feature counts " + std::to_string(f->in_use_resv) + "/" +
                std::to_string(f->inuse_free) + " != its packs' " + std::to_string(resv) + "/" +
                std::to_string(free_pool) + "\n";
  }
}

// Each entry's charge against the tokens of the slots linked to it, from
// one walk over the slots.
void charge_faults(std::string& faults) {
  std::unordered_map<const Resv_t*, long> linked_to;
  for (const catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (const Pack* p = f->packs; p != nullptr; p = p->next) {
      for (long i = 1; p->slots != nullptr && i < p->numslots; ++i)
        if (p->slots[i].resv != nullptr) linked_to[p->slots[i].resv] += p->slots[i].ntokens;
    }
  }
  for (const Resv_t* e = policy::resv_file.chain; e != nullptr; e = e->chain) {
    auto it = linked_to.find(e);
    long linked = it != linked_to.end() ? it->second : 0;
    if (e->inuse != linked)
      faults += std::string(e->feature) + ":" + e->group + ": inuse " + std::to_string(e->inuse) +
                " != " + std::to_string(linked) + " tokens linked\n";
  }
}

}  // namespace

const char* move_kind_name(MoveKind kind) {
  switch (kind) {
    case MoveKind::kGrant:
      return "grant";
    case MoveKind::kSharedGrant:
      return "shared grant";
    case MoveKind::kReclaim:
      return "reclaim";
    case MoveKind::kTakeOver:
      return "take-over";
    case MoveKind::kReturn:
      return "return";
    case MoveKind::kHoldStart:
      return "hold start";
    case MoveKind::kHoldExpiry:
      return "hold expiry";
    case MoveKind::kSetAside:
      return "set aside";
    case MoveKind::kSetAsideEnd:
      return "set-aside end";
    case MoveKind::kRetired:
      return "retired";
    case MoveKind::kBury:
      return "bury";
    case MoveKind::kRemove:
      return "remove";
  }
  return "?";
}

bool add_ledger_observer(LedgerObserver o) { return ledger_observers.add(o); }

void clear_ledger_observers() { ledger_observers = {}; }

void set_ledger_observer(LedgerObserver o) {
  clear_ledger_observers();
  ledger_observers.add(o);
}

bool add_notice_observer(NoticeObserver o) { return notice_observers.add(o); }

void clear_notice_observers() { notice_observers = {}; }

bool notices_observed() { return notice_observers.count != 0; }

void tell_notice(const Notice& n) {
  for (int i = 0; i < notice_observers.count; ++i) notice_observers.fns[i](n);
}

Notice request_notice(NoticeKind kind, const net::Request& r) {
  Notice n{};
  n.kind = kind;
  n.cid = static_cast<int32_t>(r.cid);
  n.who = &r.who;
  n.pid = r.pid;
  n.addr = r.sender;
  n.feature = r.feature;
  n.tokens = static_cast<int32_t>(r.tokens);
  n.wait_secs = -1;
  n.detail = "";
  n.time = r.now;
  return n;
}

void ledger_grant(MoveKind kind, long cid, Pack* pack, long slot, GrantBlocks* b, const char* user,
                  const char* host, const char* display, int32_t ntokens, time_t now) {
  Slot_t& s = pack->slots[slot];
  catalogue::Grant_t* g = b->grant;
  catalogue::User_t* u = s.user == nullptr ? b->user : nullptr;
  if (u == nullptr) util::mem_free(b->user);
  *b = GrantBlocks{};

  g->pack = pack;
  g->slot = slot;
  g->since = now;
  clients::append_grant(key(), cid, g);

  int32_t taken = 0;
  if (catalogue::slot_is_free(s)) {
    use(pack, slot, ntokens);
    taken = ntokens;
  } else if (s.share_count == 0) {
    // A slot set aside for this client: its tokens become the grant's.
    taken = s.ntokens;
  }
  catalogue::clear_set_aside(key(), pack, slot);
  catalogue::set_share_count(key(), pack, slot, s.share_count + 1);
  if (u != nullptr) {
    util::set_identity(*u, user, host, display);
    catalogue::set_slot_user(key(), pack, slot, u);
  }
  tell(kind, party_of(cid), pack, slot, taken, "GETLICENSE", now);
}

void ledger_grant_failed(Pack* pack, long slot) {
  Slot_t& s = pack->slots[slot];
  if (catalogue::slot_is_free(s) && s.ntokens == 0) s.resv = nullptr;
}

long ledger_return(long cid, Pack* pack, time_t now, bool serve) {
  return give_back(MoveKind::kReturn, "RETURN", cid, pack, now, serve);
}

long ledger_take_over(long held_cid, Pack* pack, time_t now, const char* user, const char* host,
                      const net::Addr_t& addr, int32_t ntokens) {
  long slot = give_back(MoveKind::kTakeOver, "take-over", held_cid, pack, now, false);
  // A slot that the release freed is charged again as a reload would charge
  // the requester's tokens: to the requester's entry when one has room, else
  // to the free pool.
  if (slot >= 1) {
    Slot_t& s = pack->slots[slot];
    if (catalogue::slot_is_free(s) && s.ntokens == 0)
      s.resv = entry_for(*pack, user, host, addr, ntokens);
  }
  return slot;
}

void ledger_release_all(long cid, time_t now, clients::EndReason why) {
  if (!clients::cid_in_table(cid)) return;
  EndText text = end_text(why);
  Party party = party_of(cid);
  catalogue::Grant_t* g = clients::take_grants(key(), cid);
  while (g != nullptr) {
    catalogue::Grant_t* next = g->next;
    if (g->slot >= 1 && g->slot < g->pack->numslots) {
      int32_t given = release_slot(g->pack, g->slot, cid, g->since, now);
      tell(text.kind, party, g->pack, g->slot, given, text.reason, now);
      serve_freed(g->pack, given, now);
    }
    util::mem_free(g);
    g = next;
  }
}

void ledger_hold_start(long cid, time_t now) {
  if (ledger_observers.count == 0 || !clients::cid_in_table(cid)) return;
  Party party = party_of(cid);
  for (const catalogue::Grant_t* g = clients::client_table.rec[cid].grants; g != nullptr;
       g = g->next) {
    const Slot_t& s = g->pack->slots[g->slot];
    tell(MoveKind::kHoldStart, party, g->pack, g->slot, s.ntokens, "hold", now);
  }
}

void ledger_set_aside(Pack* pack, long slot, const Waiter_t& w, int32_t hold, time_t now) {
  catalogue::set_aside_slot(key(), pack, slot,
                            catalogue::SetAside{w.cid, w.pid, w.addr, w.handle, now, hold});
  use(pack, slot, w.ntokens);
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(w.cid, pack, 1, "LID %d available", pack->slots[slot].lid);
  tell(MoveKind::kSetAside, Party{w.cid, &w.who, w.pid, w.addr}, pack, slot, w.ntokens, "queue",
       now);
}

void ledger_end_set_aside(Pack* pack, long slot, time_t now) {
  const Slot_t& s = pack->slots[slot];
  Party party{s.resv_cid, nullptr, s.resv_pid, s.resv_addr};
  if (clients::cid_in_table(s.resv_cid)) party.who = &clients::client_table.rec[s.resv_cid].who;
  int32_t given = s.ntokens;
  empty_slot(pack, slot);
  tell(MoveKind::kSetAsideEnd, party, pack, slot, given, "stale", now);
}

void ledger_release_pack(Pack* pack, time_t now) {
  if (pack == nullptr) return;
  // Slots still holding tokens are set aside for a queued client: their
  // tokens go back to the feature's figures, their identifiers to the set.
  for (long i = 1; pack->slots != nullptr && i < pack->numslots; ++i) {
    const Slot_t& s = pack->slots[i];
    if (s.ntokens == 0) continue;
    Party party{s.resv_cid, nullptr, s.resv_pid, s.resv_addr};
    int32_t given = s.ntokens;
    empty_slot(pack, i);
    tell(MoveKind::kRetired, party, pack, i, given, "pack removed", now);
  }
  catalogue::unlink_pack(pack);
}

void ledger_link_slot(Pack* pack, long slot, Resv_t* e) {
  Slot_t& s = pack->slots[slot];
  if (e == nullptr || s.resv != nullptr || s.ntokens == 0) return;
  s.resv = e;
  e->inuse.add(key(), s.ntokens);
  catalogue::move_in_use(key(), pack, s.ntokens, true);
}

void ledger_unlink_all() {
  for (Resv_t* e = policy::resv_file.chain; e != nullptr; e = e->chain) e->inuse.set(key(), 0);
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (Pack* p = f->packs; p != nullptr; p = p->next) {
      if (p->slots == nullptr) continue;
      for (long i = 1; i < p->numslots; ++i) {
        Slot_t& s = p->slots[i];
        if (s.resv != nullptr && s.ntokens != 0) catalogue::move_in_use(key(), p, s.ntokens, false);
        s.resv = nullptr;
      }
    }
  }
}

std::string bookkeeping_faults() {
  std::string faults;
  figure_faults(faults);
  charge_faults(faults);
  grant_owner_faults(faults);
  faults += clients::index_faults();
  faults += catalogue::index_faults();
  faults += policy::chain_index_faults();
  return faults;
}

}  // namespace tlmd::alloc
