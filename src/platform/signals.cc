/*
 * Turns signals and wake requests into flags plus a byte on a non-blocking pipe, so that the
 * actions run outside the handlers. The bytes only end a poll; what to do is read from the flags.
 * signal_serve drains the pipe and runs the actions, but leaves wake_requested set until take_wake
 * clears it. Before signals_install creates the pipe, a wake sets its flag and writes nothing.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tlmd::platform {

namespace {

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t reload_requested = 0;
SignalAction signal_action = nullptr;
SignalAction reload_action = nullptr;
std::atomic<bool> wake_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");

void poke_pipe(char byte) {
  if (wake_pipe[1] >= 0) {
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
  }
}

// Async-signal-safe: records the signal and writes one byte to the pipe.
void on_signal(int signo) {
  int saved = errno;
  pending_signal = signo;
  poke_pipe(static_cast<char>(signo));
  errno = saved;
}

// Async-signal-safe: records the reload and wakes the server thread.
void on_reload_signal(int signo) {
  int saved = errno;
  reload_requested = 1;
  poke_pipe(static_cast<char>(signo));
  errno = saved;
}

}  // namespace

void set_reload_action(SignalAction action) { reload_action = action; }

bool signals_install(SignalAction action) {
  signal_action = action;
  // A repeated call keeps the existing pipe. O_NONBLOCK keeps a handler from blocking on a full
  // pipe and lets the drain in signal_serve end once the pipe is empty.
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction reload {};
  reload.sa_handler = on_reload_signal;
  sigemptyset(&reload.sa_mask);
  reload.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0 &&
         sigaction(SIGHUP, &reload, nullptr) == 0;
}

int signal_wake_fd() { return wake_pipe[0]; }

bool signal_serve() {
  char buf[16];
  // Draining comes before the flags are read: a signal landing after the drain leaves its byte
  // behind, so the next poll returns at once.
  while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) {
  }
  bool served = false;
  if (reload_requested != 0) {
    reload_requested = 0;
    if (reload_action != nullptr) reload_action(SIGHUP);
    served = true;
  }
  int signo = pending_signal;
  if (signo == 0) return served;
  // Cleared before the action runs, so a signal that arrives during the action stays recorded for
  // the next call.
  pending_signal = 0;
  if (signal_action != nullptr) signal_action(signo);
  return true;
}

bool wake_pending() {
  return pending_signal != 0 || reload_requested != 0 ||
         wake_requested.load(std::memory_order_relaxed);
}

void serve_pending() {
  signal_serve();
  take_wake();
}

void wake_server() {
  int saved = errno;
  wake_requested = true;
  poke_pipe(0);
  errno = saved;
}

bool take_wake() { return wake_requested.exchange(false); }

void wait_for_wake(int ms) {
  if (wake_pipe[0] < 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  pollfd fd = {wake_pipe[0], POLLIN, 0};
  if (poll(&fd, 1, ms) > 0) signal_serve();
  take_wake();
}

}  // namespace tlmd::platform
