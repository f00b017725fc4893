// Termination signals, turned into work for the server thread.
//
// The handler itself only records the signal number and writes one byte to a
// pipe; the server thread sees the pipe become readable while it waits for a
// packet and runs the action (server_exit) there.
#pragma once

namespace tlmd::platform {

using SignalAction = void (*)(int signo);

// Installs handlers for SIGINT and SIGTERM that record the signal and wake
// the server thread; action runs later on that thread. False on failure.
bool signals_install(SignalAction action);
// The read end of the wake pipe, or -1 before signals_install.
int signal_wake_fd();
// Runs the action for a recorded signal, if any (called by the server thread
// when the wake pipe is readable). Returns false when none was pending.
bool signal_serve();

}  // namespace tlmd::platform
