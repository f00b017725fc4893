// What every fuzz target shares: a scratch directory for the files the
// server reads and writes, a UDP socket that swallows every datagram the
// server sends, a log that starts empty for each input, and the way a
// finding ends the run.
//
// The targets run the server's own code in this process. Three things it
// would do outside the process are stood in for here (fuzz_env.cc): host
// names resolve to loopback addresses from a fixed rule instead of asking
// the resolver, error events are dropped instead of going to syslog, and a
// sleep on the target's thread moves the pinned clock on instead of
// waiting. Nothing a target does leaves the loopback interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tlmd::fuzz {

// Host names the stand-in resolver knows besides dotted loopback addresses
// (any other name resolves to an address in 127.200.0.0/16 taken from the
// name, except names starting with "nx", which do not resolve).
inline constexpr const char kThisHost[] = "fuzzhost";  // 127.0.0.9
inline constexpr const char kPeer2[] = "lic2";         // 127.0.0.6
inline constexpr const char kPeer3[] = "lic3";         // 127.0.0.7

// The scratch directory (made on first use under $TMPDIR, removed at exit).
const std::string& scratch_dir();
// A path in the scratch directory.
std::string scratch_path(const std::string& name);
// Writes size bytes to path, replacing it; aborts when it cannot.
void write_bytes(const std::string& path, const void* data, size_t size);
void write_text(const std::string& path, const std::string& text);
// Removes every file of dir (not dir itself).
void empty_dir(const std::string& dir);

// A UDP socket bound to every address on a free port, never read: replies
// and PINGs sent to any loopback address on sink_port() end in its buffer
// (or are dropped once it is full). Made on first use.
int sink_socket();
int sink_port();

// Points the log at path (emptied) at verbosity, with every counter of the
// log back at its start, so that an input logs the same lines whatever ran
// before it.
void fresh_log(const std::string& path, int verbosity);

// Stops the run with a finding: what went wrong and after which step.
[[noreturn]] void finding(const char* kind, const std::string& text);
// The token bookkeeping checked as a debug server checks it after every
// packet; a fault is a finding.
void check_bookkeeping(const char* after);

// While set, a sleep on this thread returns at once and moves the pinned
// clock on by its length (at least one second).
void set_sleep_moves_clock(bool on);

}  // namespace tlmd::fuzz
