#include "util/clock.h"

#include <cstdint>

namespace tlmd::util {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// The pinned readings, or test_server == 0 while the system clocks are in use.
time_t test_server = 0;
time_t test_wall = 0;

// The coarse clocks: cheap, good to a scheduler tick, and the wall one is
// the clock time() reads, so that the two readings agree with it.
int64_t read_nanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Where the server clock starts: the wall time at the first reading, and the
// monotonic time read with it.
struct Origin {
  int64_t wall_ns;
  int64_t mono_ns;
};

const Origin& origin() {
  static const Origin o = [] {
    Origin first{read_nanos(CLOCK_REALTIME_COARSE), read_nanos(CLOCK_MONOTONIC_COARSE)};
    // A wall clock that reads 1970 or before still gives a server clock that
    // never reads 0, the value that means "not set".
    if (first.wall_ns < kNanosPerSecond) first.wall_ns = kNanosPerSecond;
    return first;
  }();
  return o;
}

int64_t server_nanos() {
  const Origin& o = origin();
  return o.wall_ns + (read_nanos(CLOCK_MONOTONIC_COARSE) - o.mono_ns);
}

// Whole seconds of a count of nanoseconds, rounded down.
time_t floor_seconds(int64_t ns) {
  int64_t s = ns / kNanosPerSecond;
  return static_cast<time_t>(ns % kNanosPerSecond < 0 ? s - 1 : s);
}

}  // namespace

int64_t now_ms() { return read_nanos(CLOCK_MONOTONIC_COARSE) / 1000000; }

time_t now_seconds() { return test_server != 0 ? test_server : floor_seconds(server_nanos()); }

time_t wall_seconds() {
  return test_server != 0 ? test_wall : floor_seconds(read_nanos(CLOCK_REALTIME_COARSE));
}

int64_t wall_ms() {
  if (test_server != 0) return static_cast<int64_t>(test_wall) * 1000;
  // The fine clock: the coarse one moves in steps of a scheduler tick.
  return read_nanos(CLOCK_REALTIME) / 1000000;
}

time_t wall_of(time_t t) {
  if (t == 0) return 0;
  if (test_server != 0) return t + (test_wall - test_server);
  // The steps taken so far, to the nearest second: without a step the two
  // readings agree to the nanosecond and t comes back as it is.
  int64_t server = server_nanos();
  int64_t step = read_nanos(CLOCK_REALTIME_COARSE) - server;
  int64_t half = kNanosPerSecond / 2;
  int64_t secs = (step >= 0 ? step + half : step - half) / kNanosPerSecond;
  return t + static_cast<time_t>(secs);
}

void set_test_clock(time_t t) {
  test_server = t;
  test_wall = t;
}

void advance_test_clock(time_t secs) {
  if (test_server == 0) return;
  test_server += secs;
  test_wall += secs;
}

void step_test_wall_clock(time_t secs) {
  if (test_server == 0) return;
  test_wall += secs;
}

}  // namespace tlmd::util
