// The feature catalogue: features, the packs of tokens that serve them and
// the slots that grants occupy.
//
// For now only the pack's names exist, which the log shows beside a message;
// the rest of the catalogue comes with the token allocator.
#pragma once

namespace tlmd::catalogue {

struct Pack {
  char* name = nullptr;   // the feature name
  char* alias = nullptr;  // second name used by reservation entries, or nullptr
};

// Fills the catalogue from the pack source at start-up. Without a pack
// source the catalogue stays empty.
void load_packs();

}  // namespace tlmd::catalogue
