#include "replica/replica.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "alloc/grant.h"
#include "alloc/release.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "net/protocol.h"
#include "redundancy/peers.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::replica {

ReplicaState replica_state;

namespace {

using redundancy::election;

constexpr size_t kRecordRoom = net::kEndReplRecords - net::kOffReplRecords;

MasterSide& out() { return replica_state.out; }
ShadowSide& in() { return replica_state.in; }
ReplicaCounts& counts() { return replica_state.counts; }

bool is_group_master() {
  return election.role == redundancy::kRoleMaster &&
         net::addr_equal(election.group_master, server.my_addr);
}

// Records are made while this server masters a group with other servers
// and has started its generation.
bool serving() { return out().gen != 0 && is_group_master() && redundancy::peer_table.count > 1; }

// ---------------------------------------------------------------------------
// Datagrams.

net::Packet_t message(MessageKind kind, uint64_t gen, uint64_t seq) {
  net::Packet_t pkt{};
  pkt.b[net::kOffVersion] = static_cast<unsigned char>(net::kVersions[0]);
  pkt.b[net::kOffCode] = static_cast<unsigned char>(net::kReplica);
  pkt.b[net::kOffReplKind] = kind;
  net::le_put64(pkt.b + net::kOffReplGen, gen);
  net::le_put64(pkt.b + net::kOffReplSeq, seq);
  return pkt;
}

void send_signed(net::Packet_t* pkt, const sockaddr_in& dest) {
  net::send_packet(server.server_socket, pkt, dest);
  ++counts().datagrams_out;
}

// The shadows records go to: the peers that are up, this server apart.
template <typename Fn>
void for_each_shadow(Fn fn) {
  for (const redundancy::Peer_t* p = redundancy::peer_table.head; p != nullptr; p = p->next) {
    if (p->status != net::kPeerUp || net::addr_equal(p->address, server.my_addr)) continue;
    fn(*p);
  }
}

Link& link_of(const redundancy::Peer_t& p) {
  for (Link& l : out().links)
    if (net::addr_equal(l.addr, p.address)) return l;
  Link l;
  l.addr = p.address;
  l.dest = p.send_addr;
  out().links.push_back(l);
  return out().links.back();
}

// ---------------------------------------------------------------------------
// The master's records.

// The record numbers from `first` on are lost (memory ran short): the ring
// is emptied, so that a shadow that lacks them gets a snapshot.
void lose_records() {
  out().ring.clear();
  ++out().last_seq;
}

void add_record(const RecordWriter& w) {
  MasterSide& o = out();
  Record& rec = o.ring.push();
  rec.seq = ++o.last_seq;
  rec.len = static_cast<uint16_t>(w.len);
  std::memcpy(rec.b, w.b, w.len);
  if (o.unsent_bytes == 0) o.unsent_since_ms = util::now_ms();
  o.unsent_bytes += w.len;
  ++counts().records;
}

// Whether the shadows have been told of session cid (a record or a
// snapshot); sets it.
bool known(long cid, bool set) {
  std::vector<unsigned char>& k = out().known;
  if (static_cast<size_t>(cid) >= k.size()) k.resize(static_cast<size_t>(cid) + 64, 0);
  bool was = k[static_cast<size_t>(cid)] != 0;
  k[static_cast<size_t>(cid)] = set ? 1 : 0;
  return was;
}

uint32_t pack_ref(const catalogue::Pack* pack);

// The record of cid's session as it is now: its state, or its end. The
// first record of a session tells its grants too: the movements of a
// session the shadows do not know yet make no records of their own. A
// session that ended before the shadows were told of it (a BYE soon after
// its INIT) makes no record at all, whatever it held meanwhile.
void write_session(long cid, time_t now) {
  RecordWriter w;
  if (!clients::cid_in_table(cid) || clients::client_table.rec[cid].state == clients::kFree) {
    if (!known(cid, false)) return;
    put_end(w, static_cast<int32_t>(cid));
    add_record(w);
    return;
  }
  bool told = known(cid, true);
  put_session(w, static_cast<int32_t>(cid), session_of(cid, now, false));
  add_record(w);
  if (told) return;
  for (const catalogue::Grant_t* g = clients::client_table.rec[cid].grants; g != nullptr;
       g = g->next) {
    const catalogue::Pack* p = g->pack;
    if (p == nullptr || !net::addr_equal(p->master, server.my_addr)) continue;
    CopyGrant cg;
    cg.slot = static_cast<int32_t>(g->slot);
    if (g->slot >= 1 && g->slot < p->numslots) {
      cg.tokens = p->slots[g->slot].ntokens;
      cg.shared = p->slots[g->slot].user != nullptr;
    }
    uint32_t ref = pack_ref(p);
    RecordWriter gw;
    put_grant_ref(gw, static_cast<int32_t>(cid), ref, cg);
    add_record(gw);
  }
}

// A session whose first record is still to be written.
bool untold(long cid) {
  const MasterSide& o = out();
  return cid > 0 && static_cast<size_t>(cid) < o.dirty.size() && o.dirty[cid] != 0 &&
         (static_cast<size_t>(cid) >= o.known.size() || o.known[cid] == 0);
}

// Writes cid's session record first when it changed since its last one.
void write_if_dirty(long cid, time_t now) {
  MasterSide& o = out();
  if (cid < 0 || static_cast<size_t>(cid) >= o.dirty.size() || o.dirty[cid] == 0) return;
  o.dirty[cid] = 0;
  write_session(cid, now);
}

// Writes the sessions that changed at or before changed_by (ms).
void write_dirty(int64_t changed_by, time_t now) {
  MasterSide& o = out();
  while (!o.dirty_list.empty() && o.dirty_list.front().ms <= changed_by) {
    MasterSide::Dirty d = o.dirty_list.front();
    o.dirty_list.pop_front();
    // An entry of an earlier session at the CID: the one there now has its
    // own, later entry.
    if (static_cast<size_t>(d.cid) < o.dirty.size() && o.dirty[d.cid] == d.ms)
      write_if_dirty(d.cid, now);
  }
}

void session_changed(long cid) {
  if (!serving() || cid <= 0) return;
  MasterSide& o = out();
  try {
    if (static_cast<size_t>(cid) >= o.dirty.size()) o.dirty.resize(cid + 64, 0);
    // A session that ends before it was told needs no record: the next one
    // at the CID waits its own kSessionWaitMs.
    if (!clients::cid_in_table(cid) || clients::client_table.rec[cid].state == clients::kFree) {
      if (static_cast<size_t>(cid) >= o.known.size() || o.known[cid] == 0) {
        o.dirty[cid] = 0;
        return;
      }
    }
    if (o.dirty[cid] != 0) return;
    int64_t ms = std::max<int64_t>(util::now_ms(), 1);
    o.dirty_list.push_back(MasterSide::Dirty{static_cast<int32_t>(cid), ms});
    o.dirty[cid] = ms;
  } catch (const std::bad_alloc&) {
    lose_records();
  }
}

// The number compact records give pack, told to the shadows (a record) the
// first time. A block freed and taken by another pack is told again. Past
// kMaxPackRefs numbers the shadows start again from a snapshot.
uint32_t pack_ref(const catalogue::Pack* pack) {
  MasterSide& o = out();
  auto found = o.ref_of_pack.find(pack);
  if (found != o.ref_of_pack.end()) {
    const PackKey& k = o.pack_refs[found->second];
    if (k.number == pack->number && k.subnumber == pack->subnumber && k.feature == pack->name)
      return found->second;
  }
  if (o.pack_refs.size() >= kMaxPackRefs) {
    o.pack_refs.clear();
    o.ref_of_pack.clear();
    lose_records();
  }
  uint32_t ref = static_cast<uint32_t>(o.pack_refs.size());
  o.pack_refs.push_back(PackKey{pack->name, pack->number, pack->subnumber});
  o.ref_of_pack[pack] = ref;
  RecordWriter w;
  put_pack(w, ref, o.pack_refs.back());
  add_record(w);
  return ref;
}

bool is_grant(alloc::MoveKind kind) {
  return kind == alloc::MoveKind::kGrant || kind == alloc::MoveKind::kSharedGrant ||
         kind == alloc::MoveKind::kReclaim;
}

bool is_ungrant(alloc::MoveKind kind) {
  switch (kind) {
    case alloc::MoveKind::kReturn:
    case alloc::MoveKind::kTakeOver:
    case alloc::MoveKind::kHoldExpiry:
    case alloc::MoveKind::kBury:
    case alloc::MoveKind::kRemove:
      return true;
    default:
      return false;
  }
}

// The ledger's observer: a grant or a grant gone back, on a pack this
// server masters, becomes a record (set-asides are not grants: a queued
// client asks the new master again).
void movement(const alloc::Movement& m) {
  if (!serving() || m.pack == nullptr || !net::addr_equal(m.pack->master, server.my_addr)) return;
  bool grant = is_grant(m.kind);
  if (!grant && !is_ungrant(m.kind)) return;
  CopyGrant g;
  g.slot = static_cast<int32_t>(m.slot);
  if (grant && m.slot >= 1 && m.slot < m.pack->numslots) {
    g.tokens = m.pack->slots[m.slot].ntokens;
    g.shared = m.pack->slots[m.slot].user != nullptr;
  }
  try {
    // A session not told yet is told whole with its first record. A shared
    // slot it opens is told at once: others may join it before then.
    if (untold(m.cid)) {
      if (m.kind == alloc::MoveKind::kSharedGrant) write_if_dirty(m.cid, m.time);
      return;
    }
    write_if_dirty(m.cid, m.time);
    uint32_t ref = pack_ref(m.pack);
    RecordWriter w;
    if (grant)
      put_grant_ref(w, m.cid, ref, g);
    else
      put_ungrant_ref(w, m.cid, ref, g.slot);
    add_record(w);
  } catch (const std::bad_alloc&) {
    lose_records();
  }
}

// Sends records first..last (those the ring holds) to dests, as many to a
// datagram as fit, in at most max_datagrams datagrams. False when the ring
// no longer holds first.
template <typename Dests>
bool send_records(uint64_t first, uint64_t last, size_t max_datagrams, Dests dests) {
  MasterSide& o = out();
  if (first > last) return true;
  if (o.ring.empty() || first < o.ring.front().seq) return false;
  size_t at = static_cast<size_t>(first - o.ring.front().seq);
  for (size_t sent = 0; sent < max_datagrams && at < o.ring.size() && o.ring[at].seq <= last;
       ++sent) {
    net::Packet_t pkt = message(kMsgRecords, o.gen, o.ring[at].seq);
    size_t used = 0;
    int count = 0;
    while (at < o.ring.size() && o.ring[at].seq <= last && used + o.ring[at].len <= kRecordRoom) {
      std::memcpy(pkt.b + net::kOffReplRecords + used, o.ring[at].b, o.ring[at].len);
      used += o.ring[at].len;
      ++count;
      ++at;
    }
    net::le_put(pkt.b + net::kOffReplCount, static_cast<uint32_t>(count), 2);
    redundancy::sign_peer_message(&pkt);
    dests(pkt);
  }
  return true;
}

// A snapshot of the books now, after record last_seq.
std::shared_ptr<const Snapshot> build_snapshot(time_t now) {
  MasterSide& o = out();
  auto snap = std::make_shared<Snapshot>();
  snap->gen = o.gen;
  snap->at = o.last_seq;
  Copy books = copy_of_books(now);
  // Every session in it is known to the shadows from now on: its end is
  // told.
  for (const auto& entry : books.sessions) known(entry.first, true);
  snap->parts = snapshot_parts(books, snap->gen, snap->at, &o.pack_refs);
  ++counts().snapshots;
  return snap;
}

// The snapshot to send: the latest, while the ring still holds every record
// made after it, else a new one.
std::shared_ptr<const Snapshot> current_snapshot(time_t now) {
  MasterSide& o = out();
  const auto& s = o.snapshot;
  bool fresh = s != nullptr && s->gen == o.gen &&
               (s->at == o.last_seq || (!o.ring.empty() && s->at + 1 >= o.ring.front().seq));
  if (!fresh) o.snapshot = build_snapshot(now);
  return o.snapshot;
}

void send_parts(Link& l, size_t first) {
  const Snapshot& s = *l.snapshot;
  for (size_t i = first; i < s.parts.size() && i < first + kBurst; ++i) {
    net::Packet_t pkt = s.parts[i];
    redundancy::sign_peer_message(&pkt);
    send_signed(&pkt, l.dest);
  }
}

// A shadow's ask: the records it lacks while the ring holds them, else the
// parts of a snapshot from the first it lacks.
void answer_ask(const redundancy::Peer_t& p, uint64_t gen, uint64_t applied, uint64_t at,
                size_t part, time_t now) {
  MasterSide& o = out();
  if (!serving()) return;
  Link& l = link_of(p);
  int64_t now_ms = util::now_ms();
  if (l.last_answer_ms != 0 && now_ms - l.last_answer_ms < kAnswerEveryMs) return;
  l.last_answer_ms = now_ms;
  if (gen == o.gen && gen != 0 && applied <= o.last_seq) {
    bool held = send_records(applied + 1, o.sent, kBurst, [&](net::Packet_t& pkt) {
      counts().resent += net::le_get(pkt.b + net::kOffReplCount, 2);
      send_signed(&pkt, l.dest);
    });
    if (held) return;
  }
  bool same = l.snapshot != nullptr && l.snapshot->gen == o.gen && l.snapshot->at == at && at != 0;
  if (!same) {
    l.snapshot = current_snapshot(now);
    part = 0;
  }
  send_parts(l, part);
}

// Hands the master role to an up peer of a higher address that has applied
// every record made, and whose PINGs say its copy is complete: from now on
// this server's PINGs say 'C' too, and the election, run at once, moves the
// role. No record is made after the last one that peer applied.
// A server of a higher address that is up with a complete copy of this
// generation: the role goes to it once it has acknowledged every record.
bool yield_candidate(const Link& l) {
  const MasterSide& o = out();
  const redundancy::Peer_t* p = redundancy::find_peer(l.addr);
  return p != nullptr && p->status == net::kPeerUp &&
         net::addr_greater(p->address, server.my_addr) &&
         p->ledger == redundancy::kLedgerComplete && p->ledger_gen == o.gen && l.acked_gen == o.gen;
}

void maybe_yield(time_t now) {
  MasterSide& o = out();
  if (!serving() || o.yielding || o.sent != o.last_seq || !o.dirty_list.empty()) return;
  for (const Link& l : o.links) {
    if (!yield_candidate(l) || l.acked != o.last_seq) continue;
    const redundancy::Peer_t* p = redundancy::find_peer(l.addr);
    o.yielding = true;
    char a[16];
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(0, nullptr, 1, "Handing the master role to %s: its copy is complete",
                         net::addr_text(p->address, a));
    for (const redundancy::Peer_t* q = redundancy::peer_table.head; q != nullptr; q = q->next)
      redundancy::send_ping(*q);
    replica_state.announced = redundancy::kLedgerComplete;
    redundancy::check_servers(now, true);
    return;
  }
}

void take_ack(const redundancy::Peer_t& p, uint64_t gen, uint64_t applied, time_t now) {
  if (!serving()) return;
  Link& l = link_of(p);
  l.acked_gen = gen;
  if (gen != out().gen || applied > out().last_seq) return;
  l.acked = std::max(l.acked, applied);
  maybe_yield(now);
}

// Sends a PING to every peer when this server's ledger letter has changed
// since the last PINGs, so that the election sees it now rather than at
// the next PING cycle.
void announce() {
  char letter = ledger_state().letter;
  if (letter == replica_state.announced) return;
  bool first = replica_state.announced == 0;
  replica_state.announced = letter;
  if (first) return;
  for (const redundancy::Peer_t* p = redundancy::peer_table.head; p != nullptr; p = p->next)
    redundancy::send_ping(*p);
}

// ---------------------------------------------------------------------------
// The shadow's copy.

// Follows the group master: a new one means a copy to start again from its
// snapshot.
void follow() {
  ShadowSide& s = in();
  const net::Addr_t& m = election.group_master;
  if (net::addr_is_null(m) || net::addr_equal(m, server.my_addr) || net::addr_equal(m, s.master))
    return;
  net::Addr_t old = s.master;
  s = ShadowSide{};
  s.master = m;
  char a[16], b[16];
  if (logging::logs(logging::Level::kSessions))
    logging::log_event(0, nullptr, 1, "Following the books of %s (was %s)", net::addr_text(m, a),
                       net::addr_is_null(old) ? "none" : net::addr_text(old, b));
}

const redundancy::Peer_t* master_peer() {
  const ShadowSide& s = in();
  return net::addr_is_null(s.master) ? nullptr : redundancy::find_peer(s.master);
}

void ask(bool now_or_never) {
  ShadowSide& s = in();
  const redundancy::Peer_t* m = master_peer();
  if (m == nullptr) return;
  int64_t now_ms = util::now_ms();
  if (s.last_ask_ms != 0 && now_ms - s.last_ask_ms < (now_or_never ? kAskEveryMs / 4 : kAskEveryMs))
    return;
  s.last_ask_ms = now_ms;
  net::Packet_t pkt = message(kMsgAsk, s.copy.valid ? s.copy.gen : 0, s.copy.applied);
  net::le_put64(pkt.b + net::kOffReplAt, s.snapshot.at);
  net::le_put(pkt.b + net::kOffReplPart, static_cast<uint32_t>(first_missing(s.snapshot)), 4);
  redundancy::sign_peer_message(&pkt);
  send_signed(&pkt, m->send_addr);
  ++counts().asks;
}

void acknowledge() {
  ShadowSide& s = in();
  const redundancy::Peer_t* m = master_peer();
  if (m == nullptr || !s.copy.valid) return;
  s.last_ack_ms = util::now_ms();
  s.last_acked = s.copy.applied;
  net::Packet_t pkt = message(kMsgAck, s.copy.gen, s.copy.applied);
  redundancy::sign_peer_message(&pkt);
  send_signed(&pkt, m->send_addr);
}

bool from_master(const redundancy::Peer_t& p) {
  follow();
  return !net::addr_is_null(in().master) && net::addr_equal(p.address, in().master) &&
         !is_group_master();
}

int record_count(const net::Packet_t& pkt) {
  return static_cast<int>(net::le_get(pkt.b + net::kOffReplCount, 2));
}

// Applies the datagrams kept past a gap that the copy has now reached.
void take_early(uint64_t gen) {
  ShadowSide& s = in();
  while (!s.early.empty() && s.copy.valid) {
    auto it = s.early.begin();
    if (it->first > s.copy.applied + 1) break;
    net::Packet_t pkt = it->second;
    s.early.erase(it);
    take_records(s.copy, gen, net::le_get64(pkt.b + net::kOffReplSeq), record_count(pkt),
                 pkt.b + net::kOffReplRecords, kRecordRoom);
  }
}

void take_records(const redundancy::Peer_t& p, const net::Packet_t& pkt, uint64_t gen,
                  uint64_t first, int count) {
  ShadowSide& s = in();
  if (!from_master(p)) {
    ++counts().dropped;
    return;
  }
  s.master_gen = gen;
  uint64_t before = s.copy.applied;
  Taken taken = take_records(s.copy, gen, first, count, pkt.b + net::kOffReplRecords, kRecordRoom);
  if (taken == Taken::kGap && count > 0) {
    s.seen = std::max(s.seen, first + static_cast<uint64_t>(count) - 1);
    if (s.early.size() < kEarlyMax) s.early.emplace(first, pkt);
  }
  if (taken == Taken::kBad) ++counts().dropped;
  if (taken != Taken::kApplied) {
    if (taken != Taken::kGap) s.early.clear();
    ask(true);
    return;
  }
  take_early(gen);
  counts().applied += s.copy.applied - before;
  s.seen = std::max(s.seen, s.copy.applied);
  if (s.seen > s.copy.applied) ask(true);
  if (s.copy.applied - s.last_acked >= 256) acknowledge();
}

void take_part(const redundancy::Peer_t& p, const net::Packet_t& pkt, uint64_t gen, uint64_t at,
               int count) {
  ShadowSide& s = in();
  if (!from_master(p) || gen == 0) {
    ++counts().dropped;
    return;
  }
  uint32_t part = net::le_get(pkt.b + net::kOffReplPart, 4);
  uint32_t parts = net::le_get(pkt.b + net::kOffReplParts, 4);
  if (parts > static_cast<uint32_t>(kMaxParts) || part >= parts) {
    ++counts().dropped;
    return;
  }
  // A copy that already stands at or after this snapshot needs none of it.
  if (s.copy.valid && s.copy.gen == gen && s.copy.applied >= at) return;
  if (!take_part(s.snapshot, gen, at, static_cast<int>(part), static_cast<int>(parts), count,
                 pkt.b + net::kOffReplRecords, kRecordRoom))
    return;
  Copy fresh;
  bool built = build_copy(s.snapshot, &fresh);
  s.snapshot = Assembly{};
  if (!built) {
    ++counts().dropped;
    return;
  }
  s.copy = std::move(fresh);
  s.seen = s.copy.applied;
  s.master_gen = gen;
  s.behind_since_ms = 0;
  // What came past the snapshot's number is applied now; the rest goes.
  for (auto it = s.early.begin(); it != s.early.end();) {
    uint64_t last = it->first + static_cast<uint64_t>(record_count(it->second)) - 1;
    it = last <= s.copy.applied || net::le_get64(it->second.b + net::kOffReplGen) != gen
             ? s.early.erase(it)
             : std::next(it);
  }
  take_early(gen);
  s.seen = std::max(s.seen, s.copy.applied);
  // Holding the group's books, this server has no start-up period to wait
  // out: were it to take over, it would take them over whole.
  redundancy::end_init_period(util::now_seconds());
  if (logging::logs(logging::Level::kSessions))
    logging::log_event(0, nullptr, 1, "Copy of the books taken: generation %llu, record %llu",
                       static_cast<unsigned long long>(s.copy.gen),
                       static_cast<unsigned long long>(s.copy.applied));
  acknowledge();
}

// Whether the copy is complete: built from the master's snapshot, of the
// generation it serves, and lacking no record number it has seen.
bool copy_complete() {
  const ShadowSide& s = in();
  return s.copy.valid && s.copy.gen == s.master_gen && s.seen <= s.copy.applied;
}

// Gives up the tokens of every pack that has no master now.
void give_up_masterless(time_t now) {
  for (catalogue::Feature* f = catalogue::state.features; f != nullptr; f = f->next) {
    for (catalogue::Pack* p = f->packs; p != nullptr; p = p->next) {
      if (!net::addr_is_null(p->master) || p->in_use_resv + p->inuse_free == 0) continue;
      if (logging::logs(logging::Level::kEvents))
        logging::log_event(0, p, 1, "Giving up the tokens: no quorum, the group carries them on");
      alloc::give_up_pack(p, now);
    }
  }
}

// ---------------------------------------------------------------------------
// The take-over.

// Enters the copy into the books: every session at its CID, every grant on
// a pack this server masters now. Grants that shared a slot at the old
// master share one here.
void install_copy(time_t now) {
  const Copy& copy = in().copy;
  long sessions = 0, grants = 0, skipped = 0;
  time_t wall_now = util::wall_of(now);
  std::map<std::pair<const catalogue::Pack*, int32_t>, long> slots;
  for (const auto& [cid, cs] : copy.sessions) {
    clients::SessionCopy s = cs.s;
    s.hold_until = cs.hold_left > 0 ? now + cs.hold_left : 0;
    if (s.state == clients::kActive && s.hold_secs > 0) s.hold_until = now + s.hold_secs;
    s.started_time = static_cast<time_t>(cs.started_wall) - (wall_now - now);
    // A session of this server's own at the same CID holds nothing (a
    // shadow grants nothing): it ends, and its client registers again.
    if (clients::cid_in_table(cid) && clients::client_table.rec[cid].state != clients::kFree &&
        clients::client_table.rec[cid].grants == nullptr) {
      if (logging::logs(logging::Level::kSessions))
        logging::log_event(cid, nullptr, 1, "Session ended: the books taken over hold its CID");
      clients::bury_client(cid, now);
    }
    if (!clients::install_session(cid, s, now)) {
      ++skipped;
      if (logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "Session %d not taken over: its CID is in use", cid);
      continue;
    }
    ++sessions;
    for (const CopyGrant& g : cs.grants) {
      catalogue::Pack* p = catalogue::pack_by_number(g.feature.c_str(), g.number, g.subnumber);
      if (p == nullptr || !net::addr_equal(p->master, server.my_addr)) {
        ++skipped;
        continue;
      }
      long& slot = slots[{p, g.slot}];
      if (alloc::install_grant(cid, p, g.tokens, g.shared, &slot, now)) {
        ++grants;
      } else {
        ++skipped;
        if (logging::logs(logging::Level::kErrors))
          logging::log_event(cid, p, 1, "Grant of %d tokens not taken over: no room", g.tokens);
      }
    }
  }
  counts().taken_over += static_cast<uint64_t>(sessions);
  char a[16];
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(0, nullptr, 1,
                       "Took over the books of %s: %ld sessions, %ld grants, %ld left out",
                       net::addr_text(in().master, a), sessions, grants, skipped);
}

}  // namespace

std::vector<net::Packet_t> snapshot_parts(const Copy& books, uint64_t gen, uint64_t at,
                                          const std::vector<PackKey>* packs) {
  std::vector<net::Packet_t> parts;
  net::Packet_t pkt{};
  size_t used = 0;
  int count = 0;
  auto open_part = [&] {
    pkt = message(kMsgPart, gen, at);
    used = 0;
    count = 0;
  };
  auto close_part = [&] {
    net::le_put(pkt.b + net::kOffReplCount, static_cast<uint32_t>(count), 2);
    parts.push_back(pkt);
  };
  auto add = [&](const RecordWriter& w) {
    if (used + w.len > kRecordRoom) {
      close_part();
      open_part();
    }
    std::memcpy(pkt.b + net::kOffReplRecords + used, w.b, w.len);
    used += w.len;
    ++count;
  };
  open_part();
  RecordWriter reset;
  put_reset(reset);
  add(reset);
  for (size_t i = 0; packs != nullptr && i < packs->size(); ++i) {
    RecordWriter w;
    put_pack(w, static_cast<uint32_t>(i), (*packs)[i]);
    add(w);
  }
  for (const auto& [cid, cs] : books.sessions) {
    RecordWriter w;
    put_session(w, cid, cs);
    add(w);
    for (const CopyGrant& g : cs.grants) {
      RecordWriter gw;
      put_grant(gw, cid, g);
      add(gw);
    }
  }
  close_part();
  for (size_t i = 0; i < parts.size(); ++i) {
    net::le_put(parts[i].b + net::kOffReplPart, static_cast<uint32_t>(i), 4);
    net::le_put(parts[i].b + net::kOffReplParts, static_cast<uint32_t>(parts.size()), 4);
  }
  return parts;
}

void init_replica() {
  alloc::add_ledger_observer(movement);
  clients::client_hooks.session_changed = session_changed;
  redundancy::election_hooks.ledger_state = ledger_state;
  redundancy::election_hooks.take_over = take_over;
}

void reset_replica() { replica_state = ReplicaState{}; }

redundancy::LedgerState ledger_state() {
  if (out().gen != 0 && is_group_master())
    return {out().yielding ? redundancy::kLedgerComplete : redundancy::kLedgerMaster, out().gen,
            out().last_seq};
  const ShadowSide& s = in();
  uint64_t gen = s.copy.valid ? s.copy.gen : 0;
  // A server that has followed no master has nothing to catch up; one that
  // was master and is no more has given its books up.
  if (net::addr_is_null(s.master))
    return {
        out().gen != 0 || s.gave_up ? redundancy::kLedgerIncomplete : redundancy::kLedgerComplete,
        gen, s.copy.applied};
  return {copy_complete() ? redundancy::kLedgerComplete : redundancy::kLedgerIncomplete, gen,
          s.copy.applied};
}

bool take_over(time_t now) {
  ShadowSide& s = in();
  uint64_t top = std::max(s.copy.gen, out().gen);
  for (const redundancy::Peer_t* p = redundancy::peer_table.head; p != nullptr; p = p->next)
    top = std::max(top, p->ledger_gen);
  bool whole = copy_complete() && s.copy.gen != 0 && !net::addr_is_null(s.master);
  if (whole) install_copy(now);
  out() = MasterSide{};
  out().gen = top + 1;
  in() = ShadowSide{};
  // The election pings every peer right after this: the new letter goes
  // with those PINGs.
  replica_state.announced = redundancy::kLedgerMaster;
  if (logging::logs(logging::Level::kEvents))
    logging::log_event(0, nullptr, 1, "Master of ledger generation %llu%s",
                       static_cast<unsigned long long>(out().gen),
                       whole ? "" : ": clients reclaim their tokens in the initialization period");
  return whole;
}

void receive(const net::Packet_t& pkt, const net::Request& r) {
  const redundancy::Peer_t* p = redundancy::peer_message_sender(r);
  if (p == nullptr) return;
  uint64_t gen = net::le_get64(pkt.b + net::kOffReplGen);
  uint64_t seq = net::le_get64(pkt.b + net::kOffReplSeq);
  int count = static_cast<int>(net::le_get(pkt.b + net::kOffReplCount, 2));
  switch (pkt.b[net::kOffReplKind]) {
    case kMsgRecords:
      take_records(*p, pkt, gen, seq, count);
      break;
    case kMsgPart:
      take_part(*p, pkt, gen, seq, count);
      break;
    case kMsgAck:
      take_ack(*p, gen, seq, r.now);
      break;
    case kMsgAsk:
      answer_ask(*p, gen, seq, net::le_get64(pkt.b + net::kOffReplAt),
                 net::le_get(pkt.b + net::kOffReplPart, 4), r.now);
      break;
    default:
      ++counts().dropped;
      break;
  }
}

void flush(bool idle) {
  MasterSide& o = out();
  if (!serving()) {
    if (!o.dirty_list.empty()) {
      for (const MasterSide::Dirty& d : o.dirty_list) o.dirty[d.cid] = 0;
      o.dirty_list.clear();
    }
    // A master that is no more gave its books up with the role. One that
    // lost its quorum gives up the tokens of the packs left with no master
    // too, when a shadow followed its books: if a majority is up elsewhere,
    // it carries them on, and this server's stale list would count them a
    // second time when the group joins again (if none is, the clients
    // claim them back from whichever server the group elects).
    if (o.gen != 0 && !is_group_master()) {
      bool followed = false;
      for (const Link& l : o.links) followed = followed || l.acked_gen == o.gen;
      if (followed) give_up_masterless(util::now_seconds());
      o = MasterSide{};
      in() = ShadowSide{};
      in().gave_up = true;
    }
    announce();
    return;
  }
  announce();
  // A changed session is written kSessionWaitMs after the change, so that a
  // session that begins and ends in between costs nothing.
  int64_t now_ms = util::now_ms();
  // While a higher server with a complete copy waits for the role, all
  // leaves whenever the loop goes idle, so that its acknowledgement can
  // reach the last record even while clients keep coming.
  bool eager = false;
  if (idle && !o.yielding)
    for (const Link& l : o.links) eager = eager || yield_candidate(l);
  if (!o.dirty_list.empty() && (eager || now_ms - o.dirty_list.front().ms >= kSessionWaitMs)) {
    try {
      write_dirty(eager ? INT64_MAX : now_ms - kSessionWaitMs, util::now_seconds());
    } catch (const std::bad_alloc&) {
      lose_records();
    }
  }
  bool records_due = o.unsent_bytes >= kRecordRoom || (o.unsent_bytes > 0 && eager) ||
                     (o.unsent_bytes > 0 && now_ms - o.unsent_since_ms >= kFlushMs);
  if (!records_due) return;
  if (o.sent >= o.last_seq) return;
  o.unsent_bytes = 0;
  // Numbers lost with the ring (memory ran short) are not sent: the shadows
  // see the gap and ask, and get a snapshot.
  uint64_t first = o.sent + 1;
  if (!o.ring.empty() && first < o.ring.front().seq) first = o.ring.front().seq;
  // The records leave ahead of the replies waiting in the send queue: a
  // client answered with them is answered after they left.
  try {
    o.batch.clear();
    o.batch_to.clear();
    o.batch_dests.clear();
    send_records(first, o.last_seq, SIZE_MAX, [&](net::Packet_t& pkt) { o.batch.push_back(pkt); });
    for (const net::Packet_t& pkt : o.batch) {
      for_each_shadow([&](const redundancy::Peer_t& p) {
        o.batch_to.push_back(&pkt);
        o.batch_dests.push_back(p.send_addr);
      });
    }
    net::send_ahead(server.server_socket, o.batch_to.data(), o.batch_dests.data(),
                    static_cast<int>(o.batch_to.size()));
    counts().datagrams_out += o.batch_to.size();
  } catch (const std::bad_alloc&) {
    // Not sent: the shadows see the numbers missing and ask for them.
  }
  o.sent = o.last_seq;
}

void tick() {
  announce();
  if (is_group_master()) {
    maybe_yield(util::now_seconds());
    return;
  }
  follow();
  ShadowSide& s = in();
  const redundancy::Peer_t* m = master_peer();
  if (m == nullptr || m->status != net::kPeerUp) return;
  int64_t now_ms = util::now_ms();
  if (m->ledger == redundancy::kLedgerMaster) {
    s.master_gen = m->ledger_gen;
    bool behind = m->ledger_gen == s.copy.gen && m->ledger_seq > s.copy.applied;
    if (!behind)
      s.behind_since_ms = 0;
    else if (s.behind_since_ms == 0)
      s.behind_since_ms = now_ms;
  }
  bool lagging = s.behind_since_ms != 0 && now_ms - s.behind_since_ms >= kBehindMs;
  if (s.master_gen != 0 && (!copy_complete() || lagging)) ask(false);
  if (s.copy.valid && s.copy.applied != s.last_acked && now_ms - s.last_ack_ms >= kAckEveryMs)
    acknowledge();
}

long tick_wanted_ms() {
  if (is_group_master()) {
    const MasterSide& o = out();
    int64_t now_ms = util::now_ms(), left = -1;
    if (!o.dirty_list.empty()) left = kSessionWaitMs - (now_ms - o.dirty_list.front().ms);
    if (o.unsent_bytes > 0) {
      int64_t records_left = kFlushMs - (now_ms - o.unsent_since_ms);
      if (left < 0 || records_left < left) left = records_left;
    }
    if (o.dirty_list.empty() && o.unsent_bytes == 0) return -1;
    return left > 0 ? static_cast<long>(left) : 0;
  }
  if (net::addr_is_null(in().master)) return -1;
  const ShadowSide& s = in();
  if (!copy_complete() || s.behind_since_ms != 0 || s.copy.applied != s.last_acked)
    return kAskEveryMs / 2;
  return -1;
}

std::string dump_text(time_t now) {
  std::string text;
  char line[200];
  if (is_group_master()) {
    std::snprintf(line, sizeof line, "master: generation %llu, record %llu\n",
                  static_cast<unsigned long long>(out().gen),
                  static_cast<unsigned long long>(out().last_seq));
    text += line;
    for (const Link& l : out().links) {
      char a[16];
      std::snprintf(line, sizeof line, "shadow %s: applied %llu of generation %llu\n",
                    net::addr_text(l.addr, a), static_cast<unsigned long long>(l.acked),
                    static_cast<unsigned long long>(l.acked_gen));
      text += line;
    }
    return text + copy_text(copy_of_books(now));
  }
  const ShadowSide& s = in();
  char a[16];
  std::snprintf(line, sizeof line, "shadow of %s: generation %llu, record %llu, %s\n",
                net::addr_is_null(s.master) ? "none" : net::addr_text(s.master, a),
                static_cast<unsigned long long>(s.copy.gen),
                static_cast<unsigned long long>(s.copy.applied),
                copy_complete() ? "complete" : "incomplete");
  return text + line + copy_text(s.copy);
}

}  // namespace tlmd::replica
