// The feature catalogue: features, the packs of tokens that serve them and
// the slots that grants occupy.
//
// For now a pack has its names and its master, and a grant names the pack it
// was taken from: enough for the log and for a client's ALIVE. Features,
// slots and the pack source come with the token allocator.
#pragma once

#include "net/addr.h"

namespace tlmd::catalogue {

struct Pack {
  char* name = nullptr;   // the feature name
  char* alias = nullptr;  // second name used by reservation entries, or nullptr
  net::Addr_t master{};   // the server that grants this pack; null = none known
};

// One token a client holds: a slot of one pack. A client's grants form a
// list, oldest first, owned by its client record.
struct Grant_t {
  Grant_t* next = nullptr;
  Pack* pack = nullptr;
  long slot = 0;
};

// Fills the catalogue from the pack source at start-up. Without a pack
// source the catalogue stays empty.
void load_packs();

}  // namespace tlmd::catalogue
