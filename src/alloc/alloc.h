// The token allocator's place among the layers: what it sets up for the
// layers below it when it comes up.
//
// Burial (clients), a reload of the reservation file (policy) and the
// catalogue's new packs and freed features each need the allocator; they
// reach it through the hooks init_alloc sets. The wait queues it keeps hang
// off the catalogue's features, and go when the catalogue frees them.
#pragma once

#include <ctime>

#include "catalogue/packfile.h"

namespace tlmd::alloc {

// Reads the pack file (the PackFile setting) again and applies it to the
// catalogue (catalogue::reread_pack_file); when it did, elects the masters
// of the packs, shares the reservations out over the packs as they are now,
// charges the tokens in use to them, and serves the wait queues, which a
// raised count may now satisfy.
catalogue::RereadResult reread_packs(time_t now);

// Sets the hooks of the client table, the reservation file and the
// catalogue that lead here.
void init_alloc();

}  // namespace tlmd::alloc
