// Stand-in for the service controller.
//
// On Linux there is no controller that starts the service and sends it
// controls, so the process's main thread plays that part:
// start_service_dispatcher runs the service main routine on a thread of its
// own and turns signals into controls for the registered handler, which it
// calls on the main thread:
//
//   SIGQUIT  stop
//   SIGUSR1  pause
//   SIGUSR2  continue
//
// (SIGHUP is the reload, served by the server thread: platform/signals.h.)
//
// The signal handlers only record the control; the handler runs outside
// them. Status reports go to systemd's notification socket when the process
// runs under systemd (NOTIFY_SOCKET is set) and nowhere otherwise.
#pragma once

namespace tlmd::platform {

// Service states and controls, with the values the service's status record
// uses.
enum ServiceState {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServicePaused = 7,
};
enum ServiceControl {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
};
inline constexpr int kServiceOwnProcess = 16;
inline constexpr int kAcceptStop = 1;
inline constexpr int kAcceptPauseContinue = 2;

// The status record reported for the service.
struct ServiceStatus {
  int service_type = kServiceOwnProcess;
  int current_state = kServiceStopped;
  int controls_accepted = 0;
  int win32_exit_code = 0;
  int specific_exit_code = 0;
  int check_point = 0;
  int wait_hint = 0;  // milliseconds
};

using ServiceMain = void (*)(int argc, char** argv);
using ControlHandler = void (*)(int control);

// Hands the calling thread to the controller: installs the control signals,
// runs main_fn(1, {name}) on its own thread, and delivers each control to
// the registered handler until main_fn returns. A control that arrives while
// the latest status accepts none waits until one does. False when the
// signals cannot be set up or the thread cannot start.
bool start_service_dispatcher(const char* name, ServiceMain main_fn);

// Registers the control handler for the service name; false (errno set)
// when it cannot be.
bool register_control_handler(const char* name, ControlHandler handler);

// Reports the status: to systemd as "STATUS=<state name>", plus "READY=1"
// when running and "STOPPING=1" at stop pending. Succeeds without a report
// outside systemd. False (errno set) when the report fails.
bool set_service_status(const ServiceStatus& status);

// Tells systemd the process is on its way out: every way the server ends
// (a signal, DIE, a fatal error) says so, not only the service stop.
void notify_stopping();
// Tells systemd a reload began (true) or ended (false).
void notify_reloading(bool reloading);

// The name of a state as reported ("running", "paused", ...).
const char* service_state_name(int state);

// Forgets the handler and the latest status, for tests.
void service_controller_reset();

}  // namespace tlmd::platform
