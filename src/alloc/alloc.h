// The token allocator's place among the layers: what it sets up for the
// layers below it when it comes up, and the state it owns.
//
// Burial (clients), a reload of the reservation file (policy) and the
// catalogue's new packs and freed features each need the allocator; they
// reach it through the hooks init_alloc sets.
#pragma once

namespace tlmd::alloc {

// Sets the hooks of the client table, the reservation file and the
// catalogue that lead here.
void init_alloc();
// Frees every wait queue: before the catalogue is reset.
void reset_alloc();

}  // namespace tlmd::alloc
