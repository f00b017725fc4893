// The one place that reads the clock, in two readings.
//
// The server clock (now_seconds) measures every duration: silence, hold and
// zombie periods, the initialization period, the clean-up pass, peer
// time-outs, waits and rate limits. It is the wall time read once when the
// process first asks, plus the monotonic time elapsed since, so its values
// look like dates while nobody steps the system clock, are never 0, and never
// jump when somebody does. Every time the server stores is on this clock.
//
// The wall clock (wall_seconds) is for dates that leave the process: log
// time stamps, reply stamps, the times a reply or the dump shows. wall_of
// turns a stored server-clock time into the date it stands for now.
//
// Tests pin both readings with set_test_clock(), move both with
// advance_test_clock(), and step the wall reading alone with
// step_test_wall_clock(), as a clock step by an operator or a time daemon
// would.
#pragma once

#include <cstdint>
#include <ctime>

namespace tlmd::util {

// Milliseconds of the monotonic clock, for pacing that seconds are too
// coarse for (the replication's resends and asks); never pinned by tests.
int64_t now_ms();

// The server clock in seconds: monotonic, never 0; the pinned server time
// while a test clock is set.
time_t now_seconds();
// The wall clock in seconds since 1970; the pinned wall time while a test
// clock is set.
time_t wall_seconds();
// The wall clock in milliseconds since 1970 (UTC), for the times the usage
// history records; the pinned wall time (whole seconds) while a test clock
// is set.
int64_t wall_ms();
// The wall-clock date of t, a server-clock time: t moved by the steps the
// wall clock has taken since start-up. 0 ("not set") stays 0.
time_t wall_of(time_t t);

// Pins both readings at t; t == 0 goes back to the system clocks.
void set_test_clock(time_t t);
// Moves both pinned readings by secs, as time passing does (no effect on the
// system clocks).
void advance_test_clock(time_t secs);
// Steps the pinned wall reading alone by secs (no effect on the system
// clocks, nor on the server clock).
void step_test_wall_clock(time_t secs);

// Whether a job last run at last, meant to run at most every interval
// seconds, must wait at now. A clock set back below last does not make it
// wait for as long as the clock went back.
inline bool runs_too_soon(time_t now, time_t last, time_t interval) {
  return now >= last && now < last + interval;
}

}  // namespace tlmd::util
