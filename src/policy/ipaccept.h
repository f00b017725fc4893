// The server-wide address filter applied to every packet.
//
// Until a filter is configured every address is accepted.
#pragma once

#include "net/addr.h"

namespace tlmd::policy {

// True when packets from sender are answered.
bool ip_accepted(const net::Addr_t& sender);

}  // namespace tlmd::policy
