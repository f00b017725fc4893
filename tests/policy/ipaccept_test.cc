#include "policy/ipaccept.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/addr.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::policy {
namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The own address every T word of these tests refers to.
const net::Addr_t kOwn = net::addr_from(ip(192, 168, 7, 20));

// Parses text (copied, since the parser cuts it) into p.
int parse(IpPattern_t& p, const std::string& text, const net::Addr_t& own = kOwn) {
  std::string copy = text;
  return parseIpPattern(p, copy.data(), own);
}

struct PatternCase {
  const char* text;
  int rc;
  std::vector<uint32_t> match;
  std::vector<uint32_t> no_match;
};

// Every row is parsed into a pattern that already holds a good, restrictive
// pattern, so a malformed row also shows that a failure leaves the pattern
// empty (matching everything) whatever was parsed into it before.
TEST(IpPatternTest, ParsesAndMatches) {
  const PatternCase cases[] = {
      {"10.1.*.*",
       0,
       {ip(10, 1, 0, 0), ip(10, 1, 255, 255)},
       {ip(10, 2, 0, 0), ip(11, 1, 0, 0), ip(10, 0, 255, 255)}},
      {"10.1,2.*.*",
       0,
       {ip(10, 1, 5, 5), ip(10, 2, 0, 0), ip(10, 2, 255, 255)},
       {ip(10, 3, 0, 0), ip(10, 0, 1, 1)}},
      {"10.1-3.0-127.*",
       0,
       {ip(10, 1, 0, 0), ip(10, 2, 64, 1), ip(10, 3, 127, 255)},
       {ip(10, 0, 0, 0), ip(10, 4, 0, 0), ip(10, 1, 128, 0), ip(10, 3, 255, 0)}},
      {"10.1.2.3", 0, {ip(10, 1, 2, 3)}, {ip(10, 1, 2, 4), ip(3, 2, 1, 10)}},
      // T words take the own address's octet in the same position.
      {"THIS.THIS.THIS.*",
       0,
       {ip(192, 168, 7, 0), ip(192, 168, 7, 255)},
       {ip(192, 168, 8, 7), ip(10, 168, 7, 1), ip(192, 169, 7, 1)}},
      {"this.t.Tany.20", 0, {ip(192, 168, 7, 20)}, {ip(192, 168, 7, 21), ip(20, 7, 168, 192)}},
      {"10.1-T.*.*", 0, {ip(10, 1, 0, 0), ip(10, 168, 0, 0)}, {ip(10, 169, 0, 0), ip(10, 0, 0, 0)}},
      // Empty octet fields parse and accept nothing.
      {"10..2.3", 0, {}, {ip(10, 0, 2, 3), ip(10, 1, 2, 3), ip(10, 255, 2, 3)}},
      {"10.1.2.", 0, {}, {ip(10, 1, 2, 0), ip(10, 1, 2, 255)}},
      // Values above 255 are recorded but no address octet reaches them.
      {"10.1.2.300", 0, {}, {ip(10, 1, 2, 44), ip(10, 1, 2, 255), ip(10, 1, 2, 0)}},
      {"10.2047.*.*", 0, {}, {ip(10, 255, 0, 0), ip(10, 7, 0, 0)}},
      {"10.0-2047.*.*", 0, {ip(10, 0, 0, 0), ip(10, 255, 0, 0)}, {ip(11, 0, 0, 0)}},
      // An empty item between commas is 0; a trailing comma ends the list.
      {"10.1,,5.*.*",
       0,
       {ip(10, 1, 9, 9), ip(10, 0, 9, 9), ip(10, 5, 9, 9)},
       {ip(10, 2, 0, 0), ip(10, 4, 0, 0)}},
      {"10.1,.*.*", 0, {ip(10, 1, 0, 0)}, {ip(10, 0, 0, 0), ip(10, 2, 0, 0)}},
      // Half-open ranges: an empty upper part is the single value, an empty
      // lower part is 0.
      {"10.5-.*.*", 0, {ip(10, 5, 0, 0)}, {ip(10, 4, 0, 0), ip(10, 6, 0, 0)}},
      {"10.-5.*.*", 0, {ip(10, 0, 0, 0), ip(10, 5, 9, 9)}, {ip(10, 6, 0, 0)}},
      // '*' accepts everything, whatever follows it in the item.
      {"10.*x.*.*", 0, {ip(10, 77, 0, 0), ip(10, 255, 1, 1)}, {ip(11, 77, 0, 0)}},
      // Malformed.
      {"10.1.2", -1, {}, {}},
      {"10.1.2.3.4", -1, {}, {}},
      {"", -1, {}, {}},
      {"10.5-3.*.*", -1, {}, {}},
      {"10.2048.*.*", -1, {}, {}},
      {"10.0-2048.*.*", -1, {}, {}},
      {"10.99999999999999999999.*.*", -1, {}, {}},
      {"10. 1.*.*", -1, {}, {}},
      {"10.1.2.3 ", -1, {}, {}},
      {"10.+1.*.*", -1, {}, {}},
      {"10.1a.*.*", -1, {}, {}},
      {"10.x.*.*", -1, {}, {}},
      {"10.1-2-3.*.*", -1, {}, {}},
      {"10.1.2.x", -1, {}, {}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.text);
    IpPattern_t p;
    ASSERT_EQ(parse(p, "1.2.3.4"), 0);
    ASSERT_FALSE(matchIpPattern(p, ip(9, 9, 9, 9)));
    ASSERT_EQ(parse(p, c.text), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(p.set, 0);
      EXPECT_TRUE(matchIpPattern(p, ip(9, 9, 9, 9)))
          << "a failed parse must leave the pattern empty";
      continue;
    }
    EXPECT_EQ(p.set, 1);
    for (uint32_t a : c.match) EXPECT_TRUE(matchIpPattern(p, a)) << std::hex << a;
    for (uint32_t a : c.no_match) EXPECT_FALSE(matchIpPattern(p, a)) << std::hex << a;
  }

  IpPattern_t never{};
  EXPECT_TRUE(matchIpPattern(never, ip(1, 2, 3, 4))) << "a pattern never parsed matches everything";
}

TEST(IpPatternTest, LooksLikeIpPattern) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"10.1.*.*", true},    {"7", true},          {"*", true},          {"*.*.*.*", true},
      {"THIS", true},        {"this", true},       {"THIS.10", true},    {"THIS.THIS.*", true},
      {"this.THIS.5", true}, {"THIS.THIS", true},  {"This", false},      {"THISX", false},
      {"THIS.", false},      {"THIS.x", false},    {"THIS.This", false}, {"", false},
      {"host", false},       {"tom", false},       {"T.1", false},       {"-1", false},
      {" 10", false},        {"localhost", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looksLikeIpPattern(c.text), c.expected) << '"' << c.text << '"';
}

class IpDumpTest : public testing::StateTest {};

// The dump writes one dated log line per part; the "\n" line shows as "?"
// because the log writes control bytes that way.
TEST_F(IpDumpTest, DumpListsTheAcceptedValuesOfEachOctet) {
  IpPattern_t p;
  ASSERT_EQ(parse(p, "10.1.*.*"), 0);
  size_t before = logged().size();
  dumpIpPattern(p);
  std::string text = logged().substr(before);

  std::vector<std::string> messages;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t sep = line.find(": ");
    ASSERT_NE(sep, std::string::npos) << line;
    ASSERT_EQ(line.back(), '.') << line;
    messages.push_back(line.substr(sep + 2, line.size() - sep - 3));
  }

  std::vector<std::string> expected = {"A: ", "10 ", "?", "B: ", "1 ", "?"};
  for (const char* title : {"C: ", "D: "}) {
    expected.push_back(title);
    for (int v = 0; v < 256; ++v) expected.push_back(std::to_string(v) + " ");
    expected.push_back("?");
  }
  EXPECT_EQ(messages, expected);
}

class IpPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    reset_ip_policy();
    server.my_addr = kOwn;
  }
  void TearDown() override {
    reset_ip_policy();
    server_reset();
  }
  static bool accepted(uint32_t a) { return ip_accepted(net::addr_from(a)); }
  static bool filter(std::string text) { return set_ip_filter(text.data()) == 0; }
};

TEST_F(IpPolicyTest, AddressFilterRefusesEverythingAfterAMalformedPattern) {
  EXPECT_TRUE(accepted(ip(10, 0, 0, 1))) << "no filter yet: everything is accepted";

  ASSERT_TRUE(filter("THIS.THIS.*.*"));
  EXPECT_TRUE(accepted(ip(192, 168, 1, 1)));
  EXPECT_FALSE(accepted(ip(10, 0, 0, 1)));

  // A malformed pattern leaves the pattern itself empty, but the refusing
  // flag must win over it.
  ASSERT_FALSE(filter("10.1.2"));
  EXPECT_TRUE(ip_filter.refusing);
  EXPECT_FALSE(accepted(ip(192, 168, 1, 1)));
  EXPECT_FALSE(accepted(ip(10, 0, 0, 1)));

  ASSERT_TRUE(filter("10.*.*.*"));
  EXPECT_FALSE(ip_filter.refusing);
  EXPECT_TRUE(accepted(ip(10, 0, 0, 1)));
  EXPECT_FALSE(accepted(ip(192, 168, 1, 1)));

  // A malformed pattern as the first one refuses as well.
  reset_ip_policy();
  EXPECT_TRUE(accepted(ip(192, 168, 1, 1)));
  ASSERT_FALSE(filter("10.x.*.*"));
  EXPECT_FALSE(accepted(ip(192, 168, 1, 1)));
}

TEST_F(IpPolicyTest, AdminHostsAdmitOnlyAGoodPattern) {
  const uint32_t near = ip(192, 168, 7, 5), far = ip(10, 1, 2, 3);
  auto admin = [](uint32_t a) { return admin_host(net::addr_from(a)); };

  EXPECT_FALSE(admin(near)) << "nothing configured at start";

  EXPECT_TRUE(set_admin_hosts("THIS.THIS.THIS.1-9", kOwn));
  EXPECT_TRUE(admin_hosts.configured);
  EXPECT_TRUE(admin(near));
  EXPECT_FALSE(admin(far));
  EXPECT_FALSE(admin(ip(192, 168, 7, 10)));

  // Empty: not configured, which is not an error.
  EXPECT_TRUE(set_admin_hosts("", kOwn));
  EXPECT_FALSE(admin_hosts.configured);
  EXPECT_FALSE(admin(near));

  // Malformed: the empty pattern it leaves must not admit everybody.
  ASSERT_TRUE(set_admin_hosts("10.*.*.*", kOwn));
  EXPECT_FALSE(set_admin_hosts("10.1.2", kOwn));
  EXPECT_FALSE(admin(far));
  EXPECT_FALSE(admin(near));

  // 511 characters are taken, 512 are malformed. Octet 4 is "*,1,1,...".
  std::string fits = "10.1.*.*";
  while (fits.size() < 511) fits += ",1";
  fits.resize(511);
  if (fits.back() == ',') fits.back() = '1';
  ASSERT_EQ(fits.size(), 511u);
  EXPECT_TRUE(set_admin_hosts(fits.c_str(), kOwn));
  EXPECT_TRUE(admin(far));
  EXPECT_FALSE(set_admin_hosts((fits + "1").c_str(), kOwn));
  EXPECT_FALSE(admin(far));

  ASSERT_TRUE(set_admin_hosts("10.*.*.*", kOwn));
  reset_ip_policy();
  EXPECT_FALSE(admin(far));
}

}  // namespace
}  // namespace tlmd::policy
