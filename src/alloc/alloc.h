// The token allocator's place among the layers: what it sets up for the
// layers below it when it comes up.
//
// Burial (clients), a reload of the reservation file (policy) and the
// catalogue's new packs and freed features each need the allocator; they
// reach it through the hooks init_alloc sets. The wait queues it keeps hang
// off the catalogue's features, and go when the catalogue frees them.
#pragma once

namespace tlmd::alloc {

// Sets the hooks of the client table, the reservation file and the
// catalogue that lead here.
void init_alloc();

}  // namespace tlmd::alloc
