// The wait queue of each feature: clients that asked in queueing mode and
// found no token.
//
// The server never sends anything by itself. When tokens become free it sets
// a slot aside for the first waiter whose request fits, removes it from the
// queue, and keeps the slot until the client asks again (the queued pass of
// the grant). The queue is served only at the start of a GETLICENSE for the
// feature and when a slot of the feature becomes free.
#pragma once

#include <cstdint>
#include <ctime>

#include "net/addr.h"
#include "util/identity.h"

namespace tlmd::catalogue {
struct Feature;
struct Pack;
}  // namespace tlmd::catalogue

namespace tlmd::alloc {

// Seconds a set-aside slot waits for its client.
inline constexpr time_t kSetAsideSecs = 180;

struct Waiter_t {
  int32_t cid;
  int32_t pid;
  net::Addr_t addr;
  int32_t ntokens;
  int32_t handle;
  util::Identity who;
  time_t since;
  Waiter_t* next;
};

// Queues the client at the end, unless it is queued already; returns its
// position (1 = first), or -1 when the entry cannot be made.
int enqueue(catalogue::Feature* feature, long cid, int32_t pid, const net::Addr_t& addr,
            int32_t handle, const char* user, const char* host, const char* display,
            int32_t ntokens, time_t now);
// Removes the client's entry; returns the position it had, or 0 when it had
// none or the feature is unknown.
int dequeue(const char* feature, long cid);
// The client's position, or -1 when it is not queued.
int queue_position(const catalogue::Feature* feature, long cid);
// Removes the entries whose client record no longer has their pid, address
// and handle. nullptr: nothing.
void purge_dead_waiters(catalogue::Feature* feature);
// Frees the pack's set-aside slots whose client has gone or that are older
// than kSetAsideSecs, then serves the queue of the pack's feature.
void purge_stale(catalogue::Pack* pack, time_t now);
// Sets a slot aside for the first waiter that fits in some pack; at most
// one per call.
void serve_queue(const char* feature, time_t now);
// Frees every entry of the feature's queue (before the catalogue frees the
// feature).
void free_waiters(catalogue::Feature* feature);

}  // namespace tlmd::alloc
