// Network address records.
//
// Addr_t names hosts and clients everywhere in the server: client records,
// peers, pack masters, slots and wait-queue entries hold one by value. Only
// word 0 (the IPv4 address in host byte order) takes part in any operation;
// words 1..4 are reserved and always zero. Name resolution is in net/addr.h.
#pragma once

#include <cstdint>

namespace tlmd::util {

struct Addr_t {
  uint32_t w[5];
};

// Makes an address from an IPv4 value in host byte order.
Addr_t addr_from(uint32_t ipv4);
// True when word 0 is zero.
bool addr_is_null(const Addr_t& a);
// True when the words 0 are equal.
bool addr_equal(const Addr_t& a, const Addr_t& b);
// True when a's word 0 is greater than b's, compared unsigned.
bool addr_greater(const Addr_t& a, const Addr_t& b);
// Writes "%d.%d.%d.%d" of word 0, most significant byte first, into buf
// (at least 16 bytes) and returns buf.
char* addr_text(const Addr_t& a, char* buf);

}  // namespace tlmd::util
