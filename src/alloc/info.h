// The information queries: ULIST lists, one client per request, who holds
// tokens of a feature; FEATUREINFO describes a feature as a whole and
// PACKINFO one pack, both with what the asking client could get and what is
// reserved for it. They change nothing but a feature's summary fields.
#pragma once

#include <cstdint>

#include "net/addr.h"

namespace tlmd::catalogue {
struct Feature;
}

namespace tlmd::alloc {

// Who is asking, for the reserved and available counts.
struct Requester {
  const char* user;
  const char* host;
  net::Addr_t addr;
};

// ULIST: the first client from start on that holds a grant of the feature,
// with its first such grant. 'I' for a start outside 1..size-1, 'E' when no
// client from there on holds one.
void ulist(const char* feature, unsigned char seq, long start);
// FEATUREINFO by name, or by ordinal (1 = first) when the name is empty:
// 'n' for an unknown name, 'E' for no feature at the ordinal.
void featureinfo(const char* feature, const Requester& who, unsigned char seq, long ordinal);
// PACKINFO by ordinal (of the feature, or of the whole catalogue when the
// name is empty), by number and subnumber, or the feature's first pack.
void packinfo(const char* feature, const Requester& who, unsigned char seq, long ordinal,
              int32_t number, int32_t subnumber);
// Fills the feature's summary fields from its packs.
void feature_summary(catalogue::Feature* feature);

}  // namespace tlmd::alloc
