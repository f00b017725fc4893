// The per-host buckets and the log of refusals, with the time given by the
// test.
#include "limits/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/e2e.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::limits {
namespace {

constexpr uint32_t kHost = 0x0A000005;  // 10.0.0.5
constexpr int64_t kT0 = 1000000;

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    counters_reset();
    server.log_file = dir.file("tlmd.log");
    logging::log_init();
    ASSERT_TRUE(logging::log_open("w"));
    reset_limits(64);
  }
  void TearDown() override {
    logging::log_close();
    server_reset();
    reset_limits();
  }
  std::vector<std::string> messages() {
    logging::log_flush();
    std::vector<std::string> out;
    for (const std::string& l : testing::read_lines(server.log_file))
      out.push_back(testing::dated_message(l));
    return out;
  }
  // How many of n replies to host, asked at once at t, are taken.
  int replies(uint32_t host, int n, int64_t t) {
    int taken = 0;
    for (int i = 0; i < n; ++i) taken += take_reply(host, t) ? 1 : 0;
    return taken;
  }
  testing::TempDir dir;
};

// The bucket: the burst at once, then the rate, never more than the burst
// however long the host kept quiet; each host has its own.
TEST_F(LimitsTest, ABucketGivesItsBurstThenItsRate) {
  server.reply_rate = 20;
  server.reply_burst = 100;
  struct Step {
    int64_t at_ms;
    int asked;
    int taken;
  };
  const Step steps[] = {
      {0, 150, 100},       // the burst
      {50, 10, 1},         // 50 ms give one back
      {1050, 30, 20},      // a second gives 20
      {100000, 500, 100},  // a long silence gives no more than the burst
  };
  for (const Step& s : steps)
    EXPECT_EQ(replies(kHost, s.asked, kT0 + s.at_ms), s.taken) << "at " << s.at_ms;
  EXPECT_EQ(replies(kHost + 1, 150, kT0 + 100000), 100) << "another host has its own bucket";
  EXPECT_EQ(counters.limit_replies, 50u + 9 + 10 + 400 + 50);
  server.reply_rate = 0;
  EXPECT_EQ(replies(kHost, 1000, kT0 + 100000), 1000) << "a rate of 0 is no limit";
}

// Many forged sources cost no memory: a host finds an entry at rest near
// its hash, or shares the overflow entry, whose bucket bounds them all.
TEST_F(LimitsTest, AFloodOfSourcesSharesTheOverflowAndRestingEntriesAreReused) {
  server.reply_rate = 1;
  server.reply_burst = 2;
  // Each of 1,000 hosts spends its burst: the 64 entries fill, the rest
  // share one bucket.
  int taken = 0;
  for (uint32_t h = 1; h <= 1000; ++h) taken += replies(kHost + h, 2, kT0);
  EXPECT_EQ(limits_state.hosts.size(), 64u);
  EXPECT_LE(taken, 64 * 2 + 2);
  EXPECT_GE(taken, 32 * 2);
  // Once their buckets are full again, the entries serve new hosts.
  EXPECT_EQ(replies(kHost + 5000, 2, kT0 + 3000), 2);
}

// One line when a host goes over, one when it keeps under for the quiet
// time, with the count; nothing per datagram.
TEST_F(LimitsTest, AnEpisodeIsLoggedOnceAtItsStartAndOnceAtItsEnd) {
  server.reply_rate = 20;
  server.reply_burst = 100;
  replies(kHost, 300, kT0);
  replies(kHost, 300, kT0 + 5000);
  limits_tick(kT0 + 5000 + kEpisodeQuietMs - 1);
  std::vector<std::string> start = {
      "Host 10.0.0.5 sends more than 20 datagrams a second that belong to no session "
      "(ReplyRate): they are not answered."};
  EXPECT_EQ(messages(), start);
  limits_tick(kT0 + 5000 + kEpisodeQuietMs + 999);  // the tick runs once a second
  std::vector<std::string> both = start;
  both.push_back("Host 10.0.0.5 keeps under ReplyRate again: 400 datagrams refused in 5 s.");
  EXPECT_EQ(messages(), both);
  EXPECT_TRUE(limits_state.episodes.empty());
  // A new episode is a new start line.
  replies(kHost, 300, kT0 + 100000);
  EXPECT_EQ(messages().size(), 3u);
}

// Past kEpisodeLinesPerMinute start lines in a minute, episodes are counted
// and said in one line when the minute ends.
TEST_F(LimitsTest, EpisodesPastTheMinutesBudgetAreSummedUp) {
  reset_limits(4096);
  for (uint32_t h = 0; h < 50; ++h)
    note_refusal(Limit::kSessions, kHost + h, kT0, server.max_sessions_per_host);
  EXPECT_EQ(counters.limit_sessions, 50u);
  limits_tick(kT0 + 60000);
  std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEpisodeLinesPerMinute) + kEpisodeLinesPerMinute + 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "Host 10.0.0.5 has 4096 sessions, its most (MaxSessionsPerHost): its INITs are "
            "refused.");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "30 more hosts went over a limit in the last minute (not logged one by "
                      "one; see tlm stats)."),
            lines.end());
}

}  // namespace
}  // namespace tlmd::limits
