// The log on a full file system, seen from outside: a real server whose log
// file lives on a small tmpfs (root only) that the test fills and frees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "support/e2e.h"
#include "support/proto.h"
#include "support/smallfs.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};

// While the disk is full the server answers on, the first failed write is
// reported once in the event log, and the lines are lost. Once there is room
// again, a line cut short is ended, the next line starts cleanly, and a line
// says how many were lost.
TEST(LogDisk, FullDiskIsReportedOnceAndLinesStayWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs needs root";
  TestServer s;
  TempDir logs;
  SmallFs fs(logs.path, 64 * 1024);
  ASSERT_TRUE(fs.mounted) << "cannot mount a tmpfs: " << fs.error;
  s.log = logs.file("tlmd.log");
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=9"})) << read_file(s.log);
  ProtoClient c;
  ASSERT_TRUE(client_open(&c, s.port));
  ASSERT_EQ(client_init(&c), 'K');
  ASSERT_TRUE(fs.fill());

  // Verbosity 9 writes several lines per request: far more than the last
  // page of the log file can take.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(simple_request(&c, net::kAlive), 'K') << i;
  const std::string failed = "Can't write log file \"" + s.log + "\": No space left on device";
  ASSERT_TRUE(wait_for_text(s.dir.file("events"), failed, kWait));

  fs.unfill();
  ASSERT_EQ(simple_request(&c, net::kAlive), 'K');
  ASSERT_TRUE(wait_for_text(s.log, ": Log writes failed (No space left on device): ", kWait))
      << read_file(s.log);
  int reports = 0;
  for (const std::string& l : read_lines(s.dir.file("events")))
    reports += l.find(failed) != std::string::npos;
  EXPECT_EQ(reports, 1);

  // No line holds a second time stamp: none was glued to a cut one.
  const std::regex stamp(R"(\d\d-[A-Z][a-z][a-z]-\d\d \d\d:\d\d:\d\d: )");
  for (const std::string& l : read_lines(s.log)) {
    auto n = std::distance(std::sregex_iterator(l.begin(), l.end(), stamp), std::sregex_iterator());
    EXPECT_LE(n, 1) << l;
  }
  ASSERT_EQ(simple_request(&c, net::kAlive), 'K');
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(0)), -1) << "the server goes on";
}

}  // namespace
}  // namespace tlmd::testing
