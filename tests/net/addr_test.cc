// The address record: comparisons, printing and resolution.
#include "net/addr.h"

#include <gtest/gtest.h>

namespace tlmd::net {
namespace {

TEST(Addr, ComparesWordZeroUnsigned) {
  struct Case {
    uint32_t a, b;
    bool greater;
  };
  // The row with 0x80000000 needs an unsigned compare: as signed numbers it would be the smallest
  // value. The equal pair shows that greater is strict.
  const Case cases[] = {
      {0xc0a80001, 0x0a000001, true},  // 192.168.0.1 > 10.0.0.1
      {0x0a000001, 0xc0a80001, false},
      {0x80000000, 0x7fffffff, true},  // a signed compare would say no
      {0x0a000001, 0x0a000001, false},
      {1, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addr_greater(addr_from(c.a), addr_from(c.b)), c.greater) << std::hex << c.a;
    EXPECT_EQ(addr_equal(addr_from(c.a), addr_from(c.b)), c.a == c.b) << std::hex << c.a;
  }
  EXPECT_TRUE(addr_is_null(Addr_t{}));
  EXPECT_FALSE(addr_is_null(addr_from(1)));
}

// An address has five words, but comparisons and the null test read the first alone. So b with 9
// in word 3 still equals a, and c with 5 in word 1 is still null.
TEST(Addr, OnlyWordZeroCounts) {
  Addr_t a = addr_from(0x7f000001);
  Addr_t b = a;
  b.w[3] = 9;
  EXPECT_TRUE(addr_equal(a, b));
  EXPECT_FALSE(addr_greater(b, a));
  Addr_t c{};
  c.w[1] = 5;
  EXPECT_TRUE(addr_is_null(c));
}

TEST(Addr, TextPrintsMostSignificantByteFirst) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {0xc0a80001, "192.168.0.1"},
      {0x7f000001, "127.0.0.1"},
      {0, "0.0.0.0"},
      {0xffffffff, "255.255.255.255"},
  };
  for (const Case& c : cases) {
    char buf[16];
    EXPECT_STREQ(addr_text(addr_from(c.value), buf), c.text);
  }
}

TEST(ResolveHost, DottedTextNamesAndFailures) {
  struct Case {
    const char* name;
    uint32_t value;
  };
  // 10.0.0.5 has no host name behind it and still resolves.
  const Case cases[] = {
      {"10.0.0.5", 0x0a000005},
      {"127.0.0.1", 0x7f000001},
      {"192.168.1.2", 0xc0a80102},
      {"", 0},
      {nullptr, 0},
      {"no-such-host.invalid", 0},
  };
  for (const Case& c : cases) {
    Addr_t a = resolve_host(c.name);
    // A failed lookup gives no separate error: a null name, an empty one and an unknown host all
    // return the null address.
    EXPECT_EQ(a.w[0], c.value) << (c.name ? c.name : "(null)");
    for (int i = 1; i < 5; ++i) EXPECT_EQ(a.w[i], 0u);
  }
  // Tested for not being null only, since the address comes from the system's own host settings.
  EXPECT_FALSE(addr_is_null(resolve_host("localhost")));
}

}  // namespace
}  // namespace tlmd::net
