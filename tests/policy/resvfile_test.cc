#include "policy/resvfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "policy/ipaccept.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::policy {
namespace {

// Passed to checkResvFile as the current time, so the 10-second interval is tested by arithmetic
// and not by waiting.
constexpr time_t kNow = 1700000000;

uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// Loads reservation files written by the tests; the log is at verbosity 9.
class ResvLoadTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    path = dir.file("resv.txt");
    // Words such as THIS take their octets from this address, so it is set before any load:
    // THIS.THIS.THIS.* then means 192.168.7.*.
    server.my_addr = net::addr_from(ip(192, 168, 7, 20));
  }
  // Writes text as the file with modification time mtime and loads it.
  void load(const std::string& text, time_t mtime = 1000) {
    testing::write_file(path, text);
    // Must follow the write, which itself sets the modification time to now. utimbuf holds whole
    // seconds, so the nanoseconds become zero. A failed assertion here leaves only this helper,
    // not the calling test.
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    loadResvFile(path.c_str(), resv_file);
  }
  // Collects pointers, not copies, so comparing two results checks that the very same entries are
  // still linked in the same order. The pointers hold only until the list is replaced or reset.
  std::vector<const Resv_t*> chain() {
    std::vector<const Resv_t*> out;
    for (const Resv_t* e = resv_file.chain; e != nullptr; e = e->chain) out.push_back(e);
    return out;
  }
  std::string path;
};

// Every syntax error stops the load: the entries in effect stay, with their
// chain and counts, the new modification time is recorded, and option lines
// above the failing line have taken effect.
TEST_F(ResvLoadTest, SyntaxErrorStopsTheLoadAndKeepsTheOldEntries) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {" # a blank first makes this a reservation line", "Syntax error (group mising)"},
      {"   ", "Syntax error (group mising)"},
      {"f", "Syntax error (group mising)"},
      {"f:g", "Syntax error (members missing)"},
      {"f:g:m", "Syntax error (license count missing)"},
      {"f:g:m:", "Syntax error (license count missing)"},
      {"f:g:m::600", "Syntax error (license count missing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset_resv_file(resv_file);
    reset_ip_policy();
    load("old:a::1\nold:b::2\n");
    ASSERT_EQ(resv_file.status, kResvLoaded);
    std::vector<const Resv_t*> before = chain();
    testing::FixtureWrite::set(resv_file.chain->inuse, 1);

    load(std::string("%IPACCEPT 10.1.*.*\nnew:c::3\n") + c.line + "\nnew:d::4\n", 2000);
    EXPECT_EQ(resv_file.status, kResvBegun);
    EXPECT_EQ(resv_file.mtime.tv_sec, 2000);
    EXPECT_EQ(chain(), before);
    EXPECT_STREQ(resv_file.chain->feature, "old");
    EXPECT_EQ(resv_file.chain->inuse, 1);
    EXPECT_NE(logged().find(path + ", line 3: " + c.message), std::string::npos);
    EXPECT_EQ(ip_filter.pattern.set, 1) << "the option line above the error took effect";
    EXPECT_FALSE(ip_accepted(net::addr_from(ip(10, 2, 0, 1))));
  }
}

// Fields are taken exactly as written; counts and holds are leading decimal
// numbers, E or e excludes.
TEST_F(ResvLoadTest, FieldsCountsAndHolds) {
  struct Case {
    const char* line;
    const char* feature;
    const char* group;
    const char* members;
    int32_t qty;
    long hold;
  };
  // Counts below zero are kept as written, so -3 does not turn into the -1 that E gives. Text
  // without leading digits counts as 0, a leading blank or plus sign is accepted, and 99999999999
  // is clamped to INT32_MAX. Anything after the hold is ignored, and blanks inside a field stay,
  // as in "f ".
  const Case cases[] = {
      {"f:g:m:3", "f", "g", "m", 3, 0},
      {"f:g:m:3:600:x", "f", "g", "m", 3, 600},
      {"f:g:m:3:", "f", "g", "m", 3, 0},
      {"f:g:m:E", "f", "g", "m", -1, 0},
      {"f:g:m:exclude:30", "f", "g", "m", -1, 30},
      {"f:g:m:abc", "f", "g", "m", 0, 0},
      {"f:g:m:-3", "f", "g", "m", -3, 0},
      {"f:g:m: +7 tokens: 12s", "f", "g", "m", 7, 12},
      {"f :g::2", "f ", "g", "", 2, 0},
      {"f:a group:alice, @h1 bob:1", "f", "a group", "alice, @h1 bob", 1, 0},
      {"f:g:m:99999999999", "f", "g", "m", INT32_MAX, 0},
  };
  std::string text;
  for (const Case& c : cases) text += std::string(c.line) + "\n";
  // All rows go into one file, so comparing by position also checks file order. The comment and
  // the empty line must add no entry, or the size check fails.
  load("# comment\n\n" + text);
  ASSERT_EQ(resv_file.status, kResvLoaded);
  std::vector<const Resv_t*> got = chain();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    const Resv_t& e = *got[i];
    SCOPED_TRACE(c.line);
    EXPECT_STREQ(e.feature, c.feature);
    EXPECT_STREQ(e.group, c.group);
    EXPECT_STREQ(e.members, c.members);
    EXPECT_EQ(e.qty, c.qty);
    EXPECT_EQ(e.hold, c.hold);
    EXPECT_EQ(e.inuse, 0);
    // This compares addresses, not text: the feature begins where the entry's line begins.
    EXPECT_EQ(e.feature, e.line) << "the texts are pieces of the entry's own copy";
  }
  EXPECT_EQ(resv_file.entries, resv_file.chain);
  std::string log = logged();
  EXPECT_NE(log.find("Loading reserve file " + path), std::string::npos);
  EXPECT_NE(log.find("LOADRESVFILE: LINE=f:g:m:3:600:x"), std::string::npos);
  EXPECT_NE(log.find("LOADRESVFILE: f g m qty=3 hold=600"), std::string::npos);
  EXPECT_NE(log.find("LOADRESVFILE: Done"), std::string::npos);
  EXPECT_NE(log.find("Loaded resource " + path), std::string::npos);

  // A successful load replaces the whole list and does not append: the eleven entries above give
  // way to one.
  load("g:h::1\n", 2000);
  EXPECT_NE(logged().find("LOADRESVFILE: freeing old Resv list"), std::string::npos);
  ASSERT_EQ(chain().size(), 1u);
}

// Lines are read whole. A line over 1023 characters is passed over with one
// log line naming its own number, and no piece of it becomes a rule; a long
// comment stays a comment, however long, and says nothing.
TEST_F(ResvLoadTest, OverlongLinesArePassedOverWhole) {
  // 4 characters, 1017 of members and the 2 added below make 1023, the longest line accepted. The
  // same line with a "b" appended is 1024 and is passed over.
  std::string longest = "f:g:" + std::string(1017, 'a');
  longest += ":1";  // 1023 characters
  // If long lines were read in pieces, the tail of this comment would come out as a line of its
  // own and become an exclusion for viewer.
  std::string comment = '#' + std::string(2000, ' ');
  comment += "viewer:evil::E";
  std::string huge = '#' + std::string(1 << 20, 'x');
  huge += "viewer:evil::E";
  load("a:x::1\n" + longest + "\n" + comment + "\n" + longest + "b\nb:y::2\n" + huge +
       "\nc:z::3\n");
  ASSERT_EQ(resv_file.status, kResvLoaded);
  std::vector<const Resv_t*> entries = chain();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_STREQ(entries[0]->feature, "a");
  EXPECT_EQ(std::string(entries[1]->members), std::string(1017, 'a'));
  EXPECT_STREQ(entries[2]->feature, "b");
  EXPECT_STREQ(entries[3]->feature, "c");
  std::string log = logged();
  EXPECT_NE(log.find(path + ", line 4: Line longer than 1023 characters ignored"),
            std::string::npos);
  EXPECT_EQ(log.find("line 3: Line longer"), std::string::npos) << "a comment says nothing";
  EXPECT_EQ(log.find("line 6: Line longer"), std::string::npos) << "a comment says nothing";
  EXPECT_NE(log.find("LOADRESVFILE: LINE=c:z::3"), std::string::npos);
}

TEST_F(ResvLoadTest, LargeFileLoadsWhole) {
  // At verbosity 9 the loader logs the lines it reads, which would add 100000 lines or more to the
  // log and to the measured time.
  server.verbosity = 1;
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // A thousand distinct features with 100 entries each, so the load meets both many names and
    // many repeats of one name.
    text += 'f' + std::to_string(i % 1000);
    text += ":g:u:1\n";
  }
  auto start = std::chrono::steady_clock::now();
  load(text);
  // The bound is wide, so that a slow machine passes and only a load time growing far faster than
  // the file exceeds it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(resv_file.status, kResvLoaded);
  EXPECT_EQ(chain().size(), 100000u);
}

TEST_F(ResvLoadTest, NoRegularFileIsRead) {
  load("f:g::1\n");
  const Resv_t* before = resv_file.chain;
  std::string fifo = dir.file("fifo");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader
  // that waited would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* why;
  };
  for (const Case& c : {Case{dir.path, "Is a directory"}, Case{fifo, "Not a regular file"}}) {
    loadResvFile(c.path.c_str(), resv_file);  // a FIFO with no writer must not block
    EXPECT_EQ(resv_file.status, kResvNoFile);
    EXPECT_EQ(resv_file.chain, before);
    EXPECT_NE(logged().find("Can't open reserve file \"" + c.path + "\": " + c.why),
              std::string::npos);
  }
}

TEST_F(ResvLoadTest, MissingFileLeavesTheEntriesAndTheModificationTime) {
  load("f:g::1\n");
  const Resv_t* before = resv_file.chain;
  std::remove(path.c_str());
  loadResvFile(path.c_str(), resv_file);
  EXPECT_EQ(resv_file.status, kResvNoFile);
  EXPECT_EQ(resv_file.chain, before);
  // Unlike a syntax error, a file that cannot be opened leaves the recorded time alone; only the
  // status changes.
  EXPECT_EQ(resv_file.mtime.tv_sec, 1000);
  EXPECT_NE(logged().find("Can't open reserve file \"" + path + "\": No such file or directory"),
            std::string::npos);
}

TEST_F(ResvLoadTest, OptionLines) {
  load(
      "%\n"
      "%IPACCEPT\n"
      "%SERVER\n"
      "%FROB x\n"
      "%ipaccept 10.*.*.*\n"
      "%SERVER 127.0.0.2 extra words\n"
      "%IPACCEPT 10.1.2\n");
  ASSERT_EQ(resv_file.status, kResvLoaded);
  std::string log = logged();
  EXPECT_NE(log.find(path + ", line 1: No token"), std::string::npos);
  EXPECT_NE(log.find(path + ", line 2: Syntax error"), std::string::npos);
  EXPECT_NE(log.find(path + ", line 3: Syntax error"), std::string::npos);
  EXPECT_NE(log.find(path + ", line 4: Unknown token \"FROB\""), std::string::npos);
  EXPECT_NE(log.find(path + ", line 5: Unknown token \"ipaccept\""), std::string::npos);
  EXPECT_EQ(log.find("Invalid server"), std::string::npos);
  EXPECT_NE(log.find(path + ", line 7: Malformed IP address"), std::string::npos);
  EXPECT_TRUE(ip_filter.refusing);
  EXPECT_FALSE(ip_accepted(server.my_addr));

  load("%IPACCEPT THIS.THIS.THIS.*\n", 2000);
  EXPECT_FALSE(ip_filter.refusing);
  EXPECT_TRUE(ip_accepted(net::addr_from(ip(192, 168, 7, 99))));
  EXPECT_FALSE(ip_accepted(net::addr_from(ip(192, 168, 8, 20))));
  // A file without %IPACCEPT admits every address again.
  load("f:g::1\n", 3000);
  EXPECT_TRUE(ip_accepted(net::addr_from(ip(192, 168, 8, 20))));

  std::string name(128, 's');
  load("%SERVER " + name + "\n", 4000);
  EXPECT_NE(logged().find(path + ", line 1: Invalid server \""), std::string::npos);
}

// Who is a member: user items, @host items, and address members, which are
// found only where commas set them apart.
TEST_F(ResvLoadTest, Members) {
  struct Case {
    const char* members;
    const char* user;
    const char* host;
    uint32_t addr;
    bool member;
  };
  // Inside 10.1.1.*, while the next address differs in the third octet and falls outside it.
  const uint32_t in = ip(10, 1, 1, 7);
  const uint32_t out = ip(10, 1, 2, 7);
  // An empty members field admits everybody, but one holding only separators admits nobody.
  // Between blanks, @10.1.1.* is just a host name, so it matches a host literally called that and
  // not the address 10.1.1.7. Bytes 0x01 and 0x80 separate items, 0x7f does not. The literals are
  // split after the escape because the b of bob is a hex digit and would be read as part of it.
  const Case cases[] = {
      {"", "anyone", "h", out, true},
      {",", "anyone", "h", out, false},
      {" , ,\t", "anyone", "h", out, false},
      {"alice,@10.1.1.*,bob", "alice", "h", out, true},
      {"alice,@10.1.1.*,bob", "bob", "h", out, true},
      {"alice,@10.1.1.*,bob", "carol", "h", in, true},
      {"alice,@10.1.1.*,bob", "carol", "h", out, false},
      {"alice, @10.1.1.* ,bob", "carol", "h", in, true},
      {"alice @10.1.1.* bob", "carol", "h", in, false},
      {"alice @10.1.1.* bob", "carol", "10.1.1.*", out, true},
      {"alice @10.1.1.* bob", "bob", "h", out, true},
      {"Alice", "alice", "h", out, false},
      {"@h1 @h2", "x", "h2", out, true},
      {"@H2", "x", "h2", out, false},
      {"alice\x01"
       "bob",
       "bob", "h", out, true},
      {"alice\x80"
       "bob",
       "bob", "h", out, true},
      {"alice\x7f", "alice\x7f", "h", out, true},
      {"@THIS", "x", "h", out, true},  // malformed: an empty pattern matches all
      {"x,@THIS.THIS.THIS.*", "y", "h", ip(192, 168, 7, 1), true},
      {"x,@THIS.THIS.THIS.*", "y", "h", ip(192, 168, 6, 1), false},
      {"x,@this.10.*.*", "y", "h", ip(192, 10, 0, 0), true},
      {"x,@10.1-3.*.*", "y", "h", ip(10, 3, 200, 1), true},
      {"x,@10.1-3.*.*", "y", "h", ip(10, 4, 0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // Each case loads a file of one line, so the head of the chain is the entry under test.
    reset_resv_file(resv_file);
    load(std::string("f:g:") + c.members + ":1\n");
    ASSERT_EQ(resv_file.status, kResvLoaded);
    EXPECT_EQ(matchResvMembers(c.user, c.host, net::addr_from(c.addr), *resv_file.chain), c.member);
  }
  // Comes from the @THIS row, whose single word gives one octet where four are needed. The entry
  // is still loaded.
  EXPECT_NE(logged().find(path + ", line 1: Malformed IP address"), std::string::npos);
}

// Items are compared by their first 78 characters.
TEST_F(ResvLoadTest, MemberItemsAreCutToSeventyEightCharacters) {
  std::string name(78, 'u');
  load("f:g:" + name + "tail:1\n");
  ASSERT_EQ(resv_file.status, kResvLoaded);
  const Resv_t& e = *resv_file.chain;
  EXPECT_TRUE(matchResvMembers(name.c_str(), "h", net::addr_from(0), e));
  // Only the item is cut, not the caller's name: 82 characters are compared with the 78 that were
  // kept, and differ.
  EXPECT_FALSE(matchResvMembers((name + "tail").c_str(), "h", net::addr_from(0), e));
}

class ResvReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    logging::log_init();
    // Also returns last_resv_check to 0, which the timer tests start from.
    reset_resv_file(resv_file);
    path = dir.file("resv.txt");
    testing::write_file(path, "# nothing\n");
    set_mtime(1000);
    // checkResvFile takes no path; this is the file it examines.
    server.resource_file = path;
    loadResvFile(path.c_str(), resv_file);
    ASSERT_EQ(resv_file.status, kResvLoaded);
    ASSERT_EQ(resv_file.mtime.tv_sec, 1000);
  }
  void TearDown() override {
    reset_resv_file(resv_file);
    server_reset();
  }
  // Changes only the time and leaves the content alone, so a reload seen afterwards was caused by
  // the time.
  void set_mtime(time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }

  testing::TempDir dir;
  std::string path;
};

// The limited check looks at the file at most once every 10 seconds and
// reloads it only when its modification time has changed.
TEST_F(ResvReloadTest, LimitedCheckLooksEveryTenSecondsAndFollowsTheModificationTime) {
  checkResvFile(kNow, true);
  EXPECT_EQ(resv_file.last_resv_check, kNow);
  set_mtime(2000);
  // Exactly 10 seconds is still too soon; the look happens at 11. The skipped call must not move
  // the timer, or frequent calls would put off the next look forever.
  checkResvFile(kNow + 10, true);
  EXPECT_EQ(resv_file.mtime.tv_sec, 1000) << "looked again within 10 seconds";
  EXPECT_EQ(resv_file.last_resv_check, kNow);
  checkResvFile(kNow + 11, true);
  EXPECT_EQ(resv_file.mtime.tv_sec, 2000);
  EXPECT_EQ(resv_file.last_resv_check, kNow + 11);

  // A file that cannot be examined still counts as a check.
  std::remove(path.c_str());
  // 19 seconds after the last look, so the interval has passed. The status stays loaded because
  // the check gives up before calling the loader, which would have set kResvNoFile.
  checkResvFile(kNow + 30, true);
  EXPECT_EQ(resv_file.last_resv_check, kNow + 30);
  EXPECT_EQ(resv_file.status, kResvLoaded) << "a vanished file is not reloaded";
}

// A file replaced within the second of the last load is a change too.
TEST_F(ResvReloadTest, ChangeWithinTheSameSecondIsSeen) {
  // Access time, then modification time. The seconds equal those of the first load, so only a
  // comparison that includes the nanoseconds notices the change.
  timespec times[2] = {{1000, 700000000}, {1000, 700000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  checkResvFile(kNow, false);
  EXPECT_EQ(resv_file.mtime.tv_nsec, 700000000);
}

TEST_F(ResvReloadTest, UnlimitedCheckLeavesTheTimerAlone) {
  set_mtime(3000);
  // With false the check looks at once and does not record when, so it never delays the next
  // limited check.
  checkResvFile(kNow, false);
  EXPECT_EQ(resv_file.mtime.tv_sec, 3000);
  EXPECT_EQ(resv_file.last_resv_check, 0);
}

}  // namespace
}  // namespace tlmd::policy
