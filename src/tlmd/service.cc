// The service: its main routine, the control handler, status reports and
// service_error.
//
// The process's main thread plays the service controller
// (platform/svcctl.h): it runs service_main on a thread of its own and
// delivers the controls it takes as signals to control_handler. service_main
// starts server_start on the server thread and waits for the stop event,
// which a stop control or service_error sets. Pausing holds the server thread
// between two packets (service_gate) until it is continued.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/eventlog.h"
#include "platform/signals.h"
#include "platform/svcctl.h"
#include "tlmd/tlmd.h"
#include "util/server.h"

namespace tlmd {

namespace {

// The event source under which error events are reported.
constexpr const char kEventSource[] = "Service Control Manager";
// Milliseconds the controller is told a pending state may last.
constexpr int kWaitHint = 3000;
constexpr int kAcceptedControls = platform::kAcceptStop | platform::kAcceptPauseContinue;

struct ServiceState {
  std::mutex mu;
  std::condition_variable cv;
  bool event_created = false;  // the stop event exists
  bool stop = false;           // the stop event is set
  bool exiting = false;        // server_exit is ending the process itself
  int last_error = 0;
  // Paused: the server thread waits in service_gate. Atomic, because the
  // gate looks at it after every packet.
  std::atomic<bool> hold{false};
};

ServiceState service;

// The status record. Only report_status and the control handler write it,
// under status_mu, which also keeps reports in the order of their changes.
std::mutex status_mu;
platform::ServiceStatus status_record;

// Fills the record and reports it; status_mu is held. False (errno set) when
// the report failed.
bool report_locked(int state, int exit_code, int check_point, int wait_hint) {
  status_record.service_type = platform::kServiceOwnProcess;
  status_record.current_state = state;
  status_record.controls_accepted = state == platform::kServiceStartPending ? 0 : kAcceptedControls;
  status_record.win32_exit_code = exit_code;
  status_record.specific_exit_code = 0;
  status_record.check_point = check_point;
  status_record.wait_hint = wait_hint;
  return platform::set_service_status(status_record);
}

void report_failed() { service_error("SetServiceStatus"); }

void set_stop_event() {
  std::lock_guard<std::mutex> lock(service.mu);
  if (!service.event_created) return;
  service.stop = true;
  service.cv.notify_all();
}

void set_hold(bool hold) {
  service.hold = hold;
  platform::wake_server();
}

void control_handler(int control) {
  std::unique_lock<std::mutex> lock(status_mu);
  const int state = status_record.current_state;
  const bool stop = control == platform::kControlStop;
  bool ok;
  if (stop) {
    ok = report_locked(platform::kServiceStopPending, 0, 1, kWaitHint);
  } else if (control == platform::kControlPause && state == platform::kServiceRunning) {
    set_hold(true);
    ok = report_locked(platform::kServicePaused, 0, 0, 0);
  } else if (control == platform::kControlContinue && state == platform::kServicePaused) {
    set_hold(false);
    ok = report_locked(platform::kServiceRunning, 0, 0, 0);
  } else {
    // Anything else, or a pause or continue that does not apply now: the
    // current state once more, unchanged.
    ok = report_locked(state, status_record.win32_exit_code, status_record.check_point,
                       status_record.wait_hint);
  }
  lock.unlock();
  if (!ok) report_failed();
  if (stop) set_stop_event();
}

}  // namespace

bool report_status(int state, int exit_code, int check_point, int wait_hint) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(status_mu);
    ok = report_locked(state, exit_code, check_point, wait_hint);
  }
  if (!ok) report_failed();
  return ok;
}

void service_error(const char* text) {
  // The error code becomes the process's exit status, so a failure must
  // never read as success: with no system error recorded, report 1.
  int code = errno != 0 ? errno : 1;
  platform::event_report_code(kEventSource, code, text);

  {
    std::lock_guard<std::mutex> lock(service.mu);
    service.last_error = code;
  }
  set_stop_event();
}

void service_begin_exit() {
  std::lock_guard<std::mutex> lock(service.mu);
  service.exiting = true;
}

int last_error() {
  std::lock_guard<std::mutex> lock(service.mu);
  return service.last_error;
}

void service_gate() {
  while (service.hold) {
    // Termination signals are still served here: SIGTERM ends a paused
    // server as it ends a running one.
    platform::wait_for_wake(1000);
  }
}

void service_reset() {
  {
    std::lock_guard<std::mutex> lock(service.mu);
    service.event_created = false;
    service.stop = false;
    service.last_error = 0;
    service.exiting = false;
  }
  service.hold = false;
  std::lock_guard<std::mutex> lock(status_mu);
  status_record = platform::ServiceStatus{};
}

int service_state() {
  std::lock_guard<std::mutex> lock(status_mu);
  return status_record.current_state;
}

void service_main(int argc, char** argv) {
  if (!platform::register_control_handler(kServiceName, control_handler)) return;

  bool started = report_status(platform::kServiceStartPending, 0, 1, kWaitHint);
  if (started) {
    std::lock_guard<std::mutex> lock(service.mu);
    service.event_created = true;
    service.stop = false;
  }
  started = started && report_status(platform::kServiceStartPending, 0, 2, kWaitHint);
  if (started) {
    try {
      std::thread(server_start, argc, argv).detach();
    } catch (const std::system_error&) {
      started = false;
    }
  }
  started = started && report_status(platform::kServiceRunning, 0, 0, 0);

  std::unique_lock<std::mutex> lock(service.mu);
  if (started) {
    service.cv.wait(lock, [] { return service.stop; });
    // server_exit reports through service_error and then ends the process
    // with its own status; going on here would race it with last_error.
    while (service.exiting) service.cv.wait(lock);
  }
  service.event_created = false;
  int code = service.last_error;
  lock.unlock();
  report_status(platform::kServiceStopped, code, 0, 0);
}

}  // namespace tlmd
