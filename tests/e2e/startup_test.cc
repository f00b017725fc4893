// Start-up, settings and the fatal-exit path, seen from outside: the real
// server binary on a temporary configuration directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "net/addr.h"
#include "support/e2e.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;
// One limit serves both log waits and exit waits. It equals the default initialization period of 5
// seconds, so tests that keep the default wait for a banner line, and the one that waits for
// "Listening" sets StartTime=0.
constexpr milliseconds kStartWait{5000};

// Ends a running server with SIGTERM and checks it went.
void stop(ServerProcess* proc) {
  kill(proc->pid, SIGTERM);
  // The expected status is the signal's own number, 15 here and 2 in the SIGINT test. A failed
  // ASSERT leaves this helper alone; the calling test carries on.
  ASSERT_EQ(wait_exit(proc, kStartWait), 15);
}

// The line of the server entering itself in its peer table.
std::string own_peer_line() {
  char a[16];
  net::addr_text(net::resolve_host(host_name().c_str()), a);
  return "Peer entered: \"" + host_name() + "\" -  " + a + " " + a + ".";
}

// The line that says how many files the server may open: what this process
// may, the soft limit raised to the 64 the server needs when the hard one
// allows it.
std::string open_files_line() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 64 && files.rlim_max >= 64) files.rlim_cur = 64;
  auto shown = [](rlim_t v) { return std::to_string(v == RLIM_INFINITY ? -1L : long(v)); };
  return "Open files = " + shown(files.rlim_cur) + " at most (hard limit " + shown(files.rlim_max) +
         "; the server needs 64).";
}

TEST(Startup, NoIniFileRunsOnDefaultsAndLogsToStandardError) {
  TempDir dir;
  ServerProcess proc;
  start_server(&proc, dir);
  ASSERT_TRUE(wait_for_text(proc.stderr_path, "No pack file", kStartWait))
      << read_file(proc.stderr_path);
  std::vector<std::string> expected = {
      "ORVA LM 5.0.5 started on " + host_name() + ".",
      "PID = " + std::to_string(proc.pid) + ".",
      "Port = 7371.",
      "Log file = <none>.",
      "Resource file = <none>.",
      "Message level = 3.",
      "Initialization period = 5 seconds.",
      open_files_line(),
      "Limits per host = 4096 sessions, 100 INITs and PUTDATAs a second (bursts of 500), 20 "
      "replies a second to datagrams of no session (bursts of 100); 0 = none.",
      own_peer_line(),
      "No pack file.",
  };
  EXPECT_EQ(log_messages(proc.stderr_path), expected);
  stop(&proc);
}

TEST(Startup, LogFileGetsTheBannerInOrderAndTerminatedLineLast) {
  TempDir dir;
  int port = free_udp_port();
  write_ini(dir, {"Port=" + std::to_string(port), "LogFile=" + dir.file("tlmd.log"), "Debugging=on",
                  "StartTime=0", "Verbosity=4", "ResourceFile=" + dir.file("resv.txt"),
                  "LogFileSizeLimit=10k"});
  write_file(dir.file("resv.txt"), "# nothing reserved\n");
  ServerProcess proc;
  start_server(&proc, dir);
  ASSERT_TRUE(wait_for_text(dir.file("tlmd.log"), "Listening", kStartWait))
      << read_file(dir.file("tlmd.log")) << read_file(proc.stderr_path);
  stop(&proc);

  std::vector<std::string> expected = {
      "ORVA LM 5.0.5 started on " + host_name() + ".",
      "DEBUG mode is on.",
      "PID = " + std::to_string(proc.pid) + ".",
      "Port = " + std::to_string(port) + ".",
      "Log file = " + dir.file("tlmd.log") + ".",
      "Resource file = " + dir.file("resv.txt") + ".",
      "Message level = 4.",
      "Max log file size = 10240 bytes.",
      "Initialization period = 0 seconds.",
      open_files_line(),
      "Limits per host = 4096 sessions, 100 INITs and PUTDATAs a second (bursts of 500), 20 "
      "replies a second to datagrams of no session (bursts of 100); 0 = none.",
      own_peer_line(),
      "Loaded resource " + dir.file("resv.txt") + ".",
      "No pack file.",
      "Listening.",
      "Received signal 15. ORVA LM Terminated.",
  };
  EXPECT_EQ(log_messages(dir.file("tlmd.log")), expected);
  EXPECT_EQ(read_file(proc.stderr_path), "") << "standard error is quiet once the log is a file";
  EXPECT_NE(read_file(dir.file("events")).find("Received signal 15"), std::string::npos);
}

TEST(Startup, SigintEndsWithItsNumber) {
  TempDir dir;
  write_ini(dir, {"Port=" + std::to_string(free_udp_port())});
  ServerProcess proc;
  start_server(&proc, dir);
  // A banner line shows that the server is up before the signal is sent.
  ASSERT_TRUE(wait_for_text(proc.stderr_path, "Initialization period", kStartWait));
  kill(proc.pid, SIGINT);
  EXPECT_EQ(wait_exit(&proc, kStartWait), 2);
  std::vector<std::string> lines = log_messages(proc.stderr_path);
  // Calling back() on an empty vector is undefined, so an empty log has to end the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Received signal 2. ORVA LM Terminated.");
}

TEST(Startup, SecondServerOnTheSamePortEnds) {
  TempDir dir;
  // Separate directories keep the logs and events of the two servers apart; the port is what they
  // share.
  TempDir dir2;
  int port = free_udp_port();
  write_ini(dir, {"Port=" + std::to_string(port)});
  write_ini(dir2, {"Port=" + std::to_string(port), "LogFile=" + dir2.file("tlmd.log")});
  ServerProcess first;
  start_server(&first, dir);
  // The first server must hold the port before the second starts, or either of them could be the
  // one that fails. The endpoint is open by the time the banner appears.
  ASSERT_TRUE(wait_for_text(first.stderr_path, "Initialization period", kStartWait));

  ServerProcess second;
  start_server(&second, dir2);
  EXPECT_EQ(wait_exit(&second, kStartWait), 255);
  // The endpoint opens before the log file: the message goes to standard error.
  std::vector<std::string> lines = log_messages(second.stderr_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "ORVA LM is already running (Address already in use). ORVA LM Terminated.");
  EXPECT_NE(read_file(dir2.file("events")).find("ORVA LM is already running"), std::string::npos);
  stop(&first);
}

TEST(Startup, MissingReservationFileIsFatal) {
  TempDir dir;
  // Nothing creates missing.txt, so the load fails and the server ends itself with 255, the same
  // status as for a port in use.
  write_ini(dir,
            {"Port=" + std::to_string(free_udp_port()), "ResourceFile=" + dir.file("missing.txt")});
  ServerProcess proc;
  start_server(&proc, dir);
  EXPECT_EQ(wait_exit(&proc, kStartWait), 255);
  std::vector<std::string> lines = log_messages(proc.stderr_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Resource file failure. ORVA LM Terminated.");
}

// The text in line is written to the INI file as it stands and also names the test, so a type used
// with case_name needs a member called line.
struct BadSetting {
  const char* line;
  const char* event_text;
};

class BadSettingTest : public ::testing::TestWithParam<BadSetting> {};

// Test names from the INI line: "Verbosity=0" becomes "Verbosity_0".
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // The index keeps names unique when two lines differ just in replaced characters. The first bad
  // setting, "Verbosity=0", gives "0_Verbosity_0".
  std::string name = std::to_string(info.index) + "_";
  for (const char* p = info.param.line; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// A bad value reaches the event log twice (process entry and start-up) and
// the process ends with a non-zero status.
TEST_P(BadSettingTest, IsReportedTwiceAndStopsTheServer) {
  TempDir dir;
  write_ini(dir, {"Port=" + std::to_string(free_udp_port()), GetParam().line});
  ServerProcess proc;
  start_server(&proc, dir);
  int status = wait_exit(&proc, kStartWait);
  EXPECT_GT(status, 0);
  int count = 0;
  for (const std::string& l : read_lines(dir.file("events"))) {
    if (l.find(GetParam().event_text) == std::string::npos) continue;
    // rfind with position 0 can match only at the start of the line, so a result of 0 means that
    // the line begins with this prefix.
    EXPECT_EQ(l.rfind("Service Control Manager: Orva LM error: ", 0), 0u) << l;
    ++count;
  }
  EXPECT_EQ(count, 2) << read_file(dir.file("events"));
}

// Several cases sit next to an accepted value: Zombie=179 is one below the minimum of 180, and 10K
// differs from a valid 10k by its capital. The messages name option letters such as -v even though
// the value came from the INI file.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingTest,
    ::testing::Values(BadSetting{"Verbosity=0", "bad number after -v: 0"},
                      BadSetting{"Verbosity=abc", "bad number after -v: abc"},
                      BadSetting{"StartTime=30s", "bad number after -s: 30s"},
                      BadSetting{"Zombie=179", "Minimum -z (zombie) period is 180 seconds"},
                      BadSetting{
                          "LogFileSizeLimit=10K",
                          "Unknown units after -m; use b, k, m for bytes, kbytes, megabytes"},
                      BadSetting{"LogFileSizeLimit=big", "Invalid number after -m"},
                      BadSetting{"Port=70000", "bad port number: 70000"}),
    case_name<BadSetting>);

// The log is opened by the server thread alone, so this one is reported once.
TEST(Startup, UnwritableLogFileStopsTheServer) {
  TempDir dir;
  // The directory no-such-dir is never created, so opening the log for appending must fail.
  write_ini(dir, {"Port=" + std::to_string(free_udp_port()),
                  "LogFile=" + dir.file("no-such-dir/tlmd.log")});
  ServerProcess proc;
  start_server(&proc, dir);
  EXPECT_GT(wait_exit(&proc, kStartWait), 0);
  EXPECT_NE(read_file(dir.file("events"))
                .find("Can't append to log file \"" + dir.file("no-such-dir/tlmd.log") + "\"."),
            std::string::npos)
      << read_file(dir.file("events"));
}

struct GoodSetting {
  const char* line;
  const char* banner_line;  // "" when the banner must not mention it
};

class GoodSettingTest : public ::testing::TestWithParam<GoodSetting> {};

TEST_P(GoodSettingTest, ShowsInTheBanner) {
  TempDir dir;
  write_ini(dir, {"Port=" + std::to_string(free_udp_port()), GetParam().line});
  ServerProcess proc;
  start_server(&proc, dir);
  // The initialization period is printed after the other settings checked here, so once it appears
  // the line sought should be there too.
  ASSERT_TRUE(wait_for_text(proc.stderr_path, "Initialization period", kStartWait))
      << read_file(proc.stderr_path);
  stop(&proc);
  std::vector<std::string> lines = log_messages(proc.stderr_path);
  bool found = false;
  // The whole line must be equal, so "Max log file size = 100 bytes." would not pass for a longer
  // number.
  for (const std::string& l : lines) found = found || l == GetParam().banner_line;
  EXPECT_TRUE(found) << read_file(proc.stderr_path);
  // An accepted setting must leave no complaint: the events may hold nothing but the signal that
  // stop() sends.
  for (const std::string& l : read_lines(dir.file("events")))
    EXPECT_NE(l.find("Received signal 15"), std::string::npos) << "unexpected event: " << l;
}

// Units are powers of 1024 and may follow a fraction or a space: 2m is 2 * 1024 * 1024 = 2097152,
// 1.5k is 1536, and a bare 100 is bytes. The banner has no line for Zombie, so its case looks for
// the default message level and proves just that 180 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Settings, GoodSettingTest,
    ::testing::Values(GoodSetting{"LogFileSizeLimit=2m", "Max log file size = 2097152 bytes."},
                      GoodSetting{"LogFileSizeLimit=1.5k", "Max log file size = 1536 bytes."},
                      GoodSetting{"LogFileSizeLimit=100", "Max log file size = 100 bytes."},
                      GoodSetting{"LogFileSizeLimit=3 b", "Max log file size = 3 bytes."},
                      GoodSetting{"Zombie=180", "Message level = 3."},
                      GoodSetting{"StartTime=0", "Initialization period = 0 seconds."},
                      GoodSetting{"Verbosity=9", "Message level = 9."},
                      GoodSetting{"Debugging=on", "DEBUG mode is on."}),
    case_name<GoodSetting>);

TEST(Startup, DebuggingYesLeavesFlushingOff) {
  TempDir dir;
  write_ini(dir, {"Port=" + std::to_string(free_udp_port()), "Debugging=yes"});
  ServerProcess proc;
  start_server(&proc, dir);
  ASSERT_TRUE(wait_for_text(proc.stderr_path, "Initialization period", kStartWait));
  stop(&proc);
  // The value "yes" does not stop the server, but it does not count as "on" either. The DEBUG line
  // would come before the line waited for, so its absence is not a matter of timing.
  EXPECT_EQ(read_file(proc.stderr_path).find("DEBUG mode"), std::string::npos);
}

}  // namespace
}  // namespace tlmd::testing
