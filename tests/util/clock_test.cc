// The two clock readings: the server clock for durations, the wall clock
// for dates, pinned and stepped through the test seam, and the system
// readings they fall back to.

#include "util/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tlmd::util {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { set_test_clock(0); }
};

// A wall step, either way, moves dates and leaves durations alone: what was
// stamped before the step shows the date it stands for after it.
TEST_F(ClockTest, AWallStepMovesDatesOnly) {
  for (time_t step : {3600L, -3600L, -1000000L}) {
    SCOPED_TRACE(step);
    set_test_clock(1000000);
    time_t alive = now_seconds();
    step_test_wall_clock(step);
    advance_test_clock(10);
    EXPECT_EQ(now_seconds(), 1000010) << "the server clock ignores the step";
    EXPECT_EQ(now_seconds() - alive, 10);
    EXPECT_EQ(wall_seconds(), 1000010 + step);
    EXPECT_EQ(wall_of(alive), 1000000 + step);
    EXPECT_EQ(wall_of(now_seconds()), wall_seconds());
    EXPECT_EQ(wall_of(0), 0) << "not set stays not set";
  }
}

TEST_F(ClockTest, PinnedReadingsMoveTogetherUntilReleased) {
  set_test_clock(5000);
  EXPECT_EQ(now_seconds(), 5000);
  EXPECT_EQ(wall_seconds(), 5000);
  EXPECT_EQ(wall_of(4000), 4000);
  advance_test_clock(-5);
  EXPECT_EQ(now_seconds(), 4995);
  EXPECT_EQ(wall_seconds(), 4995);
  set_test_clock(7000);
  EXPECT_EQ(wall_seconds(), 7000) << "pinning again drops an earlier step";

  set_test_clock(0);
  // Stepping or advancing the system clocks is not possible and must not
  // pin them.
  step_test_wall_clock(3600);
  advance_test_clock(1000000);
  time_t before = time(nullptr);
  time_t wall = wall_seconds();
  time_t server = now_seconds();
  time_t after = time(nullptr);
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  // Nobody steps this machine's clock during the test, so the server clock
  // still reads the date, and wall_of changes nothing.
  EXPECT_GE(server, before);
  EXPECT_LE(server, after);
  EXPECT_EQ(wall_of(server), server);
  EXPECT_EQ(wall_of(12345), 12345);
}

TEST_F(ClockTest, TheServerClockNeverGoesBack) {
  time_t last = now_seconds();
  ASSERT_NE(last, 0);
  for (int i = 0; i < 100000; ++i) {
    time_t t = now_seconds();
    ASSERT_GE(t, last);
    last = t;
  }
}

}  // namespace
}  // namespace tlmd::util
