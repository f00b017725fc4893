#include "policy/ipaccept.h"

namespace tlmd::policy {

bool ip_accepted(const net::Addr_t&) { return true; }

}  // namespace tlmd::policy
