// The information queries: ULIST lists, one client per request, who holds
// tokens of a feature; FEATUREINFO describes a feature as a whole and
// PACKINFO one pack, both with what the asking client could get and what is
// reserved for it; WHERERU says whether this server serves a feature. They
// change nothing but a feature's summary fields.
#pragma once

#include <cstdint>

#include "net/request.h"

namespace tlmd::catalogue {
struct Feature;
}

namespace tlmd::alloc {

// ULIST: the first client from r.arg on that holds a grant of the feature,
// with its first such grant. 'I' for a start outside 1..size-1, 'E' when no
// client from there on holds one.
void ulist_request(const net::Request& r);
// FEATUREINFO by name, or by ordinal r.arg (1 = first) when the name is
// empty: 'n' for an unknown name, 'E' for no feature at the ordinal. The
// reserved and available counts are the requester's.
void featureinfo_request(const net::Request& r);
// PACKINFO by ordinal r.arg (of the feature, or of the whole catalogue when
// the name is empty), by number and subnumber, or the feature's first pack.
void packinfo_request(const net::Request& r);
// WHERERU: whether this server serves the feature (or, without one, the
// group) and who is master; answered directly, not remembered.
void whereru_request(const net::Request& r);
// Fills the feature's summary fields from its packs.
void feature_summary(catalogue::Feature* feature);

}  // namespace tlmd::alloc
