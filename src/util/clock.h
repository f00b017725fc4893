// The one place that reads the clock.
//
// Everything that needs "now" in seconds calls now_seconds(), so tests can
// pin time with set_test_clock() and move it with advance_test_clock().
#pragma once

#include <ctime>

namespace tlmd::util {

// Seconds since 1970: the system clock, or the test clock when one is set.
time_t now_seconds();
// Pins the clock at t; t == 0 goes back to the system clock.
void set_test_clock(time_t t);
// Moves a pinned clock by secs (no effect on the system clock).
void advance_test_clock(time_t secs);

}  // namespace tlmd::util
