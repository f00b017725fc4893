#include "alloc/grant.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/ledger.h"
#include "alloc/release.h"
#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "log/log.h"
#include "net/reply.h"
#include "redundancy/master.h"
#include "util/bitset.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::alloc {

namespace {

// Holdby bits: the parts of a held client's identity a requester must share.
constexpr uint32_t kHoldUser = 1, kHoldHost = 2, kHoldDisplay = 4;

using catalogue::Pack;
using catalogue::Slot_t;

// A slot found by one of the passes, with the hold period that goes with it.
struct Found {
  long slot = -1;
  int32_t hold = 0;
  GrantBlocks blocks;  // taken before a held token was taken over
};

// The parts of an identity a requester must share.
struct IdentityParts {
  bool user, host, display;
};

// True when the requester's user, host and display equal those of the
// identity wherever parts asks for them.
bool shares_identity(const util::Identity& id, const IdentityParts& parts, const net::Request& r) {
  return (!parts.user || std::strcmp(id.user, r.who.user) == 0) &&
         (!parts.host || std::strcmp(id.host, r.who.host) == 0) &&
         (!parts.display || std::strcmp(id.display, r.who.display) == 0);
}

// A token held for a departed client that the requester may take over. The
// held grant is released without serving the queue, so that the token goes
// to the requester and not to a waiter. A slot that the release freed is
// charged again as a reload would charge the requester's tokens: to the
// requester's entry when one has room, else to the free pool. (Counted in
// the free pool whatever its entry, the token would be counted twice: in
// the pool, and as still free in the entry's share.) Held tokens go to
// another client only: a held record whose session asks again would bury
// itself with its last grant, and the new grant would land in the freed
// record, whose CID the next INIT gets.
Found held_pass(Pack* pack, const net::Request& r) {
  // The held records in CID order; the loop ends with the one burial.
  for (long cid = clients::next_held(0); cid > 0; cid = clients::next_held(cid)) {
    clients::Client& rec = clients::client_table.rec[cid];
    if (cid == r.cid) continue;
    IdentityParts parts{(rec.holdby & kHoldUser) != 0, (rec.holdby & kHoldHost) != 0,
                        (rec.holdby & kHoldDisplay) != 0};
    if (!shares_identity(rec.who, parts, r)) continue;
    const catalogue::Grant_t* g = rec.grants;
    while (g != nullptr && g->pack != pack) g = g->next;
    if (g == nullptr || pack->slots[g->slot].ntokens != r.tokens) continue;

    // The new grant's memory first: once the held grant is given back and
    // its client buried, there is no way back.
    Found found;
    if (!take_grant_blocks(&found.blocks, (r.flags & net::kFlagShared) != 0)) {
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(r.cid, pack, 1, "Resource alloc failed");
      return Found{};
    }
    found.hold = rec.hold_secs;
    found.slot = ledger_take_over(cid, pack, r.now, r.who.user, r.who.host, r.sender,
                                  static_cast<int32_t>(r.tokens));
    if (rec.grants == nullptr) {
      if (logging::logs(logging::Level::kSessions))
        logging::log_event(cid, nullptr, 1, "Release held client");
      clients::bury_client(cid, r.now);
    }
    return found;
  }
  return Found{};
}

bool names_match(const catalogue::User_t& u, const net::Request& r) {
  uint32_t mask = r.flags & net::kMaskIdentity;
  if (mask == 0) mask = net::kMaskIdentity;
  IdentityParts parts{(mask & net::kMaskUser) != 0, (mask & net::kMaskHost) != 0,
                      (mask & net::kMaskDisplay) != 0};
  return shares_identity(u, parts, r);
}

// A slot opened by a shared grant whose opener's identity matches. Joining
// takes no further tokens, so neither count nor room is looked at.
Found shared_pass(const Pack* pack, const net::Request& r) {
  for (long i = util::bits_next(pack->shared_slots, 1); i >= 1 && i < pack->numslots;
       i = util::bits_next(pack->shared_slots, i + 1)) {
    const Slot_t& s = pack->slots[i];
    if (s.user != nullptr && names_match(*s.user, r)) return Found{i, s.hold, {}};
  }
  return Found{};
}

// A slot set aside for this very session while it was queued. Only the
// pack's set-aside slots can be one.
Found queued_pass(Pack* pack, const net::Request& r) {
  for (long i = util::bits_next(pack->set_aside_slots, 1); i >= 1 && i < pack->numslots;
       i = util::bits_next(pack->set_aside_slots, i + 1)) {
    const Slot_t& s = pack->slots[i];
    if (s.resv_since == 0 || s.resv_cid != r.cid || s.resv_pid != r.pid ||
        !net::addr_equal(s.resv_addr, r.sender) || s.resv_handle != r.handle)
      continue;
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(r.cid, pack, 1, "queued slot %ld found", i);
    return Found{i, s.hold, {}};
  }
  return Found{};
}

// Builds and sends a reply with a hex(8) value at 190.
void reply_value(char status, const net::Request& r, long value) {
  net::Packet_t pkt;
  net::make_reply(r, &pkt, status);
  net::hex_put(pkt.b + net::kOffArg, value, net::kLenValue);
  net::send_reply(r, &pkt);
}

void withdraw(const net::Request& r) { reply_value(net::kStQueued, r, dequeue(r.feature, r.cid)); }

// Tells the notice observers that r was refused with status.
void tell_denial(const net::Request& r, char status, DenialCause cause) {
  if (!notices_observed()) return;
  Notice n = request_notice(NoticeKind::kDenial, r);
  n.status = status;
  n.cause = cause;
  tell_notice(n);
}

// The cause of a refusal for lack of a slot: the requester is excluded, or
// a pack this server grants has the tokens free but they are reserved for
// others, or none are free.
DenialCause no_slot_cause(const net::Request& r, const catalogue::Feature* f, bool excluded) {
  if (excluded) return DenialCause::kExcluded;
  for (const Pack* p = f->packs; p != nullptr; p = p->next) {
    if (p->status != net::kStOk) continue;
    if (p->licenses == catalogue::kUnlimited) return DenialCause::kReserved;
    long free = static_cast<long>(p->licenses) - p->in_use_resv - p->inuse_free;
    if (free >= r.tokens) return DenialCause::kReserved;
  }
  return DenialCause::kNoneFree;
}

// The cause of a refusal told by a pack's status.
DenialCause status_cause(char status) {
  if (status == net::kStNoMaster) return DenialCause::kNoMaster;
  if (status == net::kStNotMaster) return DenialCause::kNotMaster;
  return DenialCause::kNoneFree;
}

// No slot was found: the mode decides. excluded: the last free-pass search
// found the requester excluded.
void refuse_by_mode(const net::Request& r, catalogue::Feature* f, bool excluded) {
  uint32_t mode = r.flags & net::kModeBits;
  Pack* first = f->packs;
  if (mode == net::kModeRefuse) {
    if (logging::logs(logging::Level::kRefusals))
      logging::log_event(r.cid, first, 1, "%s",
                         excluded ? "Denied to excluded user" : "No more licenses available");
    ++f->denials;
    reply_value(net::kStNone, r, 0);
    if (notices_observed()) tell_denial(r, net::kStNone, no_slot_cause(r, f, excluded));
  } else if (mode == net::kModePosition) {
    reply_value(net::kStQueued, r, queue_position(f, r.cid));
  } else if (mode == net::kModeQueue) {
    int pos = enqueue(f, r.cid, r.pid, r.sender, r.handle, r.who.user, r.who.host, r.who.display,
                      static_cast<int32_t>(r.tokens), r.now);
    if (pos > 0 && logging::logs(logging::Level::kRefusals))
      logging::log_event(r.cid, first, 1, "Queued; position %d", pos);
    reply_value(pos > 0 ? net::kStQueued : net::kStError, r, pos > 0 ? pos : -1);
  } else {
    reply_value(net::kStError, r, 0);
  }
}

// Logs the grant and answers 'K' in the request's version letter.
void report_grant(const net::Request& r, const Pack* pack, long slot) {
  const Slot_t& s = pack->slots[slot];
  char text[80] = "";
  int len = 0;
  if (r.tokens > 1) len = std::snprintf(text, sizeof text, ", %ld tokens", r.tokens);
  long over = 0;
  if (pack->softlimit != 0) {
    over = static_cast<long>(pack->in_use_resv) + pack->inuse_free - pack->softlimit;
    if (over > 0)
      std::snprintf(text + len, sizeof text - static_cast<size_t>(len), ", over softlimit by %ld",
                    over);
  }
  long in_use = static_cast<long>(pack->feature->in_use_resv) + pack->feature->inuse_free;
  if (logging::logs(logging::Level::kEvents)) {
    if ((r.flags & net::kFlagShared) != 0)
      logging::log_event(r.cid, pack, 1, "SLID-%d %d issued%s, %ld in use",
                         static_cast<int>(s.share_count), s.lid, text, in_use);
    else
      logging::log_event(r.cid, pack, 1, "LID %d issued%s, %ld in use", s.lid, text, in_use);
  }
  ++pack->feature->grants;
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStOk, static_cast<char>(r.version));
  net::hex_put(pkt.b + net::kOffCid, slot, net::kLenCid);
  net::hex_put(pkt.b + net::kOffArg, 0, net::kLenValue);
  net::hex_put(pkt.b + net::kOffGrantServers, pack->nservers, net::kLenValue);
  if (over > 0)
    net::le_put(pkt.b + net::kOffGrantOver, static_cast<uint32_t>(over), net::kLenGrantOver);
  net::send_reply(r, &pkt);
}

}  // namespace

char pack_status(Pack* pack, const net::Request& r) {
  if (pack->status != 0) return pack->status;
  char status;
  if (net::addr_equal(pack->master, server.my_addr)) {
    status = catalogue::criteria_match(r.criteria, *pack) ? net::kStOk : net::kStNone;
  } else {
    redundancy::report_servers(r.cid, pack->master, pack, true);
    status = net::addr_is_null(pack->master) ? net::kStNoMaster : net::kStNotMaster;
  }
  pack->status = status;
  return status;
}

bool take_grant_blocks(GrantBlocks* b, bool want_user) {
  b->grant = static_cast<catalogue::Grant_t*>(util::mem_calloc(1, sizeof(catalogue::Grant_t)));
  b->user = nullptr;
  if (want_user) {
    b->user = static_cast<catalogue::User_t*>(util::mem_calloc(1, sizeof(catalogue::User_t)));
    if (b->user == nullptr && logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "give_client_feature calloc(User_t)");
  }
  if (b->grant == nullptr || (want_user && b->user == nullptr)) {
    free_grant_blocks(b);
    return false;
  }
  return true;
}

void free_grant_blocks(GrantBlocks* b) {
  util::mem_free(b->grant);
  util::mem_free(b->user);
  *b = GrantBlocks{};
}

void record_grant(long cid, Pack* pack, long slot, GrantBlocks* b, const char* user,
                  const char* host, const char* display, int32_t ntokens, time_t now) {
  MoveKind kind = b->user != nullptr || pack->slots[slot].user != nullptr ? MoveKind::kSharedGrant
                                                                          : MoveKind::kGrant;
  ledger_grant(kind, cid, pack, slot, b, user, host, display, ntokens, now);
}

bool give_client_feature(long cid, Pack* pack, long slot, uint32_t flags, const char* user,
                         const char* host, const char* display, int32_t ntokens, time_t now) {
  GrantBlocks b;
  bool want_user = (flags & net::kFlagShared) != 0 && pack->slots[slot].user == nullptr;
  if (!take_grant_blocks(&b, want_user)) return false;
  record_grant(cid, pack, slot, &b, user, host, display, ntokens, now);
  return true;
}

bool install_grant(long cid, Pack* pack, int32_t tokens, bool shared, long* slot, time_t now) {
  if (!clients::cid_in_table(cid) || pack == nullptr || tokens < 0) return false;
  const clients::Client& rec = clients::client_table.rec[cid];
  long s = *slot;
  bool joins = s >= 1 && s < pack->numslots && pack->slots[s].share_count > 0;
  if (!joins) {
    int32_t hold = 0;
    s = find_slot(pack, rec.who.user, rec.who.host, rec.addr, tokens > 0 ? tokens : 1, &hold);
    if (s < 1) return false;
  }
  GrantBlocks b;
  if (!take_grant_blocks(&b, shared && pack->slots[s].user == nullptr)) {
    if (!joins) ledger_grant_failed(pack, s);
    return false;
  }
  ledger_grant(MoveKind::kReclaim, cid, pack, s, &b, rec.who.user, rec.who.host, rec.who.display,
               tokens > 0 ? tokens : 1, now);
  *slot = s;
  return true;
}

namespace {

// A reconnecting client reclaims what it held: only the options a reclaim
// uses may be set.
bool reconnecting(const net::Request& r) {
  return r.marker == net::kMarkerRestore && (r.flags & ~net::kReconnectFlags) == 0;
}

// During the initialization period answers 'W' with the seconds left and
// returns true.
bool too_soon(const net::Request& r) {
  if (reconnecting(r)) return false;
  // Asked again: the status check of this very request may have just made
  // this server master, which starts a new period.
  long remaining = redundancy::init_remaining(r.now);
  if (remaining <= 0) return false;
  if (logging::logs(logging::Level::kTrace))
    logging::log_event(0, nullptr, 1, "TOO_SOON: during initialization period");
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStWait);
  net::hex_put(pkt.b + net::kOffRemaining, remaining, net::kLenRemaining);
  net::send_reply(r, &pkt);
  tell_denial(r, net::kStWait, DenialCause::kInitPeriod);
  return true;
}

// A count below 1 would lower the in-use counters and let clients take more
// tokens than a pack holds: answered 'e'.
bool bad_count(const net::Request& r) {
  if (r.tokens >= 1) return false;
  if (logging::logs(logging::Level::kRefusals))
    logging::log_event(r.cid, nullptr, 1, "Invalid token count %ld", r.tokens);
  reply_value(net::kStError, r, 0);
  return true;
}

// Drops dead waiters and stale set-aside slots, serves the queue, and
// computes each pack's master afresh; its status is computed again.
void refresh_packs(catalogue::Feature* f, time_t now) {
  purge_dead_waiters(f);
  for (Pack* p = f->packs; p != nullptr; p = p->next) {
    purge_stale(p, now);
    p->status = 0;
    catalogue::set_master(p, redundancy::find_master(p->servers, p->nservers));
  }
}

// The slot the passes found, in the first pack that may grant it.
struct Choice {
  Pack* pack = nullptr;
  Found found;
  bool excluded = false;  // the free pass found the requester excluded
};

// Runs one pass over the packs that may grant for r, until one finds a slot.
template <typename Pass>
void search(catalogue::Feature* f, const net::Request& r, Choice& c, Pass pass) {
  for (Pack* p = f->packs; p != nullptr && c.pack == nullptr; p = p->next) {
    if (pack_status(p, r) != net::kStOk) continue;
    c.found = pass(p);
    if (c.found.slot >= 1) c.pack = p;
  }
}

// The four passes, in order: a held token, a shared slot, a slot set aside
// for the requester, a reserved or free slot.
Choice choose_slot(catalogue::Feature* f, const net::Request& r) {
  Choice c;
  search(f, r, c, [&](Pack* p) { return held_pass(p, r); });
  if (c.pack == nullptr && (r.flags & net::kFlagShared) != 0)
    search(f, r, c, [&](Pack* p) { return shared_pass(p, r); });
  if (c.pack == nullptr) search(f, r, c, [&](Pack* p) { return queued_pass(p, r); });
  if (c.pack == nullptr) {
    search(f, r, c, [&](Pack* p) {
      Found free;
      free.slot = find_slot(p, r.who.user, r.who.host, r.sender, static_cast<int32_t>(r.tokens),
                            &free.hold);
      c.excluded = free.slot == kExcluded;
      return free;
    });
  }
  return c;
}

// The pack the answer speaks for: the chosen one, else the feature's last.
Pack* answering_pack(catalogue::Feature* f, const Choice& c) {
  if (c.pack != nullptr) return c.pack;
  Pack* last = f->packs;
  while (last->next != nullptr) last = last->next;
  return last;
}

// Records the grant, hands the requester the hold that goes with the slot,
// and answers 'K'; 'e' when memory is short.
void grant(const net::Request& r, Choice& c) {
  bool taken = c.found.blocks.grant != nullptr;
  GrantBlocks b = c.found.blocks;
  c.found.blocks = GrantBlocks{};
  bool want_user = (r.flags & net::kFlagShared) != 0 && c.pack->slots[c.found.slot].user == nullptr;
  if (!taken && !take_grant_blocks(&b, want_user)) {
    ledger_grant_failed(c.pack, c.found.slot);
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(r.cid, c.pack, 1, "Resource alloc failed");
    reply_value(net::kStError, r, 0);
    return;
  }
  MoveKind kind = reconnecting(r)                     ? MoveKind::kReclaim
                  : (r.flags & net::kFlagShared) != 0 ? MoveKind::kSharedGrant
                                                      : MoveKind::kGrant;
  ledger_grant(kind, r.cid, c.pack, c.found.slot, &b, r.who.user, r.who.host, r.who.display,
               static_cast<int32_t>(r.tokens), r.now);
  clients::set_hold(r.cid, c.found.hold, r.now, false);
  report_grant(r, c.pack, c.found.slot);
}

}  // namespace

void getlicense(const net::Request& r) {
  // 1. Before the initialization period is over, only reclaims.
  if (too_soon(r)) return;
  // 2. A withdrawal leaves the queue.
  if (r.flags == net::kWithdraw) {
    withdraw(r);
    return;
  }
  // 3. The token count must be one or more.
  if (bad_count(r)) return;
  // 4. The feature, with its queue and packs brought up to date.
  catalogue::Feature* f = catalogue::find_feature(r.feature);
  if (f == nullptr || f->packs == nullptr) {
    net::quick_reply(r, net::kStNone);
    tell_denial(r, net::kStNone, DenialCause::kUnknownFeature);
    return;
  }
  refresh_packs(f, r.now);
  // 5. The passes look for a slot.
  Choice c = choose_slot(f, r);
  // 6. A pack this server may not grant answers for itself.
  char status = pack_status(answering_pack(f, c), r);
  if (status != net::kStOk) {
    if (status == net::kStNone) ++f->denials;
    net::quick_reply(r, status);
    tell_denial(r, status, status_cause(status));
    return;
  }
  // 7. No slot: the mode decides.
  if (c.pack == nullptr) {
    refuse_by_mode(r, f, c.excluded);
    return;
  }
  // 8. The grant.
  grant(r, c);
}

}  // namespace tlmd::alloc
