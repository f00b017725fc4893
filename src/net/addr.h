// Host-name resolution, and the address record's names as the network code
// uses them.
//
// The record itself and its comparisons live in util/addr.h, below every
// subsystem; this module adds name lookups and does no socket I/O of its own.
#pragma once

#include <cstdint>

#include "util/addr.h"

namespace tlmd::net {

using util::addr_equal;
using util::addr_from;
using util::addr_greater;
using util::addr_is_null;
using util::Addr_t;
using util::addr_text;

// Resolves a dotted IPv4 text or a host name; null when it does not resolve.
Addr_t resolve_host(const char* name);

}  // namespace tlmd::net
