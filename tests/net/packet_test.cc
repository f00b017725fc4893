// Field codecs, the request table and the reply header.
#include "net/packet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/addr.h"
#include "net/reply.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::net {
namespace {

// Checks the field codecs, the request name table and make_reply against exact bytes. The tests
// that write fields fill a buffer with kSentinel first, let the codec write one field, compare
// that field and then look at the byte behind it, so an overrun shows. The value 0xEE works for
// this because it is neither the zero padding nor an ASCII character. The MakeReply tests depend
// on state outside the packet, namely reply_state, server and the test clock, which their fixture
// sets before each test and resets after it.
constexpr unsigned char kSentinel = 0xEE;

// Checks that field holds text followed by zero bytes up to width.
void expect_field(const unsigned char* field, int width, const char* text) {
  size_t len = std::strlen(text);
  // A failure here leaves only this helper, not the calling test. Without the stop, the string
  // built below would read past the field.
  ASSERT_LE(len, static_cast<size_t>(width));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), len), text);
  for (int i = static_cast<int>(len); i < width; ++i) EXPECT_EQ(field[i], 0) << "byte " << i;
}

TEST(HexPut, WritesLowerCaseDigitsZeroPaddedAndCut) {
  struct Case {
    long value;
    int width;
    const char* text;
  };
  // A number too long for its field keeps its leading digits and loses the trailing ones: 0x12345
  // in four bytes is stored as 1234, and 0x1f in one byte as 1.
  const Case cases[] = {
      {0x2a, 4, "2a"},      {0, 4, "0"},
      {-1, 8, "ffffffff"},  {-2, 4, "ffff"},  // two's complement fffffffe, cut
      {0x12345, 4, "1234"}, {0xabcdef, 6, "abcdef"},
      {0x1f, 1, "1"},       {0x10000002aL, 8, "2a"},  // only the low 32 bits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The widest field is 8 bytes, which leaves room for the guard byte at buf[c.width].
    unsigned char buf[12];
    std::memset(buf, kSentinel, sizeof buf);
    hex_put(buf, c.value, c.width);
    expect_field(buf, c.width, c.text);
    EXPECT_EQ(buf[c.width], kSentinel) << "wrote past the field";
  }
}

// hex_put writes what "%x" of the value's low 32 bits writes, cut to the
// width, for values across the whole range.
TEST(HexPut, MatchesPrintfOfTheLow32Bits) {
  std::vector<long> values = {0,         1,         0xf, 0x10,     0xff,    0x100,
                              INT32_MAX, INT32_MIN, -1,  LONG_MIN, LONG_MAX};
  // The start value is fixed, so each run tests the same numbers, and unsigned arithmetic wraps
  // without undefined behaviour.
  uint32_t v = 1;
  for (int i = 0; i < 200; ++i) {
    v = v * 1103515245u + 12345u;
    // Shifts of 0 to 28 leave at most 32 down to 4 significant bits, so short numbers are tested
    // as well as eight-digit ones.
    values.push_back(static_cast<long>(v >> (i % 29)));
  }
  for (long value : values) {
    char want[16];
    // The cast to uint32_t reduces modulo 2^32: with a 64-bit long, LONG_MIN prints as 0 and
    // LONG_MAX as ffffffff.
    std::snprintf(want, sizeof want, "%x", static_cast<unsigned>(static_cast<uint32_t>(value)));
    for (int width : {1, 4, 8}) {
      unsigned char buf[12];
      std::memset(buf, kSentinel, sizeof buf);
      hex_put(buf, value, width);
      // substr stops at the end of a text shorter than width, and the temporary string lives until
      // expect_field has returned.
      expect_field(buf, width, std::string(want).substr(0, width).c_str());
      EXPECT_EQ(buf[width], kSentinel) << value;
    }
  }
}

// A blank or a zero byte ends the digits early, an empty field reads as 0, and capital digits and
// a leading minus sign are accepted. Eight digits fill all 32 bits, so ffffffff comes back as -1.
TEST(HexGet, ReadsAtMostWidthBytes) {
  struct Case {
    const char* bytes;  // field contents, then whatever follows in memory
    int width;
    int32_t value;
  };
  // "123456789" in 8 bytes is a full field without terminator: the 9 is not read.
  const Case cases[] = {
      {"ff ", 3, 255},   {"-1\0\0", 4, -1},   {"\0\0\0\0", 4, 0},           {"2a\0\0", 4, 42},
      {"ABc", 3, 0xabc}, {"ffffffff", 8, -1}, {"123456789", 8, 0x12345678}, {"1f3", 2, 0x1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(hex_get(reinterpret_cast<const unsigned char*>(c.bytes), c.width), c.value);
  }
}

TEST(HexGet, ReadsBackWhatHexPutWrote) {
  const long values[] = {0, 1, 0x2a, 0xffff, -1, INT32_MIN, INT32_MAX};
  for (long v : values) {
    unsigned char buf[9] = {};
    buf[8] = '7';  // a digit right after a full field must not be read
    hex_put(buf, v, 8);
    EXPECT_EQ(hex_get(buf, 8), static_cast<int32_t>(v)) << v;
  }
}

TEST(LittleEndian, WritesLeastSignificantByteFirst) {
  struct Case {
    uint32_t value;
    int width;
    unsigned char bytes[4];
    uint32_t read_back;
  };
  const Case cases[] = {
      {0xc0a80102, 4, {0x02, 0x01, 0xa8, 0xc0}, 0xc0a80102},
      {0x123456, 3, {0x56, 0x34, 0x12}, 0x123456},
      {0x1234, 2, {0x34, 0x12}, 0x1234},
      {0xab, 1, {0xab}, 0xab},
      {0x12345678, 2, {0x78, 0x56}, 0x5678},  // higher bytes do not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    unsigned char buf[5];
    std::memset(buf, kSentinel, sizeof buf);
    le_put(buf, c.value, c.width);
    for (int i = 0; i < c.width; ++i) EXPECT_EQ(buf[i], c.bytes[i]) << "byte " << i;
    EXPECT_EQ(buf[c.width], kSentinel) << "wrote past the field";
    // The value is read back unsigned: the single byte 0xab gives 0xab and is not sign-extended.
    EXPECT_EQ(le_get(buf, c.width), c.read_back);
  }
}

TEST(TextPut, PadsCutsAndTerminatesPastAFullField) {
  struct Case {
    const char* src;
    const char* stored;
    // True when the source fills the field: text_put then also zeroes the byte behind it. With
    // width 8, "abcdefgh" clears buf[8] while "abc" leaves it alone, so a field that follows
    // directly must be written after this one.
    bool terminator_at_width;
  };
  const Case cases[] = {
      {"abc", "abc", false},
      {"abcdefgh", "abcdefgh", true},
      {"abcdefghijk", "abcdefgh", true},
      {nullptr, "", false},
      {"", "", false},
  };
  constexpr int kWidth = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The first extra byte may receive the terminator; the second must stay untouched in every
    // case.
    unsigned char buf[kWidth + 2];
    std::memset(buf, kSentinel, sizeof buf);
    text_put(buf, c.src, kWidth);
    expect_field(buf, kWidth, c.stored);
    EXPECT_EQ(buf[kWidth], c.terminator_at_width ? 0 : kSentinel);
    EXPECT_EQ(buf[kWidth + 1], kSentinel);
  }
}

TEST(TextGet, StopsAtTheFirstZeroOrTheWidth) {
  const unsigned char full[] = "abcdefghX";
  const unsigned char short_text[] = {'a', 'b', 0, 'c', 'd'};
  // Eight characters plus the terminator that text_get adds, which the source field does not have
  // at that place.
  char out[9];
  text_get(out, full, 8);
  EXPECT_STREQ(out, "abcdefgh");
  text_get(out, short_text, 5);
  // out still holds the eight letters of the first call, so this passes only if a terminator was
  // written right after "ab".
  EXPECT_STREQ(out, "ab");
}

TEST(RequestNames, EveryCodeHasOneName) {
  EXPECT_EQ(kRequestNameCount, 32);
  std::set<char> codes;
  for (int i = 0; i < kRequestNameCount; ++i) {
    const RequestName& entry = kRequestNames[i];
    EXPECT_TRUE(codes.insert(entry.code).second) << "duplicate code " << entry.code;
    EXPECT_STREQ(request_name(entry.code), entry.name);
  }
  EXPECT_STREQ(request_name('G'), "GETLICENSE");
  EXPECT_STREQ(request_name('r'), "WRMC_WRMD_RELEASE");
  EXPECT_STREQ(request_name('L'), "LOG_WITH_DATE_USER");
  EXPECT_EQ(request_name('#'), nullptr);  // dropped, not a request
  EXPECT_STREQ(request_name('X'), "REREAD");
  EXPECT_EQ(request_name('?'), nullptr);
}

class MakeReply : public ::testing::Test {
 protected:
  // All eight hex digits differ, so a swapped or lost digit shows in the stamp.
  static constexpr time_t kNow = 0x5f3e2d1c;

  void SetUp() override {
    server_reset();
    reply_state = ReplyState{};
    util::set_test_clock(kNow);
  }
  void TearDown() override {
    util::set_test_clock(0);
    reply_state = ReplyState{};
    server_reset();
  }

  // The stamp text of a reply (ten characters).
  static std::string stamp_of(const Packet_t& pkt) {
    return std::string(reinterpret_cast<const char*>(pkt.b + kOffStamp), 10);
  }
};

TEST_F(MakeReply, SetsHeaderFieldsAndZeroesEverythingElse) {
  server.my_addr = addr_from(0xc0a80102);  // 192.168.1.2
  ReplyTo to;
  to.cid = 0x1f;
  Packet_t pkt;
  // Without this fill, bytes that make_reply failed to clear could happen to be zero already.
  std::memset(pkt.b, kSentinel, sizeof pkt.b);
  make_reply(to, &pkt, 'K', 200, 'R', 0);

  Packet_t want{};
  want.b[0] = 'G';
  want.b[1] = 200;
  want.b[2] = 'R';
  want.b[4] = 'K';
  // This is the first reply after the reset, so the counter part is 01, followed by kNow in hex.
  std::memcpy(want.b + kOffStamp, "015f3e2d1c", 10);
  std::memcpy(want.b + kOffCid, "1f", 2);
  const unsigned char addr[] = {0x02, 0x01, 0xa8, 0xc0};
  std::memcpy(want.b + kOffSenderAddr, addr, sizeof addr);
  for (int i = 0; i < kPacketSize; ++i) EXPECT_EQ(pkt.b[i], want.b[i]) << "byte " << i;
}

TEST_F(MakeReply, CidZeroIsASingleDigitAndVersionReplacesG) {
  Packet_t pkt;
  make_reply(ReplyTo{}, &pkt, 'K', 1, 'G', 'E');
  EXPECT_EQ(pkt.b[kOffVersion], 'E');
  expect_field(pkt.b + kOffCid, kLenCid, "0");
  // pkt still holds the E of the first call, so the G must be written anew and not just left in
  // place.
  make_reply(ReplyTo{}, &pkt, 'K', 1, 'G', 0);
  EXPECT_EQ(pkt.b[kOffVersion], 'G');
}

TEST_F(MakeReply, StampCountsUpAndWrapsAfterFf) {
  struct Case {
    int start;
    const char* stamps[3];
  };
  // The counter advances before it is written: starting from 254 the first stamp shows ff, and the
  // next one 00 rather than a third digit.
  const Case cases[] = {
      {0, {"01", "02", "03"}},
      {254, {"ff", "00", "01"}},
  };
  for (const Case& c : cases) {
    reply_state.stamp_counter = c.start;
    for (const char* want : c.stamps) {
      Packet_t pkt;
      make_reply(ReplyTo{}, &pkt, 'K', 0, 'V', 0);
      EXPECT_EQ(stamp_of(pkt), std::string(want) + "5f3e2d1c") << "from " << c.start;
      EXPECT_EQ(pkt.b[kOffStamp + 10], 0);
      EXPECT_EQ(pkt.b[kOffStamp + 11], 0);
    }
  }
}

// The time part is always eight digits, leading zeros included, and the
// counter two.
TEST_F(MakeReply, StampTimeIsEightZeroPaddedDigits) {
  struct Case {
    time_t now;
    const char* stamp;
  };
  // The rows share one running counter, which gives the prefixes 01, 02 and 03; reordering them
  // changes the expected stamps.
  const Case cases[] = {
      {0xabc, "0100000abc"},
      {0xf0000001, "02f0000001"},
      {0x1ffffffffL, "03ffffffff"},  // the low 32 bits
  };
  for (const Case& c : cases) {
    util::set_test_clock(c.now);
    Packet_t pkt;
    make_reply(ReplyTo{}, &pkt, 'K', 0, 'V', 0);
    EXPECT_EQ(stamp_of(pkt), c.stamp);
    EXPECT_EQ(pkt.b[kOffStamp + 10], 0);
  }
}

}  // namespace
}  // namespace tlmd::net
