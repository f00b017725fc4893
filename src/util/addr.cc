#include "util/addr.h"

#include <cstdio>

namespace tlmd::util {

Addr_t addr_from(uint32_t ipv4) {
  Addr_t a{};
  a.w[0] = ipv4;
  return a;
}

bool addr_is_null(const Addr_t& a) { return a.w[0] == 0; }

bool addr_equal(const Addr_t& a, const Addr_t& b) { return a.w[0] == b.w[0]; }

bool addr_greater(const Addr_t& a, const Addr_t& b) { return a.w[0] > b.w[0]; }

char* addr_text(const Addr_t& a, char* buf) {
  uint32_t v = a.w[0];
  std::snprintf(buf, 16, "%u.%u.%u.%u", (v >> 24) & 0xffu, (v >> 16) & 0xffu, (v >> 8) & 0xffu,
                v & 0xffu);
  return buf;
}

}  // namespace tlmd::util
