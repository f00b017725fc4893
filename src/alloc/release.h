// Token return and release: the RETURN request, and the calls that give
// tokens back through the ledger (alloc/ledger.h), which undoes one grant on
// a slot, frees the slot with its last grant, logs the return with how long
// the token was used and, except in a take-over, serves the queue.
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
// Gives back every token that client cid holds and empties its grants list
// (a burial).
void release_all(long cid, time_t now);
// Buries every client holding a grant on pack, then unlinks and frees it.
void remove_pack(catalogue::Pack* pack, time_t now);
// Gives up every grant on pack, whose master is now another server: an
// active session keeps its record, and its next ALIVE sends it to the
// master ('m'); a held record left without grants is buried.
void give_up_pack(catalogue::Pack* pack, time_t now);

}  // namespace tlmd::alloc
