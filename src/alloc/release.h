// Token return and release: a RETURN request, the take-over of a held token
// and the burial of a client all end in release_slot, which undoes one grant
// on a slot, frees the slot with its last grant, logs the return with how
// long the token was used and, except in the take-over, serves the queue.
#pragma once

#include <ctime>

#include "net/request.h"

namespace tlmd::catalogue {
struct Pack;
}

namespace tlmd::alloc {

// The RETURN request: gives back the client's oldest grant of the feature
// and answers 'K', or 't' when it holds none.
void return_license(const net::Request& r);
// Releases the client's first grant on pack; returns its slot index, or -1
// when it has none.
long release_grant(long cid, catalogue::Pack* pack, time_t now, bool serve);
// Gives back every token that client cid holds and empties its grants list.
void release_all(long cid, time_t now);
// Undoes one grant on a slot granted at `granted`.
void release_slot(catalogue::Pack* pack, long slot, long cid, time_t granted, time_t now,
                  bool serve);
// Buries every client holding a grant on pack, then unlinks and frees it.
void remove_pack(catalogue::Pack* pack, time_t now);

}  // namespace tlmd::alloc
