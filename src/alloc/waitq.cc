#include "alloc/waitq.h"

#include <cstdlib>
#include <cstring>

#include "alloc/ledger.h"
#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "util/bitset.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::alloc {

namespace {

// Tells the notice observers of a wait of w in feature's queue: its start,
// or its end (how, and after how many seconds; -1 = not known here).
void tell_wait(NoticeKind kind, const char* feature, const Waiter_t& w, QueueEnd how,
               int64_t wait_secs, const char* detail, time_t now) {
  if (!notices_observed()) return;
  Notice n{};
  n.kind = kind;
  n.cid = w.cid;
  n.who = &w.who;
  n.pid = w.pid;
  n.addr = w.addr;
  n.feature = feature;
  n.tokens = w.ntokens;
  n.queue_end = how;
  n.wait_secs = wait_secs;
  n.detail = detail;
  n.time = now;
  tell_notice(n);
}

// The first slot of the feature's packs that the waiter's request fits in;
// false when none has room for it.
bool serve_waiter(catalogue::Feature* f, const Waiter_t& w, time_t now) {
  for (catalogue::Pack* p = f->packs; p != nullptr; p = p->next) {
    int32_t hold = 0;
    long index = find_slot(p, w.who.user, w.who.host, w.addr, w.ntokens, &hold);
    if (index < 1) continue;
    ledger_set_aside(p, index, w, hold, now);
    return true;
  }
  return false;
}

bool is_stale(const catalogue::Slot_t& s, time_t now) {
  if (s.resv_cid != 0 && !clients::valid_client(s.resv_cid, s.resv_pid, s.resv_addr, s.resv_handle))
    return true;
  // The comparison is strict: a slot set aside at 1000 is kept through 1180 and is stale from
  // 1181.
  return s.resv_since != 0 && s.resv_since + kSetAsideSecs < now;
}

void clear_stale(catalogue::Pack* pack, long index, time_t now) {
  if (notices_observed()) {
    // The wait ended when the slot was set aside; this ends its claim: the
    // client is gone, or it never came for the slot.
    const catalogue::Slot_t& s = pack->slots[index];
    Waiter_t w{};
    w.cid = s.resv_cid;
    w.pid = s.resv_pid;
    w.addr = s.resv_addr;
    w.ntokens = s.ntokens;
    bool gone = s.resv_cid != 0 &&
                !clients::valid_client(s.resv_cid, s.resv_pid, s.resv_addr, s.resv_handle);
    if (clients::cid_in_table(s.resv_cid)) w.who = clients::client_table.rec[s.resv_cid].who;
    tell_wait(NoticeKind::kQueueEnd, pack->name, w, gone ? QueueEnd::kBuried : QueueEnd::kGaveUp,
              -1, "set-aside slot unused", now);
  }
  ledger_end_set_aside(pack, index, now);
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(-1, pack, 1, "stale reserved slot %d removed", static_cast<int>(index));
}

}  // namespace

int enqueue(catalogue::Feature* feature, long cid, int32_t pid, const net::Addr_t& addr,
            int32_t handle, const char* user, const char* host, const char* display,
            int32_t ntokens, time_t now) {
  if (feature == nullptr) return -1;
  int pos = 1;
  Waiter_t** tail = &feature->waitq;
  for (; *tail != nullptr; tail = &(*tail)->next, ++pos)
    if ((*tail)->cid == cid) return pos;

  auto* w = static_cast<Waiter_t*>(util::mem_calloc(1, sizeof(Waiter_t)));
  if (w == nullptr) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in wait q");
    return -1;
  }
  w->cid = static_cast<int32_t>(cid);
  w->pid = pid;
  w->addr = addr;
  w->ntokens = ntokens;
  w->handle = handle;
  util::set_identity(w->who, user, host, display);
  w->since = now;
  *tail = w;
  ++feature->queued;
  tell_wait(NoticeKind::kQueueEnter, feature->name, *w, QueueEnd::kGranted, -1, "", now);
  return pos;
}

int dequeue(const char* feature, long cid) {
  catalogue::Feature* f = catalogue::find_feature(feature);
  if (f == nullptr) return 0;
  int pos = 1;
  for (Waiter_t** link = &f->waitq; *link != nullptr; link = &(*link)->next, ++pos) {
    Waiter_t* w = *link;
    if (w->cid != cid) continue;
    *link = w->next;
    tell_wait(NoticeKind::kQueueEnd, f->name, *w, QueueEnd::kGaveUp, -1, "withdrawn", 0);
    util::mem_free(w);
    return pos;
  }
  return 0;
}

int queue_position(const catalogue::Feature* feature, long cid) {
  if (feature == nullptr) return -1;
  int pos = 1;
  for (const Waiter_t* w = feature->waitq; w != nullptr; w = w->next, ++pos)
    if (w->cid == cid) return pos;
  return -1;
}

void purge_dead_waiters(catalogue::Feature* feature) {
  if (feature == nullptr) return;
  int pos = 0;
  Waiter_t** link = &feature->waitq;
  while (*link != nullptr) {
    Waiter_t* w = *link;
    ++pos;
    if (clients::valid_client(w->cid, w->pid, w->addr, w->handle)) {
      link = &w->next;
      continue;
    }
    *link = w->next;
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(-1, feature->packs, 1, "dead queue entry %d (%s@%s %s) removed", pos,
                         w->who.user, w->who.host, w->who.display);
    tell_wait(NoticeKind::kQueueEnd, feature->name, *w, QueueEnd::kBuried, -1, "client gone", 0);
    util::mem_free(w);
  }
}

void purge_stale(catalogue::Pack* pack, time_t now) {
  if (pack == nullptr) return;
  // Only the set-aside slots can be stale.
  if (pack->slots != nullptr) {
    for (long i = util::bits_next(pack->set_aside_slots, 1); i >= 1 && i < pack->numslots;
         i = util::bits_next(pack->set_aside_slots, i + 1))
      if (is_stale(pack->slots[i], now)) clear_stale(pack, i, now);
  }
  serve_queue(pack->name, now);
}

void serve_queue(const char* feature, time_t now) {
  catalogue::Feature* f = catalogue::find_feature(feature);
  if (f == nullptr) return;
  for (Waiter_t** link = &f->waitq; *link != nullptr; link = &(*link)->next) {
    Waiter_t* w = *link;
    if (!serve_waiter(f, *w, now)) continue;
    *link = w->next;
    tell_wait(NoticeKind::kQueueEnd, f->name, *w, QueueEnd::kGranted,
              now >= w->since ? static_cast<int64_t>(now - w->since) : 0, "", now);
    util::mem_free(w);
    return;
  }
}

void free_waiters(catalogue::Feature* feature) {
  if (feature == nullptr) return;
  Waiter_t* w = feature->waitq;
  feature->waitq = nullptr;
  while (w != nullptr) {
    Waiter_t* next = w->next;
    tell_wait(NoticeKind::kQueueEnd, feature->name, *w, QueueEnd::kBuried, -1, "feature removed",
              0);
    util::mem_free(w);
    w = next;
  }
}

}  // namespace tlmd::alloc
