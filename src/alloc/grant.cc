#include "alloc/grant.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/release.h"
#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "log/log.h"
#include "net/packet.h"
#include "net/reply.h"
#include "redundancy/master.h"
#include "tlmd/server.h"
#include "util/util.h"

namespace tlmd::alloc {

namespace {

constexpr int kOffServers = 198;  // grant reply: the pack's nservers, hex(8)
constexpr int kOffOver = 206;     // grant reply: tokens over the soft limit, binary(4)
constexpr int kLenValue = 8;      // hex(8) values at 190 and 198

// Holdby bits: the parts of a held client's identity a requester must share.
constexpr uint32_t kHoldUser = 1, kHoldHost = 2, kHoldDisplay = 4;

using catalogue::Pack;
using catalogue::Slot_t;

// A slot found by one of the passes, with the hold period that goes with it.
struct Found {
  long slot = -1;
  int32_t hold = 0;
};

// The parts of an identity a requester must share.
struct IdentityParts {
  bool user, host, display;
};

// True when the requester's user, host and display equal those of the
// identity wherever parts asks for them.
bool shares_identity(const char* user, const char* host, const char* display,
                     const IdentityParts& parts, const GrantRequest& r) {
  return (!parts.user || std::strcmp(user, r.user) == 0) &&
         (!parts.host || std::strcmp(host, r.host) == 0) &&
         (!parts.display || std::strcmp(display, r.display) == 0);
}

// A token held for a departed client that the requester may take over. The
// held grant is released without serving the queue, so that the token goes
// to the requester and not to a waiter. Held tokens go to another client
// only: a held record whose session asks again would bury itself with its
// last grant, and the new grant would land in the freed record, whose CID
// the next INIT gets.
Found held_pass(Pack* pack, const GrantRequest& r) {
  clients::ClientTable& t = clients::client_table;
  for (long cid = 1; cid < t.size; ++cid) {
    clients::Client& rec = t.rec[cid];
    if (rec.state != clients::kHeld || cid == r.cid) continue;
    IdentityParts parts{(rec.holdby & kHoldUser) != 0, (rec.holdby & kHoldHost) != 0,
                        (rec.holdby & kHoldDisplay) != 0};
    if (!shares_identity(rec.user, rec.host, rec.display, parts, r)) continue;
    const catalogue::Grant_t* g = rec.grants;
    while (g != nullptr && g->pack != pack) g = g->next;
    if (g == nullptr || pack->slots[g->slot].ntokens != r.ntokens) continue;

    Found found;
    found.hold = rec.hold_secs;
    found.slot = release_grant(cid, pack, r.now, false);
    if (rec.grants == nullptr) {
      if (server.verbosity >= 4) logging::log_event(cid, nullptr, 1, "Release held client");
      clients::bury_client(cid, r.now);
    }
    return found;
  }
  return Found{};
}

bool names_match(const catalogue::User_t& u, const GrantRequest& r) {
  uint32_t mask = r.flags & (kMaskUser | kMaskHost | kMaskDisplay);
  if (mask == 0) mask = kMaskUser | kMaskHost | kMaskDisplay;
  IdentityParts parts{(mask & kMaskUser) != 0, (mask & kMaskHost) != 0,
                      (mask & kMaskDisplay) != 0};
  return shares_identity(u.user, u.host, u.display, parts, r);
}

// A slot opened by a shared grant whose opener's identity matches. Joining
// takes no further tokens, so neither count nor room is looked at.
Found shared_pass(const Pack* pack, const GrantRequest& r) {
  for (long i = 1; i < pack->numslots; ++i) {
    const Slot_t& s = pack->slots[i];
    if (s.user != nullptr && names_match(*s.user, r)) return Found{i, s.hold};
  }
  return Found{};
}

// A slot set aside for this very session while it was queued.
Found queued_pass(Pack* pack, const GrantRequest& r) {
  for (long i = 1; i < pack->numslots; ++i) {
    const Slot_t& s = pack->slots[i];
    if (s.resv_since == 0 || s.resv_cid != r.cid || s.resv_pid != r.pid ||
        !net::addr_equal(s.resv_addr, r.addr) || s.resv_handle != r.handle)
      continue;
    if (server.verbosity >= 7) logging::log_event(r.cid, pack, 1, "queued slot %ld found", i);
    return Found{i, s.hold};
  }
  return Found{};
}

// Builds and sends a reply with a hex(8) value at 190.
void reply_value(char status, const GrantRequest& r, long value) {
  net::Packet_t pkt;
  net::make_reply(&pkt, status, r.seq, net::kGetLicense, 0);
  net::hex_put(pkt.b + net::kOffArg, value, kLenValue);
  net::send_reply(&pkt);
}

void withdraw(const GrantRequest& r) { reply_value(net::kStQueued, r, dequeue(r.feature, r.cid)); }

// No slot was found: the mode decides. excluded: the last free-pass search
// found the requester excluded.
void refuse_by_mode(const GrantRequest& r, catalogue::Feature* f, bool excluded) {
  uint32_t mode = r.flags & kModeBits;
  Pack* first = f->packs;
  if (mode == kModeRefuse) {
    if (server.verbosity >= 2)
      logging::log_event(r.cid, first, 1, "%s",
                         excluded ? "Denied to excluded user" : "No more licenses available");
    reply_value(net::kStNone, r, 0);
  } else if (mode == kModePosition) {
    reply_value(net::kStQueued, r, queue_position(f, r.cid));
  } else if (mode == kModeQueue) {
    int pos = enqueue(f, r.cid, r.pid, r.addr, r.handle, r.user, r.host, r.display,
                      static_cast<int32_t>(r.ntokens), r.now);
    if (pos > 0 && server.verbosity >= 2)
      logging::log_event(r.cid, first, 1, "Queued; position %d", pos);
    reply_value(pos > 0 ? net::kStQueued : net::kStError, r, pos > 0 ? pos : -1);
  } else {
    reply_value(net::kStError, r, 0);
  }
}

// Logs the grant and answers 'K' in the request's version letter.
void report_grant(const GrantRequest& r, const Pack* pack, long slot) {
  const Slot_t& s = pack->slots[slot];
  char text[80] = "";
  int len = 0;
  if (r.ntokens > 1) len = std::snprintf(text, sizeof text, ", %ld tokens", r.ntokens);
  long over = 0;
  if (pack->softlimit != 0) {
    over = static_cast<long>(pack->in_use_resv) + pack->inuse_free - pack->softlimit;
    if (over > 0)
      std::snprintf(text + len, sizeof text - static_cast<size_t>(len), ", over softlimit by %ld",
                    over);
  }
  long in_use = static_cast<long>(pack->feature->in_use_resv) + pack->feature->inuse_free;
  if (server.verbosity >= 3) {
    if ((r.flags & catalogue::kFlagShared) != 0)
      logging::log_event(r.cid, pack, 1, "SLID-%d %d issued%s, %ld in use", s.share_count, s.lid,
                         text, in_use);
    else
      logging::log_event(r.cid, pack, 1, "LID %d issued%s, %ld in use", s.lid, text, in_use);
  }
  net::Packet_t pkt;
  net::make_reply(&pkt, net::kStOk, r.seq, net::kGetLicense, r.version);
  net::hex_put(pkt.b + net::kOffCid, slot, net::kLenCid);
  net::hex_put(pkt.b + net::kOffArg, 0, kLenValue);
  net::hex_put(pkt.b + kOffServers, pack->nservers, kLenValue);
  if (over > 0) net::le_put(pkt.b + kOffOver, static_cast<uint32_t>(over), 4);
  net::send_reply(&pkt);
}

}  // namespace

char pack_status(Pack* pack, const catalogue::Criterion* criteria) {
  if (pack->status != 0) return pack->status;
  char status;
  if (net::addr_equal(pack->master, server.my_addr)) {
    status = catalogue::criteria_match(criteria, *pack) ? net::kStOk : net::kStNone;
  } else {
    redundancy::report_servers(pack->master, pack, true);
    status = net::addr_is_null(pack->master) ? net::kStNoMaster : net::kStNotMaster;
  }
  pack->status = status;
  return status;
}

bool give_client_feature(long cid, Pack* pack, long slot, uint32_t flags, const char* user,
                         const char* host, const char* display, int32_t ntokens, time_t now) {
  Slot_t& s = pack->slots[slot];
  auto* g = static_cast<catalogue::Grant_t*>(std::calloc(1, sizeof(catalogue::Grant_t)));
  catalogue::User_t* u = nullptr;
  bool wants_user = (flags & catalogue::kFlagShared) != 0 && s.user == nullptr;
  if (wants_user) {
    u = static_cast<catalogue::User_t*>(std::calloc(1, sizeof(catalogue::User_t)));
    if (u == nullptr && server.verbosity >= 1)
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "give_client_feature calloc(User_t)");
  }
  if (g == nullptr || (wants_user && u == nullptr)) {
    std::free(g);
    std::free(u);
    return false;
  }

  g->pack = pack;
  g->slot = slot;
  g->since = now;
  catalogue::Grant_t** tail = &clients::client_table.rec[cid].grants;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = g;

  if (catalogue::slot_is_free(s)) catalogue::slot_use(pack, slot, ntokens);
  catalogue::clear_set_aside(&s);
  ++s.share_count;
  if (u != nullptr) {
    util::copy_cut(u->user, user, sizeof u->user - 1);
    util::copy_cut(u->host, host, sizeof u->host - 1);
    util::copy_cut(u->display, display, sizeof u->display - 1);
    s.user = u;
  }
  return true;
}

void getlicense(const GrantRequest& r) {
  if (r.flags == kWithdraw) {
    withdraw(r);
    return;
  }
  // A count below 1 would lower the in-use counters and let clients take
  // more tokens than a pack holds.
  if (r.ntokens < 1) {
    if (server.verbosity >= 2)
      logging::log_event(r.cid, nullptr, 1, "Invalid token count %ld", r.ntokens);
    reply_value(net::kStError, r, 0);
    return;
  }
  catalogue::Feature* f = catalogue::find_feature(r.feature);
  if (f == nullptr || f->packs == nullptr) {
    net::quick_reply(net::kStNone, r.seq, net::kGetLicense);
    return;
  }
  purge_dead_waiters(f);
  for (Pack* p = f->packs; p != nullptr; p = p->next) {
    purge_stale(p, r.now);
    p->status = 0;
    p->master = redundancy::find_master(p->servers, p->nservers);
  }

  Pack* chosen = nullptr;
  Found found;
  auto search = [&](auto pass) {
    for (Pack* p = f->packs; p != nullptr && chosen == nullptr; p = p->next) {
      if (pack_status(p, r.criteria) != net::kStOk) continue;
      found = pass(p);
      if (found.slot >= 1) chosen = p;
    }
  };
  search([&](Pack* p) { return held_pass(p, r); });
  if (chosen == nullptr && (r.flags & catalogue::kFlagShared) != 0)
    search([&](Pack* p) { return shared_pass(p, r); });
  if (chosen == nullptr) search([&](Pack* p) { return queued_pass(p, r); });
  bool excluded = false;
  if (chosen == nullptr) {
    search([&](Pack* p) {
      Found free;
      free.slot = find_slot(p, r.user, r.host, r.addr, static_cast<int32_t>(r.ntokens), &free.hold);
      excluded = free.slot == kExcluded;
      return free;
    });
  }

  Pack* last = chosen;
  if (last == nullptr) {
    for (last = f->packs; last->next != nullptr; last = last->next) {
    }
  }
  char status = pack_status(last, r.criteria);
  if (status != net::kStOk) {
    net::quick_reply(status, r.seq, net::kGetLicense);
    return;
  }
  if (chosen == nullptr) {
    refuse_by_mode(r, f, excluded);
    return;
  }

  if (!give_client_feature(r.cid, chosen, found.slot, r.flags, r.user, r.host, r.display,
                           static_cast<int32_t>(r.ntokens), r.now)) {
    Slot_t& s = chosen->slots[found.slot];
    if (catalogue::slot_is_free(s) && s.ntokens == 0) s.resv = nullptr;
    if (server.verbosity >= 1) logging::log_event(r.cid, chosen, 1, "Resource alloc failed");
    reply_value(net::kStError, r, 0);
    return;
  }
  clients::set_hold(r.cid, found.hold, r.now, false);
  report_grant(r, chosen, found.slot);
}

}  // namespace tlmd::alloc
