#include "alloc/slots.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "alloc/ledger.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "policy/resvfile.h"
#include "util/bitset.h"
#include "util/server.h"

namespace tlmd::alloc {

policy::Resv_t* entry_for(const catalogue::Pack& p, const char* user, const char* host,
                          const net::Addr_t& addr, int32_t ntokens) {
  policy::IncludingWalk walk = policy::entries_including(p, user, host, addr);
  for (policy::Resv_t* e = policy::next_including(walk); e != nullptr;
       e = policy::next_including(walk)) {
    if (e->qty <= 0) continue;
    if (static_cast<long>(e->qty) - e->inuse < ntokens) continue;
    return e;
  }
  return nullptr;
}

namespace {

using catalogue::Pack;
using catalogue::Slot_t;
using policy::Resv_t;

bool includes(const Resv_t& e, const char* user, const char* host, const net::Addr_t& addr) {
  return policy::matchResvMembers(user, host, addr, e);
}

// The first entry naming the pack that includes the requester, or nullptr.
const Resv_t* first_including(const Pack& p, const char* user, const char* host,
                              const net::Addr_t& addr) {
  policy::IncludingWalk walk = policy::entries_including(p, user, host, addr);
  return policy::next_including(walk);
}

// Step 2 of the search: the reserved share cannot take the request, so it
// comes from the free pool. Only exclusion and the hold of the first entry
// that includes the requester matter.
bool free_pool_walk(const Pack& p, const char* user, const char* host, const net::Addr_t& addr,
                    int32_t* hold) {
  const Resv_t* e = first_including(p, user, host, addr);
  if (e == nullptr) return true;
  if (e->qty < 0) return false;
  *hold = static_cast<int32_t>(e->hold);
  return true;
}

// Step 3 as a walk over every entry naming the pack: shares the pack's
// tokens over them in chain order and picks the first that includes the
// requester and can take n more. Returns false when the requester is
// excluded; *chosen is nullptr when no entry takes the request. Only for
// the counts the walk over the including entries cannot take (below).
bool reserved_walk_all(const Pack& p, const char* user, const char* host, const net::Addr_t& addr,
                       int32_t n, int32_t* hold, Resv_t** chosen) {
  long remaining = p.licenses;
  policy::NamingWalk walk = policy::entries_naming(p);
  for (Resv_t* e = policy::next_entry(walk); e != nullptr; e = policy::next_entry(walk)) {
    long share = -1;
    if (e->qty > 0) {
      share = remaining < e->qty ? remaining : e->qty;
      remaining -= share;
    }
    if (includes(*e, user, host, addr)) {
      if (e->qty < 0) return false;
      *hold = static_cast<int32_t>(e->hold);
      if (static_cast<long>(e->inuse) + n <= share) {
        *chosen = e;
        return true;
      }
    }
    if (remaining < n) break;
  }
  return true;
}

// Step 3 with the same outcome as reserved_walk_all, visiting only the
// entries that include the requester. Before entry k of the walk over all,
// P(k) tokens of positive counts are shared out, so the share left is
// max(licenses - P(k), 0), and that walk stops after the first entry that
// leaves less than n: entry k is reached when k is 0 or P(k) <= licenses - n.
// Needs n >= 1 and licenses >= 0, where those forms hold.
bool reserved_walk_including(const Pack& p, const char* user, const char* host,
                             const net::Addr_t& addr, int32_t n, int32_t* hold, Resv_t** chosen) {
  const int64_t licenses = p.licenses;
  policy::IncludingWalk walk = policy::entries_including(p, user, host, addr);
  for (Resv_t* e = policy::next_including(walk); e != nullptr; e = policy::next_including(walk)) {
    if (walk.before > 0 && walk.reserved_before > licenses - n) break;
    if (e->qty < 0) return false;
    *hold = static_cast<int32_t>(e->hold);
    long share = -1;
    if (e->qty > 0)
      share = static_cast<long>(
          std::min<int64_t>(std::max<int64_t>(licenses - walk.reserved_before, 0), e->qty));
    if (logging::logs(logging::Level::kWalks))
      logging::log_event(0, nullptr, 1, "find_slot: %s %s %s qty=%ld->%ld hold=%ld", e->feature,
                         e->group, e->members, static_cast<long>(e->qty), share, e->hold);
    if (static_cast<long>(e->inuse) + n <= share) {
      *chosen = e;
      return true;
    }
  }
  return true;
}

// Step 3, by the same walk at every message level; the walk over all is
// kept for counts that cannot occur in a loaded catalogue.
bool reserved_walk(const Pack& p, const char* user, const char* host, const net::Addr_t& addr,
                   int32_t n, int32_t* hold, Resv_t** chosen) {
  if (n < 1 || p.licenses < 0) return reserved_walk_all(p, user, host, addr, n, hold, chosen);
  return reserved_walk_including(p, user, host, addr, n, hold, chosen);
}

// The first free slot from index 1, growing the array when all are taken;
// -1 when it cannot grow.
long first_free_slot(Pack* p) {
  long i = util::bits_next(p->free_slots, 1);
  if (i >= 1 && i < p->numslots) return i;
  long grown = catalogue::grow_slots(p);
  if (grown < 0 && logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 1, "Alloc failed in %s", "find_slot grow_slots");
  return grown;
}

void relink_granted() {
  const clients::ClientTable& t = clients::client_table;
  for (long cid = 1; cid < t.size; ++cid) {
    const clients::Client& rec = t.rec[cid];
    if (rec.who.user[0] == '\0') continue;
    for (const catalogue::Grant_t* g = rec.grants; g != nullptr; g = g->next) {
      Pack* p = g->pack;
      if (p == nullptr || p->slots == nullptr || g->slot < 1 || g->slot >= p->numslots) continue;
      const Slot_t& s = p->slots[g->slot];
      // Linked already through an earlier sharer of the slot.
      if (s.resv != nullptr || s.ntokens == 0) continue;
      ledger_link_slot(p, g->slot, entry_for(*p, rec.who.user, rec.who.host, rec.addr, s.ntokens));
    }
  }
}

// Slots set aside for queued clients have no grant yet; they are charged
// with the identity of the client they wait for, when it is still there.
// Only the pack's set-aside slots can have a resv_cid.
void relink_set_aside() {
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (Pack* p = f->packs; p != nullptr; p = p->next) {
      if (p->slots == nullptr) continue;
      for (long i = util::bits_next(p->set_aside_slots, 1); i >= 1 && i < p->numslots;
           i = util::bits_next(p->set_aside_slots, i + 1)) {
        const Slot_t& s = p->slots[i];
        if (s.resv_cid == 0 || s.resv != nullptr || s.ntokens == 0) continue;
        if (!clients::valid_client(s.resv_cid, s.resv_pid, s.resv_addr, s.resv_handle)) continue;
        const clients::Client& rec = clients::client_table.rec[s.resv_cid];
        ledger_link_slot(p, i, entry_for(*p, rec.who.user, rec.who.host, rec.addr, s.ntokens));
      }
    }
  }
}

}  // namespace

long find_slot(catalogue::Pack* pack, const char* user, const char* host, const net::Addr_t& addr,
               int32_t ntokens, int32_t* hold) {
  int32_t hold_found = 0;
  if (hold != nullptr) *hold = 0;
  if (pack == nullptr || pack->slots == nullptr) return kNoRoom;

  Resv_t* chosen = nullptr;
  bool allowed;
  if (static_cast<long>(pack->in_use_resv) + ntokens > pack->totalresv)
    allowed = free_pool_walk(*pack, user, host, addr, &hold_found);
  else
    allowed = reserved_walk(*pack, user, host, addr, ntokens, &hold_found, &chosen);
  if (hold != nullptr) *hold = hold_found;
  if (!allowed) return kExcluded;

  long used = static_cast<long>(pack->inuse_free) +
              (chosen != nullptr ? pack->in_use_resv : pack->totalresv);
  if (used + ntokens > pack->licenses) return kNoRoom;

  long slot = first_free_slot(pack);
  if (slot < 1) return kNoRoom;
  pack->slots[slot].resv = chosen;
  return slot;
}

int32_t reserved_for(const Pack& pack) {
  long total = 0;
  policy::NamingWalk walk = policy::entries_naming(pack);
  for (const Resv_t* r = policy::next_entry(walk); r != nullptr; r = policy::next_entry(walk))
    if (r->qty > 0) total += r->qty;
  // Huge counts in the file must not wrap the sum.
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

void dole_out() {
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next)
    for (Pack* p = f->packs; p != nullptr; p = p->next) p->totalresv = 0;

  for (Resv_t* e = policy::resv_file.chain; e != nullptr; e = e->chain) {
    if (e->qty <= 0) continue;
    catalogue::Feature* f = catalogue::find_feature(e->feature);
    if (f == nullptr) continue;
    int32_t left = e->qty;
    for (Pack* p = f->packs; p != nullptr; p = p->next) {
      int32_t room = p->licenses - p->totalresv;
      if (left <= room) {
        p->totalresv += left;
        break;
      }
      p->totalresv = p->licenses;
      left -= room;
    }
  }
  if (logging::logs(logging::Level::kWalks)) policy::dump_resv("Resv file dump (AFTER dole out)");
}

void relink_grants() {
  ledger_unlink_all();
  relink_granted();
  relink_set_aside();
}

Availability pack_available(const catalogue::Pack& pack, const char* user, const char* host,
                            const net::Addr_t& addr) {
  if (pack.slots == nullptr) return Availability{0, 0};
  long available = 0;
  long reserved = 0;
  policy::IncludingWalk walk = policy::entries_including(pack, user, host, addr);
  for (const Resv_t* e = policy::next_including(walk); e != nullptr;
       e = policy::next_including(walk)) {
    if (e->qty < 0) {
      if (reserved == 0) return Availability{0, -1};
      return Availability{static_cast<int32_t>(available), static_cast<int32_t>(reserved)};
    }
    available += static_cast<long>(e->qty) - e->inuse;
    reserved += e->qty;
  }
  if (pack.licenses == catalogue::kUnlimited)
    return Availability{catalogue::kUnlimited, static_cast<int32_t>(reserved)};
  available += static_cast<long>(pack.licenses) - pack.totalresv - pack.inuse_free;
  if (available < 0) available = 0;
  if (available > pack.licenses) available = pack.licenses;
  return Availability{static_cast<int32_t>(available), static_cast<int32_t>(reserved)};
}

Availability tokens_available(const char* feature, const char* user, const char* host,
                              const net::Addr_t& addr) {
  const catalogue::Feature* f = catalogue::find_feature(feature);
  if (f == nullptr) return Availability{0, 0};
  long available = 0;
  long reserved = 0;
  for (const Pack* p = f->packs; p != nullptr; p = p->next) {
    Availability a = pack_available(*p, user, host, addr);
    // A sum of limited packs never reads as unlimited.
    if (a.available == catalogue::kUnlimited)
      available = catalogue::kUnlimited;
    else if (available != catalogue::kUnlimited)
      available = std::min(available + a.available, catalogue::kUnlimited - 1L);
    if (reserved != -1) reserved = a.reserved == -1 ? -1 : reserved + a.reserved;
  }
  if (reserved > INT32_MAX) reserved = INT32_MAX;
  return Availability{static_cast<int32_t>(available), static_cast<int32_t>(reserved)};
}

}  // namespace tlmd::alloc
