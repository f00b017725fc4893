/*
 * Drives the log through its public calls and checks the bytes that reach the log file, standard
 * error, the event file or the trace file. The fixture fixes the clock and the time zone and
 * resets the global server, service, log and client-table state around each test, so expected
 * lines can be written out in full. Most tests open a new log, write some lines, then flush and
 * read the file back, since lines otherwise stay in a buffer. Table-driven tests run many cases
 * inside one fixture, so they must undo by hand whatever one case leaves for the next.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/addr.h"
#include "support/e2e.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::logging {
namespace {

using tlmd::testing::read_file;
using tlmd::testing::read_lines;
using tlmd::testing::TempDir;
using tlmd::testing::write_file;

constexpr time_t kNow = 883749835;  // 1998-01-02 14:03:55 UTC
// The 18 characters that start a line logged at kNow in UTC. Tests that move the clock or the zone
// have to spell out their own text.
const std::string kNowText = "98-Jan-02 14:03:55";

// Changing TZ alone is not enough, because the local-time conversions may go on using the zone
// already loaded; tzset loads the new one.
void set_timezone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// The size test comes first because the subtraction is unsigned: a text shorter than the tail
// would wrap round to a huge offset and compare would throw.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Holds no log state of its own. What the tests share is global, so SetUp builds a known start and
// TearDown takes it down again, also when a test stopped at a failed ASSERT.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_timezone("UTC");
    util::set_test_clock(kNow);
    server_reset();
    service_reset();
    connect_layers();
    clients::destroy_client_table();
    log_init();
    // Error events go to a file in the temporary directory, where a test can count them or check
    // that none was written.
    setenv("TLMD_EVENT_LOG", dir.file("events").c_str(), 1);
  }

  void TearDown() override {
    log_init();  // closes the log file and the trace file
    clients::destroy_client_table();
    util::set_test_clock(0);
    unsetenv("TLMD_EVENT_LOG");
    unsetenv("TLMDEBUG");
    service_reset();
    server_reset();
  }

  // Points the log at a new, empty file of the temporary directory.
  void open_new_log() {
    server.log_file = dir.file("server.log");
    // A failed ASSERT leaves this helper but not the test that called it; the test then goes on
    // without an open log.
    ASSERT_TRUE(log_open("w"));
  }

  // Flushes first, because lines are buffered unless debug_flush is set. The result is the whole
  // file so far, so tests that log in a loop look at the last line.
  std::vector<std::string> logged() {
    log_flush();
    return read_lines(server.log_file);
  }

  // As a member it exists before SetUp asks it for a path, and it is destroyed after TearDown has
  // closed the files inside it.
  TempDir dir;
};

// --- Text routines ---

TEST_F(LogTest, TimeTextIsLocalAndDateTextIsUtc) {
  struct Case {
    const char* tz;
    time_t t;
    const char* time;
    const char* date;
  };
  // The EST5 row tells the two routines apart: at the same second the time text moves back five
  // hours, from 14:03:55 to 09:03:55, while the date text stays in UTC. The first two rows also
  // fix the padding: the day is 02 in one text and a space and 2 in the other.
  const Case cases[] = {
      {"UTC", kNow, "98-Jan-02 14:03:55", "Jan  2 14:03:55 1998"},
      {"UTC", 1135501501, "05-Dec-25 09:05:01", "Dec 25 09:05:01 2005"},
      {"UTC", 0, "70-Jan-01 00:00:00", "Jan  1 00:00:00 1970"},
      {"EST5", kNow, "98-Jan-02 09:03:55", "Jan  2 14:03:55 1998"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    set_timezone(c.tz);
    // Both buffers are exact: 18 characters and the terminator here, 20 and the terminator for the
    // date text. A longer text would write past the end.
    char time_buf[19];
    char date_buf[21];
    EXPECT_STREQ(time_text(c.t, time_buf), c.time);
    EXPECT_STREQ(date_text(c.t, date_buf), c.date);
  }
  set_timezone("UTC");
}

// The text is kept per second: each change of second, however it carries
// into the minute, hour, day, month and year, and each change of zone gives
// the text a fresh conversion would.
TEST_F(LogTest, TimeTextFollowsEachSecondAndTheZone) {
  struct Case {
    const char* tz;
    time_t t;
    const char* time;
  };
  // The order of the rows matters, since each is checked against what the row before left behind.
  // The repeated first row can reuse the kept text, the step to 946684800 carries into every
  // field, and the two EST5 and UTC pairs at one second fail if only the second is compared and
  // not the zone.
  const Case cases[] = {
      {"UTC", 946684798, "99-Dec-31 23:59:58"},
      {"UTC", 946684798, "99-Dec-31 23:59:58"},
      {"UTC", 946684799, "99-Dec-31 23:59:59"},
      {"UTC", 946684800, "00-Jan-01 00:00:00"},
      {"UTC", 946684799, "99-Dec-31 23:59:59"},  // back again
      {"EST5", 946684799, "99-Dec-31 18:59:59"},
      {"EST5", 946684800, "99-Dec-31 19:00:00"},
      {"UTC", 946684800, "00-Jan-01 00:00:00"},
      // Summer time: the same second is an hour later in a zone with rules.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 962409600, "00-Jul-01 02:00:00"},
      {"CET-1", 962409600, "00-Jul-01 01:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
    // In these zone strings a positive number lies west of Greenwich, so EST5 is five hours behind
    // UTC and CET-1 is one hour ahead.
    set_timezone(c.tz);
    char buf[19];
    EXPECT_STREQ(time_text(c.t, buf), c.time);
  }
  set_timezone("UTC");
}

// Lines of the same second and of the next carry their own second's text.
TEST_F(LogTest, LinesAcrossAChangeOfSecond) {
  open_new_log();
  log_text("one");
  log_text("two");
  util::advance_test_clock(1);
  log_text("three");
  // From 14:03:55 the clock has now moved 1 + 59 seconds, so the seconds field is 55 again but the
  // minute is 04. A text refreshed by its seconds field alone would be wrong here.
  util::advance_test_clock(59);
  log_event(0, nullptr, 1, "four");
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kNowText + ": one.");
  EXPECT_EQ(lines[1], kNowText + ": two.");
  EXPECT_EQ(lines[2], "98-Jan-02 14:03:56: three.");
  EXPECT_EQ(lines[3], "98-Jan-02 14:04:55: four.");
}

TEST_F(LogTest, DurationText) {
  struct Case {
    long secs;
    const char* want;
  };
  // The form is days, hours, minutes and seconds, with the days neither padded nor limited in
  // width. A negative duration is shown as zero. One second short of a day, 86399, must not carry
  // into the days.
  const Case cases[] = {
      {0, "0:00:00:00"},
      {61, "0:00:01:01"},
      {-5, "0:00:00:00"},
      {86399, "0:23:59:59"},
      {3 * 86400 + 4 * 3600 + 5 * 60 + 6, "3:04:05:06"},
      {400 * 86400, "400:00:00:00"},
  };
  for (const Case& c : cases) {
    char buf[32];
    EXPECT_STREQ(duration_text(c.secs, buf), c.want) << c.secs;
  }
}

TEST_F(LogTest, IsPrintable) {
  struct Case {
    const char* text;
    bool want;
  };
  // An empty text counts as not printable, and so does one with a high-bit byte or a line end. A
  // tab is accepted here, although the log itself writes a tab as a question mark.
  const Case cases[] = {
      {"", false},          {"jo", true},     {"a b\tc", true},  {"x-1.2_@!~:0", true},
      {"h\xC3\xA9", false}, {"a\x01", false}, {"line\n", false}, {"\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_printable(c.text), c.want) << c.text;
}

TEST_F(LogTest, ErrorTextOfErrno) {
  errno = ENOENT;
  EXPECT_STREQ(error_text(), "No such file or directory");
  // Numbers outside the system's table, below or above it, give one fixed text instead of the
  // library's own wording.
  errno = -1;
  EXPECT_STREQ(error_text(), "Unknown error.");
  errno = 100000;
  EXPECT_STREQ(error_text(), "Unknown error.");
}

// --- Line forms ---

struct Identity {
  const char* user;
  const char* host;
  const char* display;
};

void set_identity(util::Identity& names, const Identity& id) {
  util::set_identity(names, id.user, id.host, id.display);
}

// The names with control or high-bit bytes stand for what a packet may carry. They show which part
// is replaced: a bad host by the address, a bad user by <Unknown>, and a bad display by nothing.
constexpr Identity kNobody{"", "", ""};
constexpr Identity kAnn{"ann", "h2", ""};
constexpr Identity kJo{"jo", "h1", ""};
constexpr Identity kJoDisplay{"jo", "h1", ":0.0"};
constexpr Identity kNoUserH1{"", "h1", ""};
constexpr Identity kNoUserH2{"", "h2", ""};
constexpr Identity kAnnBadHost{"ann", "h\xC3", ""};
constexpr Identity kJoBadHost{"jo", "h\xC3\xA9", ""};
constexpr Identity kBadUser{"a\x01", "h2", ""};
constexpr Identity kAnnBadDisplay{"ann", "h2", "d\n"};
static_assert(clients::kTableStep == 50, "the buried cases below use CID 50");

TEST_F(LogTest, EventLineForms) {
  // One row sets up both places a name can come from: the sender of the request and the table
  // record of cid. Kind 2 takes the sender and puts the id in round brackets; kinds 1 and 9 take
  // the record if it has a user, else the sender, and use square brackets.
  struct Case {
    const char* what;
    bool table;       // the client table exists
    Identity sender;  // the request being handled, from 10.1.2.3
    long cid;
    Identity own;  // record cid, when cid is in the table
    int kind;
    const char* pack_name;   // nullptr: no pack
    const char* pack_alias;  // nullptr: no alias
    const char* want;        // the line after the time text
  };
  // Pack names and aliases are each cut to 16 characters, so aliasnamelonger17 loses its 7 and
  // featurenamelonger17 its last three characters. An alias that is null or empty leaves the name
  // alone, without brackets.
  const Case cases[] = {
      {"no client, no pack", false, kAnn, 0, kNobody, 1, nullptr, nullptr, ": msg 42."},
      {"empty identity", true, kNobody, 0, kNobody, 2, nullptr, nullptr, ": msg 42."},
      {"own record with display", true, kAnn, 5, kJoDisplay, 1, nullptr, nullptr,
       ": jo@h1,:0.0 [5]: msg 42."},
      {"own record", true, kAnn, 7, kJo, 1, nullptr, nullptr, ": jo@h1 [7]: msg 42."},
      {"kind 2 names the sender", true, kAnn, 7, kJo, 2, nullptr, nullptr, ": ann@h2 (7): msg 42."},
      {"kind 9 is kind 1", true, kAnn, 7, kJo, 9, nullptr, nullptr, ": jo@h1 [7]: msg 42."},
      {"own record without user", true, kAnn, 7, kNoUserH1, 1, nullptr, nullptr,
       ": ann@h2 [7]: msg 42."},
      {"sender and pack alias", true, kAnn, 0, kNobody, 2, "cad", "cadpro",
       ": ann@h2 (0), cadpro (cad): msg 42."},
      {"pack without client", false, kAnn, 0, kNobody, 1, "cad", nullptr, ": cad: msg 42."},
      {"pack with empty alias", true, kNobody, 0, kNobody, 1, "cad", "", ": cad: msg 42."},
      {"alias and name cut", false, kNobody, 0, kNobody, 1, "featurenamelonger17",
       "aliasnamelonger17", ": aliasnamelonger1 (featurenamelonge): msg 42."},
      {"pack after a client without user", true, kNoUserH2, 0, kNobody, 2, "cad", nullptr,
       ": <Unknown>@h2 (0): cad: msg 42."},
      {"cid -1 is buried", true, kAnn, -1, kNobody, 2, nullptr, nullptr,
       ": ann@h2 (-1/buried): msg 42."},
      {"cid past the table is buried", true, kAnn, 50, kNobody, 1, nullptr, nullptr,
       ": ann@h2 [50/buried]: msg 42."},
      {"unprintable host", true, kAnnBadHost, 0, kNobody, 2, nullptr, nullptr,
       ": ann@10.1.2.3 (0): msg 42."},
      {"unprintable own host", true, kAnn, 5, kJoBadHost, 1, nullptr, nullptr,
       ": jo@10.1.2.3 [5]: msg 42."},
      {"unprintable user", true, kBadUser, 0, kNobody, 2, nullptr, nullptr,
       ": <Unknown>@h2 (0): msg 42."},
      {"unprintable display", true, kAnnBadDisplay, 0, kNobody, 2, nullptr, nullptr,
       ": ann@h2 (0): msg 42."},
  };
  open_new_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a record filled in by an earlier row would still be there, and rows that need
    // no table would have one.
    clients::destroy_client_table();
    if (c.table) {
      ASSERT_TRUE(clients::create_client_table());
      util::Identity sender{};
      set_identity(sender, c.sender);
      set_log_requester(sender, net::addr_from(0x0A010203));
      // The rows with cid -1 and 50 have no record, so the check also keeps this line from
      // indexing outside the table.
      if (clients::cid_in_table(c.cid)) set_identity(clients::client_table.rec[c.cid].who, c.own);
    }
    // The pack only points at these two strings, so they must stay alive until log_event has
    // returned.
    std::string name = c.pack_name != nullptr ? c.pack_name : "";
    std::string alias = c.pack_alias != nullptr ? c.pack_alias : "";
    catalogue::Pack pack;
    pack.name = name.data();
    pack.alias = c.pack_alias != nullptr ? alias.data() : nullptr;

    log_event(c.cid, c.pack_name != nullptr ? &pack : nullptr, c.kind, "msg %d", 42);
    std::vector<std::string> lines = logged();
    ASSERT_FALSE(lines.empty());
    // All rows write to one log file, so the line of this row is the last one.
    EXPECT_EQ(lines.back(), kNowText + c.want);
  }
}

TEST_F(LogTest, OverlongLinesAreCutAndStillEndTheLine) {
  open_new_log();
  std::string big(3 * kLineMax, 'x');
  log_event(0, nullptr, 1, "%s", big.c_str());
  log_text("%s", big.c_str());
  log_text("after");
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // The limit of kLineMax - 1 characters covers the time text and the message together. The
    // closing full stop is lost in the cut but the line end is not, so the third line still starts
    // on its own.
    EXPECT_EQ(lines[i].size(), static_cast<size_t>(kLineMax - 1));
    EXPECT_EQ(lines[i].rfind(kNowText + ": xxx", 0), 0u);
  }
  EXPECT_EQ(lines[2], kNowText + ": after.");
}

// Texts from packets cannot end a line early or forge another one; printable
// text, high-bit bytes included, is written as it came.
TEST_F(LogTest, ControlBytesAreWrittenAsQuestionMarks) {
  open_new_log();
  // The literal is split because d is a hex digit: written in one piece, the escape would take it
  // in as part of the number. log_write adds neither time text nor full stop, so the line expected
  // below is bare.
  log_write(
      "a\nb\rc\x7f"
      "d\x01\te\xe9");
  log_text("%s", "forged\n98-Jan-02 14:03:55: DIE");
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a?b?c?d??e\xe9");
  EXPECT_EQ(lines[1], kNowText + ": forged?98-Jan-02 14:03:55: DIE.");
}

// A finished line longer than any the log builds is written whole, still
// with its control bytes shown as '?', and ends with one line end.
TEST_F(LogTest, LongFinishedLineIsWrittenWhole) {
  open_new_log();
  std::string text;
  // Every hundredth character is a tab, so control bytes turn up all along the text, including
  // beyond the first kLineMax characters, where a routine working in pieces could miss them.
  for (int i = 0; i < 3 * kLineMax + 7; ++i) text.push_back(i % 100 == 99 ? '\t' : 'a' + i % 26);
  log_write(text.c_str());
  std::string want = text;
  for (char& ch : want) ch = ch == '\t' ? '?' : ch;
  EXPECT_EQ(read_file(server.log_file), "");  // buffered until the flush
  log_flush();
  EXPECT_EQ(read_file(server.log_file), want + "\n");
}

// A message is written as snprintf writes it, whichever way the log formats
// it: the plain conversions without a format run, the rest with one.
template <typename... Args>
void expect_like_printf(const char* fmt, Args... args) {
  // As large as a whole log line. Even when snprintf cuts the message here, it is longer than the
  // room left after the time text, so the comparison below loses nothing.
  char want[kLineMax];
  std::snprintf(want, sizeof want, fmt, args...);
  log_text(fmt, args...);
  log_flush();
  std::vector<std::string> lines = read_lines(server.log_file);
  ASSERT_FALSE(lines.empty());
  std::string line = std::string(kNowText) + ": " + want + ".";
  // The expected line is cut after the time text and the full stop are added, in the same place as
  // the log cuts its own: at most kLineMax - 1 characters.
  EXPECT_EQ(lines.back(), line.substr(0, kLineMax - 1)) << fmt;
}

TEST_F(LogTest, MessagesAreFormattedAsPrintfFormatsThem) {
  open_new_log();
  expect_like_printf("plain");
  expect_like_printf("100%% sure");
  // INT_MIN has no positive counterpart in an int, so a hand-written conversion that just negates
  // the number fails here. LONG_MIN below does the same for long.
  expect_like_printf("%d %d %d %d", INT_MIN, INT_MAX, 0, -1);
  expect_like_printf("%i|%u|%u", -42, 0u, UINT_MAX);
  expect_like_printf("%ld %ld %ld", LONG_MIN, LONG_MAX, 0L);
  expect_like_printf("%lu %lx %li", ULONG_MAX, ULONG_MAX, -7L);
  expect_like_printf("%x %x %x", 0u, 0xdeadbeefu, 0x10u);
  expect_like_printf("[%c%c]", 'A', '~');
  // Null, though the compiler cannot tell: printf writes "(null)".
  const char* none = std::getenv("TLMD_TEST_UNSET_VARIABLE");
  expect_like_printf("%s and %s", "text", none);
  expect_like_printf("LID %ld returned%s, %ld in use (used: %s)", 15L, " (held)", 3L, "0:00:00:00");
  expect_like_printf("Process GETLICENSE %lx %ld", 0x1fUL, 2L);
  expect_like_printf("SEND [%c] #%d RP %c", 'G', 200, 'K');
  // Flags, widths and precisions go to the full formatter.
  expect_like_printf("Pack %02d.%d", 7, 3);
  // Each conversion here has a flag, width, precision or length that the plain forms above lack.
  // The arguments differ in size, so one wrongly read would also spoil those after it.
  expect_like_printf("[%5s|%-4d|%.2s|%+d|%#x|%lld|%zu]", "ab", 9, "xyz", 5, 255u, 1LL << 40,
                     static_cast<size_t>(12));
  // Cut at the end of the line, in the middle of a conversion's text.
  std::string big(kLineMax - 30, 'b');
  // The time text and its colon take 20 characters and the b's kLineMax - 30; with the space that
  // is kLineMax - 9. Eight characters remain, so the line ends in -9223372 where long has 64 bits,
  // and the last text does not appear.
  expect_like_printf("%s %ld %s", big.c_str(), LONG_MIN, "after the end");
  // This one still fits: after the b's come x, y and the full stop, which ends the line at
  // kLineMax - 7 characters.
  expect_like_printf("%s%c%c", big.c_str(), 'x', 'y');
}

// A %c of zero ends the written line there, as it always did.
TEST_F(LogTest, ZeroCharacterEndsTheLine) {
  open_new_log();
  // The B and the full stop after the zero are dropped, but the line end is still written, so the
  // next message does not run on.
  log_text("A%cB", 0);
  log_text("next");
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kNowText + ": A");
  EXPECT_EQ(lines[1], kNowText + ": next.");
}

// log_flush runs the hook first (the replies of a batch leave before its
// lines), and log_flush_written runs it even with no line written.
TEST_F(LogTest, FlushRunsTheFlushFirstHook) {
  // Static, so that a lambda without captures can count in it. It is set to zero separately
  // because it would keep its value if the test ran again in the same process.
  static int runs;
  runs = 0;
  log_hooks.flush_first = [] { ++runs; };
  open_new_log();
  log_flush_written();
  EXPECT_EQ(runs, 1);
  log_text("x");
  log_flush();
  EXPECT_EQ(runs, 2);
  // The hook is global and would go on counting in later tests. The flush after it shows that a
  // null hook is skipped.
  log_hooks.flush_first = nullptr;
  log_flush();
  EXPECT_EQ(runs, 2);
}

// The fixed parts of a line are cut where the buffer ends, as formatted
// text is: a long message after a client part still ends the line.
TEST_F(LogTest, MessageOfOneTextIsCutLikeAnyOther) {
  open_new_log();
  ASSERT_TRUE(clients::create_client_table());
  util::Identity who{};
  util::set_identity(who, "ann", "h2", ":1");
  set_log_requester(who, net::addr_from(0x0A010203));
  std::string big(2 * kLineMax, 'y');
  // The id lies outside the table, so the client part is as long as it gets here, with ten-odd
  // digits and the buried mark, before a message that alone is twice the line limit. The short
  // message afterwards shows that nothing of the cut line is left over.
  log_event(-12345678901L, nullptr, 2, "%s", big.c_str());
  log_event(7, nullptr, 2, "%s", "short");
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), static_cast<size_t>(kLineMax - 1));
  EXPECT_EQ(lines[0].rfind(kNowText + ": ann@h2,:1 (-12345678901/buried): yyy", 0), 0u);
  EXPECT_EQ(lines[1], kNowText + ": ann@h2,:1 (7): short.");
}

TEST_F(LogTest, DebugFlushWritesEachLineAtOnce) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush);
    server.debug_flush = flush;
    // Opening with w empties the file, so the second pass starts from nothing.
    open_new_log();
    log_event(0, nullptr, 1, "one");
    std::string want = flush ? kNowText + ": one.\n" : "";
    // Reads the file directly: logged() would flush first and hide the difference between the two
    // settings.
    EXPECT_EQ(read_file(server.log_file), want);
    log_text("two");
    want += flush ? kNowText + ": two.\n" : "";
    EXPECT_EQ(read_file(server.log_file), want);
  }
}

TEST_F(LogTest, SectionDashes) {
  struct Case {
    std::string title;
    int dashes;
  };
  // The rows fit (74 - title length) / 2 dashes on each side, rounded down and never below zero: 7
  // characters give 33, 72 give 1, 73 give 0. A longer title is written whole, with just the two
  // spaces around it.
  const Case cases[] = {
      {"Clients", 33},           {"", 37}, {std::string(72, 't'), 1}, {std::string(73, 't'), 0},
      {std::string(90, 't'), 0},
  };
  open_new_log();
  for (const Case& c : cases) {
    log_section("%s", c.title.c_str());
    std::string run(c.dashes, '-');
    EXPECT_EQ(logged().back(), run + " " + c.title + " " + run) << c.title.size();
  }
}

// --- Opening and zeroing ---

TEST_F(LogTest, NoLogFileMeansStandardError) {
  ASSERT_TRUE(log_open("a"));
  EXPECT_EQ(log_state.stream, stderr);
  ::testing::internal::CaptureStderr();
  // No flush follows, so a line sent to standard error has to arrive at once.
  log_text("to stderr");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kNowText + ": to stderr.\n");
}

TEST_F(LogTest, FailedOpenReportsAndDiscardsLines) {
  // The directory does not exist, so the file can be neither opened nor created in either mode.
  server.log_file = dir.file("missing/server.log");
  for (const char* mode : {"a", "w"}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(log_open(mode));
    EXPECT_EQ(log_state.stream, nullptr);
    // With a null stream these calls must do nothing. They add no events either: the file read
    // below holds one for each failed open and no more.
    log_event(0, nullptr, 1, "lost");
    log_section("lost");
    log_flush();
  }
  std::vector<std::string> events = read_lines(dir.file("events"));
  ASSERT_EQ(events.size(), 2u);
  for (const std::string& e : events) {
    EXPECT_TRUE(ends_with(e, ": Can't append to log file \"" + server.log_file + "\".")) << e;
  }
}

TEST_F(LogTest, OldLogName) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The last part of the path, after a slash or a backslash, is cut at its first dot or after 8
  // characters, whichever comes first, and then gets .old. So a.b.c becomes a.old and
  // verylongname.log becomes verylong.old, while dots in directory names stay.
  const Case cases[] = {
      {"/var/log/server.log", "/var/log/server.old"},
      {"C:\\var.d\\lsrv.log", "C:\\var.d\\lsrv.old"},
      {"C:\\logs\\server.log", "C:\\logs\\server.old"},
      {"verylongname.log", "verylong.old"},
      {"logs.d/tlmdlog", "logs.d/tlmdlog.old"},
      {"dir/abcdefghij", "dir/abcdefgh.old"},
      {"a.b.c", "a.old"},
  };
  for (const Case& c : cases) {
    char out[64];
    old_log_name(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.path;
  }
  // Ten bytes hold the nine characters of /var/log/ and the terminator, so a result that does not
  // fit is cut and still terminated.
  char small[10];
  old_log_name("/var/log/server.log", small, sizeof small);
  EXPECT_STREQ(small, "/var/log/");
}

// A log file that already holds more than 1024 bytes.
std::string old_content() {
  std::string text;
  // Ten lines of 61 bytes and ten of 62 make 1230 bytes: over the limit of 1024 used below and far
  // under 1 << 20.
  for (int i = 0; i < 20; ++i)
    text += "old line " + std::to_string(i) + std::string(50, '.') + "\n";
  return text;
}

TEST_F(LogTest, SizeCheckEveryHundredLines) {
  struct Case {
    const char* what;
    long limit;
    int text_lines;   // log_text lines first: counted, never checked
    int event_lines;  // then log_event lines
    bool zeroed;
  };
  // Two rules are separated here. Both kinds of line raise the count, so 99 texts and one event
  // reach 100, but only log_event looks at the size, so 150 texts alone change nothing. A limit of
  // 0 turns the check off.
  const Case cases[] = {
      {"99 lines", 1024, 0, 99, false},        {"100th line", 1024, 0, 100, true},
      {"text lines count", 1024, 99, 1, true}, {"text lines do not check", 1024, 150, 0, false},
      {"no limit", 0, 0, 150, false},          {"under the limit", 1 << 20, 0, 100, false},
  };
  const std::string before = old_content();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.log_file = dir.file("server.log");
    server.max_log_size = c.limit;
    const std::string old = dir.file("server.old");
    // A zeroed case leaves this file behind, which would make the next case look zeroed too.
    std::remove(old.c_str());
    write_file(server.log_file, before);
    // The count of lines has to start again for each case; 99 lines carried over would bring the
    // check on at the next first event.
    log_init();
    ASSERT_TRUE(log_open("a"));

    for (int i = 0; i < c.text_lines; ++i) log_text("text %d", i);
    for (int i = 0; i < c.event_lines; ++i) log_event(0, nullptr, 1, "event %d", i);
    std::vector<std::string> lines = logged();
    ASSERT_FALSE(lines.empty());
    if (!c.zeroed) {
      EXPECT_FALSE(std::filesystem::exists(old));
      EXPECT_EQ(lines.size(), 20u + c.text_lines + c.event_lines);
      continue;
    }
    std::string saved = read_file(old);
    EXPECT_EQ(saved.rfind(before, 0), 0u);
    // The event that triggers the check is written before the file is moved, so it is the last
    // line of the old copy and not the first of the new log.
    EXPECT_TRUE(ends_with(saved, ": event " + std::to_string(c.event_lines - 1) + ".\n"));
    EXPECT_EQ(lines[0], kNowText + ": Log file zeroed. Prior copy in " + old + ".");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" started on "), std::string::npos) << lines[1];
    EXPECT_EQ(read_file(server.log_file).find("old line"), std::string::npos);
  }
}

TEST_F(LogTest, ZeroKeepsTheLogWhenItCannotBeMoved) {
  server.log_file = dir.file("server.log");
  server.max_log_size = 1024;
  // A directory that is not empty can be neither removed nor replaced.
  const std::string old = dir.file("server.old");
  std::filesystem::create_directory(old);
  write_file(old + "/keep", "x");
  write_file(server.log_file, old_content());
  ASSERT_TRUE(log_open("a"));

  for (int i = 0; i < kSizeCheckLines; ++i) log_event(0, nullptr, 1, "event %d", i);
  std::vector<std::string> lines = logged();
  // The old lines, the events and one line about the failure: logging went on in the same file and
  // nothing was cut.
  ASSERT_EQ(lines.size(), 20u + kSizeCheckLines + 1);
  EXPECT_EQ(lines[0].rfind("old line 0", 0), 0u);
  std::string want =
      kNowText + ": Log file not zeroed: cannot move " + server.log_file + " to " + old + ": ";
  // Compared as a beginning, because the reason that follows comes from the system.
  EXPECT_EQ(lines.back().rfind(want, 0), 0u) << lines.back();
  EXPECT_FALSE(std::filesystem::exists(dir.file("events")));
}

// --- Debug trace ---

TEST_F(LogTest, DebugTraceFollowsTlmdebug) {
  struct Case {
    const char* env;          // "@" stands for the trace file's path; nullptr: unset
    int level;                // level of the call
    const char* file_text;    // message in the trace file; "": empty; nullptr: no file
    const char* stderr_text;  // what reaches standard error
  };
  // A message is traced if its level is not above the number in TLMDEBUG. Without a path it goes
  // to standard error with a fixed prefix in place of the time. Unset, 0 or a value that is no
  // number turns the trace off, even for level 0.
  const Case cases[] = {
      {"1,@", 1, "sock 3", ""},
      {"1,@", 2, "", ""},
      {"2,@", 2, "sock 3", ""},
      {"1", 1, nullptr, "Orva LM: sock 3\n"},
      {"1,", 1, nullptr, "Orva LM: sock 3\n"},
      {nullptr, 1, nullptr, ""},
      {nullptr, 0, nullptr, ""},
      {"0,@", 1, nullptr, ""},
      {"x,@", 1, nullptr, ""},
  };
  const std::string trace = dir.file("trace");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env != nullptr ? c.env : "unset");
    SCOPED_TRACE(c.level);
    std::remove(trace.c_str());
    // Drops the setting and the trace file of the case before. The variable is changed after this
    // call, so it is debug_trace that has to pick up the new value.
    log_init();
    if (c.env == nullptr) {
      unsetenv("TLMDEBUG");
    } else {
      std::string env = c.env;
      if (size_t at = env.find('@'); at != std::string::npos) env.replace(at, 1, trace);
      setenv("TLMDEBUG", env.c_str(), 1);
    }
    ::testing::internal::CaptureStderr();
    debug_trace(c.level, "sock %d", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    // Closes the trace file, so that what was written to it can be read below.
    log_init();
    if (c.file_text == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(trace));
    } else {
      // An empty text still expects the file to exist: with 1,@ a level 2 message is left out, but
      // the trace file is created.
      std::string want = *c.file_text != '\0' ? kNowText + ": " + c.file_text + "\n" : "";
      EXPECT_EQ(read_file(trace), want);
    }
  }
}

}  // namespace
}  // namespace tlmd::logging
