// Termination and reload signals, turned into work for the server thread, and the wake
// of that thread.
//
// The handler itself only records the signal number and writes one byte to a
// pipe; the server thread sees the pipe become readable while it waits for a
// packet and runs the action (server_exit) there. The same pipe wakes the
// server thread when the service is paused, so that it stops between two
// packets rather than at the next one. A server thread kept busy, that does
// not wait, asks wake_pending between two batches instead.
#pragma once

namespace tlmd::platform {

using SignalAction = void (*)(int signo);

// Installs handlers for SIGINT and SIGTERM that record the signal and wake
// the server thread; action runs later on that thread. SIGHUP is recorded
// the same way and runs the reload action. False on failure.
bool signals_install(SignalAction action);
// The action a SIGHUP runs on the server thread (nullptr: none).
void set_reload_action(SignalAction action);
// The read end of the wake pipe, or -1 before signals_install.
int signal_wake_fd();
// Runs the action for a recorded signal, if any (called by the server thread
// when the wake pipe is readable). Returns false when none was pending.
bool signal_serve();
// True when a signal is recorded or a wake requested and not yet served:
// two loads, no system call.
bool wake_pending();
// Serves what wake_pending saw without a wait: drains the pipe, runs the
// action for a recorded signal and forgets a wake.
void serve_pending();
// Wakes the server thread from its wait (async-signal-safe).
void wake_server();
// True once after each wake_server.
bool take_wake();
// Waits up to ms milliseconds for the wake pipe, serving a pending signal.
void wait_for_wake(int ms);

}  // namespace tlmd::platform
