// Start-up, settings and the service wrapper: how the server comes up, reads
// its INI file, reports fatal errors and ends.
//
// Process entry sets the defaults, reads the settings and hands over to the
// service controller (platform/svcctl.h); the service main routine runs
// server_start on its own thread and waits for the stop event. server_start brings every subsystem
// up in order and enters the receive loop; server_exit is the one path by which the server ends
// itself after a fatal error, a signal or a DIE request.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tlmd {

// Outcome of reading a size value such as "10k" or "1.5 m".
enum class SizeParse { kOk, kBadNumber, kBadUnits };
// Reads a number with an optional unit word (first letter b, k or m, lower
// case only) into bytes, truncated toward zero.
SizeParse parse_size_value(const char* text, long* bytes);

// Sets the hooks by which each layer reaches the layers above it (see
// layers.cc); start-up and the tests call it before anything else runs.
void connect_layers();
// Puts every subsystem's state back to its start: no clients, packs,
// waiters, reservations, peers, election or data directories.
void reset_state();

// The reload of a SIGHUP (signo), on the server thread: reopens the log
// file, reads the reservation file and the pack file again, and logs one
// line saying what changed.
void reload(int signo);

// One bad value of the INI file: its key, the value and the text reported.
struct SettingProblem {
  std::string key;
  std::string value;
  std::string text;
};
// Reads the keys of the INI file in their order and applies each value found;
// report is called for each bad value, and reading goes on with the next key.
void read_options(const std::function<void(const SettingProblem&)>& report);
// read_options with each problem sent to service_error; with echo set, also
// one line on standard error naming the INI file, the key and the value.
void get_options(bool echo = false);

// What the server does not use in the INI file: a missing file or directory
// (line 0), unknown sections and keys (their line).
struct IniWarning {
  int line;
  std::string text;
};
std::vector<IniWarning> ini_warnings();
// Reports each of ini_warnings as an event and on standard error.
void warn_ini();

// Keeps a copy of standard error (close-on-exec) for say, before the log
// may point descriptor 2 elsewhere.
void keep_stderr();
// Writes "tlmd: " and the text as one line to the standard error the process
// started with.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The usage text of the command line.
extern const char kUsage[];
// Runs the configuration check of --check: prints every problem and a
// summary on standard output, binds and writes nothing; returns the exit
// status (0 when start-up would succeed, 1 otherwise).
int run_check();

// The server thread's life after start-up: takes every datagram waiting in
// one receive, runs the periodic jobs before each and hands it to the
// dispatcher, then sends the batch's replies and writes its log lines
// together; waits (running the jobs every 10 s) only when none is waiting,
// and serves signals and pauses between batches. Never returns.
[[noreturn]] void listen_loop();

// The body of the server thread; argv[0] is the service name. Never returns.
[[noreturn]] void server_start(int argc, char** argv);

// Formats a message (at most 127 characters), reports it through
// service_error, logs "%s. %s Terminated", closes the sockets and ends the
// process with status (a negative status ends it with status & 0xff).
[[noreturn]] void server_exit(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Sends the queued replies, flushes every stream and ends the process with
// status & 0xff, without tearing down what the other threads still use.
[[noreturn]] void end_process(int status);

// Writes the banner lines to the log and flushes it.
void log_banner();

// Records last_error, writes an error event ("Orva LM error: %d" and text)
// and sets the stop event. Does not end the process.
void service_error(const char* text);

// Tells the service main routine that server_exit ends the process, so that
// the stop event set on the way does not end it first.
void service_begin_exit();

// The service main routine, run by the controller on its own thread: starts
// the server thread, reports running, waits for the stop event and reports
// stopped with last_error.
void service_main(int argc, char** argv);

// Fills the service's status record (controls accepted: none while start
// pending, stop and pause/continue otherwise) and reports it; a failed report
// goes to service_error ("SetServiceStatus"). Returns whether it succeeded.
bool report_status(int state, int exit_code, int check_point, int wait_hint);

// The state last reported.
int service_state();

// Called by the server thread between two packets: while the service is
// paused, waits here (still serving termination signals) until it is
// continued.
void service_gate();

// Process entry: defaults, settings, hand-over to the service controller.
// Returns the process's exit status: last_error once the service stopped.
int process_entry();

// The system error code recorded by the latest service_error (0 before any).
int last_error();

// Resets the service state (stop event, last_error) for tests.
void service_reset();

}  // namespace tlmd
