#include "util/clock.h"

namespace tlmd::util {

namespace {

// The pinned time, or 0 while the system clock is in use.
time_t test_clock = 0;

}  // namespace

time_t now_seconds() { return test_clock != 0 ? test_clock : time(nullptr); }

void set_test_clock(time_t t) { test_clock = t; }

void advance_test_clock(time_t secs) {
  if (test_clock == 0) return;
  test_clock += secs;
}

}  // namespace tlmd::util
