// Tokens under wall-clock steps, seen from outside: the real server runs
// with libfaketime preloaded (Debian's faketime package), which steps the
// server's wall clock while the test runs and leaves its monotonic clock
// alone, as a time daemon stepping the system clock does. Silence is
// measured on the monotonic clock, so a step either way neither buries a
// client that keeps talking nor spares one that has stopped; dates (log
// lines, reply stamps, ULIST times, the start time) follow the step.
//
// The clean-up pass runs once a minute, so each test waits for one pass
// after its step; the two run side by side under ctest.

#include <glob.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "net/protocol.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr time_t kStep = 3600;
// A pass every 60 seconds, plus room for a slow (sanitizer) build.
constexpr std::chrono::seconds kPassWait{80};
constexpr std::chrono::seconds kAliveEvery{2};

// Where Debian and a local install put the multi-threaded library.
std::string faketime_library() {
  for (const char* pattern :
       {"/usr/lib/*/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1",
        "/usr/local/lib/faketime/libfaketimeMT.so.1"}) {
    glob_t g{};
    bool found = glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    std::string path = found ? g.gl_pathv[0] : "";
    globfree(&g);
    if (found) return path;
  }
  return "";
}

// A "YY-Mon-DD HH:MM:SS" log time (the server runs in UTC) in seconds since
// 1970; -1 when the line has no such time.
time_t line_time(const std::string& line) {
  if (dated_message(line).empty()) return -1;
  tm parts{};
  const char* end = strptime(line.c_str(), "%y-%b-%d %H:%M:%S", &parts);
  return end == nullptr ? -1 : timegm(&parts);
}

// The time of a dump line "\t<label>\t<time>", or -1 when line is not one.
time_t dump_time(const std::string& line, const std::string& label) {
  std::string head = "\t" + label + "\t";
  if (line.rfind(head, 0) != 0) return -1;
  tm parts{};
  const char* end = strptime(line.c_str() + head.size(), "%y-%b-%d %H:%M:%S", &parts);
  return end == nullptr ? -1 : timegm(&parts);
}

// The time in a reply's stamp ("%02x%08lx").
time_t stamp_time(const Packet_t& p) {
  return static_cast<time_t>(
      std::strtoul(reply_text(p, net::kOffStamp + 2, 8).c_str(), nullptr, 16));
}

class ClockStepTest : public GrantServerTest {
 protected:
  // Starts a server with its wall clock under the test's control (offset 0
  // for now) and no initialization period; skips without libfaketime.
  void start_stepped(const std::string& packs) {
    std::string library = faketime_library();
    if (library.empty()) GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed";
    offset_file_ = s.dir.file("faketime");
    set_offset(0);
    write_file(s.dir.file("packs.txt"), packs);
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        "LD_PRELOAD=" + library,
        "FAKETIME_TIMESTAMP_FILE=" + offset_file_,
        "FAKETIME_NO_CACHE=1",
        "FAKETIME_DONT_FAKE_MONOTONIC=1",
        "NO_FAKE_STAT=1",
        "TZ=UTC",
        // The preloaded library comes before the sanitizer runtime.
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
            (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0",
    };
    ASSERT_TRUE(start_test_server(
        &s, {"StartTime=0", "Verbosity=9", "PackFile=" + s.dir.file("packs.txt")}, env))
        << read_file(s.proc.stderr_path);
    started_ = time(nullptr);
  }
  // Steps the server's wall clock to real time + secs, in one rename so that
  // the library never reads half a file.
  void set_offset(time_t secs) {
    std::string tmp = offset_file_ + ".new";
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) of a literal
    // added to a string in a Release build.
    std::string text = secs < 0 ? "" : "+";
    text.append(std::to_string(secs)).append("\n");
    write_file(tmp, text);
    ASSERT_EQ(std::rename(tmp.c_str(), offset_file_.c_str()), 0);
  }
  // Steps the clock and checks, in a reply's stamp, that the step took hold.
  void step(ProtoClient* c, time_t secs) {
    ASSERT_NO_FATAL_FAILURE(set_offset(secs));
    Packet_t r{};
    ASSERT_EQ(simple_request(c, net::kAlive, &r), 'K');
    time_t now = time(nullptr);
    ASSERT_NEAR(static_cast<double>(stamp_time(r)), static_cast<double>(now + secs), 3.0)
        << "the reply stamp carries the stepped wall clock";
  }
  // Whether a line containing text is dated after real time from + secs,
  // the server's wall clock then.
  bool logged_after(const std::string& text, time_t from, time_t secs) {
    for (const std::string& l : read_lines(s.log))
      if (l.find(text) != std::string::npos && line_time(l) >= from + secs) return true;
    return false;
  }
  // The time of the first line containing text; -1 when there is none.
  time_t logged_at(const std::string& text) {
    for (const std::string& l : read_lines(s.log))
      if (l.find(text) != std::string::npos) return line_time(l);
    return -1;
  }
  static std::string tag(const ProtoClient& c) {
    return c.user + "@" + c.host + "," + c.display + " [" + std::to_string(c.cid) + "]: ";
  }

  std::string offset_file_;
  time_t started_ = 0;
};

// Three holders keep talking (every 2 s, against a zombie interval of 15 s)
// while the clock jumps an hour ahead: nobody is buried, nobody loses a
// token, and the queued newcomer gets nothing. Dates (ULIST, the dump, the
// start time) show the new hour; the uptime does not.
TEST_F(ClockStepTest, AForwardStepBuriesNobody) {
  ASSERT_NO_FATAL_FAILURE(start_stepped("PACK f 1 1 3\n"));
  std::vector<std::unique_ptr<ProtoClient>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<ProtoClient>());
    char user[16];  // not "h" + std::to_string(i): GCC 12's false -Wrestrict
    std::snprintf(user, sizeof user, "h%d", i);
    ASSERT_NO_FATAL_FAILURE(join(holders.back().get(), user));
    ASSERT_EQ(simple_request(holders.back().get(), net::kSetZombie, nullptr, 15), 'K');
    ASSERT_EQ(status(get(holders.back().get(), "f", 0)), 'K');
  }
  ProtoClient newcomer;
  ASSERT_NO_FATAL_FAILURE(join(&newcomer, "new"));
  ASSERT_EQ(status(get(&newcomer, "f", kQueue)), 'q');

  time_t stepped_at = time(nullptr);
  ASSERT_NO_FATAL_FAILURE(step(&newcomer, kStep));
  // Keep every client talking until a clean-up pass has run on the stepped
  // clock, then one round more.
  auto deadline = Clock::now() + kPassWait;
  bool passed = false;
  while (!passed && Clock::now() < deadline) {
    passed = logged_after("BURY_ZOMBIES: Done", stepped_at, kStep);
    for (auto& h : holders) ASSERT_EQ(simple_request(h.get(), net::kAlive), 'K') << h->user;
    ASSERT_EQ(simple_request(&newcomer, net::kAlive), 'K');
    if (!passed) std::this_thread::sleep_for(kAliveEvery);
  }
  ASSERT_TRUE(passed) << "no clean-up pass after the step\n" << read_file(s.log);

  EXPECT_EQ(count_log("]: Zombie."), 0) << read_file(s.log);
  Packet_t r = get(&newcomer, "f", kQueue);
  EXPECT_EQ(status(r), 'q') << "the newcomer is still waiting";
  EXPECT_EQ(value_at_190(r), 1);
  time_t wall = time(nullptr) + kStep;
  for (long cid = 1; cid <= 3; ++cid) {
    SCOPED_TRACE(cid);
    Packet_t req = request(&newcomer, net::kUlist);
    put_feature(&req, "f");
    put_arg_hex(&req, cid);
    ASSERT_TRUE(transact(&newcomer, req, &r));
    ASSERT_EQ(status(r), 'K');
    EXPECT_EQ(reply_hex(r, net::kOffCid, 4), holders[cid - 1]->cid);
    EXPECT_EQ(r.b[net::kOffClientState], net::kHolderConnected);
    // Stored before the step or after it, each time shows as today's date.
    EXPECT_NEAR(reply_hex(r, net::kOffAliveTime, 8), wall, 5);
    EXPECT_NEAR(reply_hex(r, net::kOffStartedTime, 8), started_ + kStep, 5);
    EXPECT_NEAR(reply_hex(r, net::kOffGrantSince, 8), started_ + kStep, 5);
  }

  // The dump shows the same dates.
  ASSERT_EQ(simple_request(&newcomer, 'd'), 'K');
  ASSERT_TRUE(wait_for_text(s.log, "END OF DUMP", kLogWait));
  int started_lines = 0, alive_lines = 0;
  for (const std::string& l : read_lines(s.log)) {
    if (time_t t = dump_time(l, "Started"); t != -1) {
      ++started_lines;
      EXPECT_NEAR(static_cast<double>(t), static_cast<double>(started_ + kStep), 5.0) << l;
    }
    if (time_t t = dump_time(l, "Alive"); t != -1) {
      ++alive_lines;
      EXPECT_NEAR(static_cast<double>(t), static_cast<double>(wall), 5.0) << l;
    }
  }
  EXPECT_EQ(started_lines, 4);
  EXPECT_EQ(alive_lines, 4);

  Packet_t req = request(&newcomer, net::kStats);
  put_arg_hex(&req, net::kStatsPageServer);
  ASSERT_TRUE(transact(&newcomer, req, &r));
  ASSERT_EQ(status(r), 'K');
  ASSERT_EQ(static_cast<char>(r.b[net::kOffStatsKind]), net::kPageServer);
  for (int i = 0; i < r.b[net::kOffStatsCount]; ++i) {
    const unsigned char* e = r.b + net::kOffStatsEntries + i * net::kLenStatsEntry;
    auto value = static_cast<int64_t>(net::le_get64(e + 1));
    if (e[0] == net::kStatUptime) {
      EXPECT_LT(value, 200) << "the uptime does not take the step";
    }
    if (e[0] == net::kStatStarted) {
      EXPECT_NEAR(static_cast<double>(value), static_cast<double>(started_ + kStep), 5.0);
    }
  }
}

// The clock jumps an hour back, then the holder of the only token falls
// silent (zombie interval 5 s): the next clean-up pass, at most a minute
// later, buries it, and the waiting client gets the token.
TEST_F(ClockStepTest, ABackwardStepStillBuriesTheSilent) {
  ASSERT_NO_FATAL_FAILURE(start_stepped("PACK f 1 1 1\n"));
  ProtoClient holder, waiter;
  ASSERT_NO_FATAL_FAILURE(join(&holder, "holder"));
  ASSERT_NO_FATAL_FAILURE(join(&waiter, "waiter"));
  ASSERT_EQ(simple_request(&holder, net::kSetZombie, nullptr, 5), 'K');
  ASSERT_EQ(status(get(&holder, "f", 0)), 'K');
  ASSERT_EQ(status(get(&waiter, "f", kQueue)), 'q');

  ASSERT_NO_FATAL_FAILURE(step(&holder, -kStep));
  // From here on the holder sends nothing, as if killed.
  auto silent_from = Clock::now();
  std::string zombie = tag(holder) + "Zombie.";
  bool buried = false;
  while (!buried && Clock::now() < silent_from + kPassWait) {
    ASSERT_EQ(simple_request(&waiter, net::kAlive), 'K');
    buried = count_log(zombie) > 0;
    if (!buried) std::this_thread::sleep_for(kAliveEvery);
  }
  ASSERT_TRUE(buried) << "the silent holder was not buried\n" << read_file(s.log);
  EXPECT_NEAR(static_cast<double>(logged_at(zombie)), static_cast<double>(time(nullptr) - kStep),
              5.0)
      << "dated on the stepped clock";
  expect_log("LID 1 returned");
  EXPECT_EQ(status(get(&waiter, "f", kQueue)), 'K') << "the freed token goes to the waiter";
}

}  // namespace
}  // namespace tlmd::testing
