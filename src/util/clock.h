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

// Whether a job last run at last, meant to run at most every interval
// seconds, must wait at now. A clock set back below last does not make it
// wait for as long as the clock went back.
inline bool runs_too_soon(time_t now, time_t last, time_t interval) {
  return now >= last && now < last + interval;
}

}  // namespace tlmd::util
