/*
 * Checks the small helpers of util.h and the test clock, mostly by walking a table of inputs and
 * expected results in a loop. Blocks and strings that a helper allocates are released here with
 * std::free, so the tests also rely on their coming from the malloc family. The calendar test runs
 * in a fixture because its expected texts are in UTC. The clock test changes state that outlives a
 * single call, so it ends on the system clock, which later tests may need.
 */
#include "util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/e2e.h"
#include "util/clock.h"

namespace tlmd::util {
namespace {

// Bit n lives in byte n / 8 under the mask 1 << (n % 8), lowest bit first: n = 9 gives byte 1 and
// mask 2.
struct BitCase {
  long n;
  int byte;
  unsigned char mask;
};

TEST(BitArray, EachBitUsesItsByteAndMask) {
  constexpr BitCase kCases[] = {{0, 0, 1}, {7, 0, 128}, {8, 1, 1}, {9, 1, 2}, {15, 1, 128}};
  for (const BitCase& c : kCases) {
    SCOPED_TRACE(c.n);
    unsigned char bytes[2] = {};
    ASSERT_EQ(bit_set(bytes, c.n, 2), 0);
    EXPECT_EQ(bytes[c.byte], c.mask);
    // With two bytes, 1 - c.byte is the index of the other one.
    EXPECT_EQ(bytes[1 - c.byte], 0);
    EXPECT_EQ(bit_test(bytes, c.n, 2), 1);
    // Neighbouring bits stay clear.
    if (c.n > 0) {
      EXPECT_EQ(bit_test(bytes, c.n - 1, 2), 0);
    }
    // Bit 15 is the last of two bytes; asking for bit 16 would give -1, not 0.
    if (c.n < 15) {
      EXPECT_EQ(bit_test(bytes, c.n + 1, 2), 0);
    }

    // Starting from all ones shows that clearing takes away a single bit: n = 9 leaves 0xfd in
    // byte 1.
    bytes[0] = bytes[1] = 0xff;
    ASSERT_EQ(bit_clear(bytes, c.n, 2), 0);
    EXPECT_EQ(bytes[c.byte], 0xff & ~c.mask);
    EXPECT_EQ(bytes[1 - c.byte], 0xff);
    EXPECT_EQ(bit_test(bytes, c.n, 2), 0);
  }
}

TEST(BitArray, OutOfRangeIndexGivesMinusOneAndChangesNothing) {
  // The last argument of the bit functions counts bytes, so 2 allows bits 0 to 15. The list takes
  // the nearest index outside at either end, and the limits of long, where careless index
  // arithmetic would overflow.
  for (long n : {-1L, -8L, 16L, 17L, LONG_MAX, LONG_MIN}) {
    SCOPED_TRACE(n);
    unsigned char bytes[3] = {0x5a, 0xa5, 0x77};  // the third byte is outside the array
    EXPECT_EQ(bit_test(bytes, n, 2), -1);
    EXPECT_EQ(bit_set(bytes, n, 2), -1);
    EXPECT_EQ(bit_clear(bytes, n, 2), -1);
    EXPECT_EQ(bytes[0], 0x5a);
    EXPECT_EQ(bytes[1], 0xa5);
    EXPECT_EQ(bytes[2], 0x77);
  }
  // With a length of zero even bit 0 is out of range. The byte is all ones, so reading it anyway
  // would give 1 instead of -1.
  unsigned char none[1] = {0xff};
  EXPECT_EQ(bit_test(none, 0, 0), -1);
}

TEST(GrowArray, FromNothingGivesZeroFilledBlock) {
  // The arguments are the old block, the element size, the old count and the new count, both
  // counts in elements.
  auto* block = static_cast<int32_t*>(grow_array(nullptr, sizeof(int32_t), 0, 8));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0) << i;
  std::free(block);
}

TEST(GrowArray, GrowthKeepsContentsAndZeroFillsTheRest) {
  auto* block = static_cast<int32_t*>(grow_array(nullptr, sizeof(int32_t), 0, 4));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4; ++i) block[i] = 100 + i;
  // The result replaces block, since growing may move the data; only the new pointer is used and
  // freed from here on.
  block = static_cast<int32_t*>(grow_array(block, sizeof(int32_t), 4, 10));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block[i], 100 + i) << i;
  for (int i = 4; i < 10; ++i) EXPECT_EQ(block[i], 0) << i;
  std::free(block);
}

TEST(GrowArray, EmptySizesStillGiveABlock) {
  // Null means shortage, so a request for zero bytes must still give a block, although malloc(0)
  // itself may return null.
  void* block = grow_array(nullptr, 16, 0, 0);
  EXPECT_NE(block, nullptr);
  std::free(block);
}

TEST(GrowArray, ShortageLeavesOldArrayWithTheCaller) {
  auto* old = static_cast<unsigned char*>(grow_array(nullptr, 1, 0, 4));
  ASSERT_NE(old, nullptr);
  // Marks the last old byte. The request below needs 16 * (SIZE_MAX / 8) bytes, nearly twice
  // SIZE_MAX, so the product must be checked before anything is allocated or moved.
  old[3] = 42;
  // A size that cannot be represented is a shortage.
  EXPECT_EQ(grow_array(old, 16, 4, SIZE_MAX / 8), nullptr);
  EXPECT_EQ(old[3], 42);  // still allocated and intact
  std::free(old);
}

TEST(WrmMkstr, CopiesTextAndTreatsNothingAsEmpty) {
  const char* original = "feature";
  char* copy = wrm_mkstr(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, "feature");
  std::free(copy);

  // Null gives an allocated empty string, so the caller can free the result in both cases.
  char* empty = wrm_mkstr(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

TEST(BaseName, PointsAfterLastSeparator) {
  struct Case {
    const char* path;
    // The result is compared as a pointer into path itself: base_name makes no copy, and a path
    // ending in a separator gives its terminating null, as "dir/" gives offset 4.
    size_t offset;
  };
  constexpr Case kCases[] = {
      {"C:\\dir\\file.dat", 7},
      {"disk:[dir]file", 10},
      {"plain.txt", 0},
      {"a/b/c", 4},
      {"dir/", 4},
      {"", 0},
      {"a:b/c\\d]e", 8},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(base_name(c.path), c.path + c.offset) << c.path;
  }
}

TEST(HasExtension, ComparesFirstThreeFoldedCharacters) {
  struct Case {
    const char* path;
    // Null asks whether there is an extension at all, which needs a character after a dot that
    // follows the last separator.
    const char* ext;
    bool expected;
  };
  constexpr Case kCases[] = {
      {"data.DAT", "dat", true},
      {"x.Data", "dat", true},
      {"x.da", "dat", false},
      {"x.dat", "DAT", false},  // the wanted extension is given in lower case
      {"a.b.txt", "txt", true},
      {"noext", nullptr, false},
      {"noext", "dat", false},
      {"x.dat", nullptr, true},
      {"x.abcd", nullptr, true},
      {"x.", nullptr, false},
      {"dir.d/file", nullptr, false},
      {"C:\\a.b\\file", nullptr, false},
      {"store/K1.dat", "dat", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(has_extension(c.path, c.ext), c.expected)
        << c.path << " / " << (c.ext != nullptr ? c.ext : "(none)");
  }
}

TEST(CaseFolding, TouchesOnlyAsciiLetters) {
  char upper[] = "tlmd-Ab9z\xe9";
  EXPECT_EQ(to_upper(upper), upper);
  EXPECT_STREQ(upper, "TLMD-AB9Z\xe9");
  // The characters '@' and '[' stand just before 'A' and just after 'Z' in ASCII, so they catch a
  // range that is one too wide. '@' also ends the hex escape before it; a letter from a to f there
  // would be read as part of it.
  char lower[] = "TLMD-aB9Z\xc9@[";
  EXPECT_EQ(to_lower(lower), lower);
  EXPECT_STREQ(lower, "tlmd-ab9z\xc9@[");
}

// Empty text counts as all digits because no character fails the test. Bytes above 0x7f are
// negative where char is signed and must not pass.
TEST(AllDigits, TrueOnlyForDecimalDigitsToTheEnd) {
  struct Case {
    const char* text;
    bool expected;
  };
  constexpr Case kCases[] = {
      {"", true},    {"0", true},   {"0123456789", true}, {"12a", false},
      {" 1", false}, {"-1", false}, {"\xb3", false},      {"1\xb9", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(all_digits(c.text), c.expected) << c.text;
}

TEST(DecText, PadsInFrontAndNeverCuts) {
  struct Case {
    unsigned long value;
    // The smallest width, not a limit: 123 in width 2 stays whole, and a negative width pads
    // nothing.
    int width;
    char pad;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {7, 2, '0', "07"},   {123, 2, '0', "123"}, {42, 6, '0', "000042"},
      {5, 4, ' ', "   5"}, {5, 4, '\0', "5"},  // no pad character: no padding
      {0, 0, '\0', "0"},   {0, 3, '0', "000"},   {ULONG_MAX, 2, '0', "18446744073709551615"},
      {9, -3, '0', "9"},
  };
  for (const Case& c : kCases) {
    char dest[32];
    // Without this fill a missing terminator could go unnoticed over a stray zero byte.
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(dec_text(dest, c.value, c.width, c.pad), dest);
    EXPECT_STREQ(dest, c.expected) << c.value << " w" << c.width;
  }
}

// Reading stops at the first character that is not a hex digit, and a leading space is not
// skipped, unlike in dec_value. The value is kept modulo 2^32 and then taken as signed, so
// "-ffffffff" is the negation of -1, which is 1.
TEST(HexValue, ReadsSignedWrappingHex) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  constexpr Case kCases[] = {
      {"-1F", -31},
      {"1f", 31},
      {"AbCd", 0xabcd},
      {"g1", 0},
      {"", 0},
      {"-", 0},
      {"12 34", 0x12},
      {"7fffffff", INT32_MAX},
      {"80000000", INT32_MIN},
      {"ffffffff", -1},
      {"100000001", 1},  // the ninth digit wraps out of 32 bits
      {"-ffffffff", 1},
      {" 1", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(hex_value(c.text), c.expected) << c.text;
}

// The limits in the table are those of a 64-bit long. LONG_MIN has a magnitude one above LONG_MAX,
// so both sides of each limit are tried.
TEST(DecValue, ReadsSignedDecimalAndSaturates) {
  struct Case {
    const char* text;
    long expected;
  };
  constexpr Case kCases[] = {
      {"42", 42},
      {"  -12x", -12},
      {"\t+7", 7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+-3", 0},
      {"\n5", 0},  // only spaces and tabs are skipped
      {"0012", 12},
      {"9223372036854775807", LONG_MAX},
      {"9223372036854775808", LONG_MAX},
      {"99999999999999999999999999", LONG_MAX},
      {"-9223372036854775807", -LONG_MAX},
      {"-9223372036854775808", LONG_MIN},
      {"-9223372036854775809", LONG_MIN},
      {"-99999999999999999999999999", LONG_MIN},
  };
  for (const Case& c : kCases) EXPECT_EQ(dec_value(c.text), c.expected) << c.text;
}

class CalendarText : public ::testing::Test {
 private:
  // gtest builds a new fixture before each test body and destroys it afterwards, so this member
  // covers the whole test.
  tlmd::testing::UtcTimeZone utc_;
};

TEST_F(CalendarText, WritesTheFixedCalendarForm) {
  struct Case {
    time_t t;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {0, "Thu Jan  1 00:00:00 1970\n"},
      {883749835, "Fri Jan  2 14:03:55 1998\n"},
      {951782400, "Tue Feb 29 00:00:00 2000\n"},
      {INT32_MAX, "Tue Jan 19 03:14:07 2038\n"},
      {-1, "Wed Dec 31 23:59:59 1969\n"},
      {253402300800, "??? ??? ?? ??:??:?? ????\n"},  // year 10000 does not fit the form
  };
  for (const Case& c : kCases) {
    // The form takes exactly 26 bytes: 24 characters, the newline and the terminator. A five-digit
    // year would run past the end.
    char buf[26];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(calendar_text(c.t, buf), buf);
    EXPECT_STREQ(buf, c.expected) << c.t;
  }
}

TEST(FileExists, SeesFilesAndDirectoriesOnly) {
  std::string path = ::testing::TempDir() + "util_test_XXXXXX";
  // mkstemp replaces the X's inside path itself, so path names the new file afterwards.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_TRUE(file_exists(::testing::TempDir().c_str()));
  unlink(path.c_str());
  EXPECT_FALSE(file_exists(path.c_str()));
  EXPECT_FALSE(file_exists(""));
}

TEST(TestClock, PinsAdvancesAndReturnsToSystemClock) {
  set_test_clock(1000);
  EXPECT_EQ(now_seconds(), 1000);
  advance_test_clock(25);
  EXPECT_EQ(now_seconds(), 1025);
  advance_test_clock(-5);
  EXPECT_EQ(now_seconds(), 1020);

  // Zero unpins the clock, so it cannot serve as a pinned time.
  set_test_clock(0);
  // Advancing the system clock is not possible and must not pin it.
  advance_test_clock(1000000);
  // The system clock may tick between calls, so the result is only required to lie between two
  // readings of it. A clock pinned by the advance above would fall far below the first.
  time_t before = time(nullptr);
  time_t now = now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
}

}  // namespace
}  // namespace tlmd::util
