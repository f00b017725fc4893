#include "platform/svcctl.h"

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace tlmd::platform {

namespace {

// A byte on the control pipe is a control code; 0 means the service main
// routine has returned.
constexpr char kRoutineDone = 0;

struct Controller {
  std::mutex mu;
  std::condition_variable cv;
  ControlHandler handler = nullptr;
  int controls_accepted = 0;  // of the latest status reported
  bool done = false;          // the service main routine has returned
};

Controller controller;
int control_pipe[2] = {-1, -1};

// Async-signal-safe: records the control as one byte on the pipe.
void on_control_signal(int signo) {
  int saved = errno;
  char code = signo == SIGQUIT ? kControlStop : signo == SIGUSR1 ? kControlPause : kControlContinue;
  if (control_pipe[1] >= 0) {
    ssize_t ignored = write(control_pipe[1], &code, 1);
    (void)ignored;
  }
  errno = saved;
}

bool install_control_signals() {
  if (control_pipe[0] < 0) {
    if (pipe2(control_pipe, O_CLOEXEC) != 0) return false;
    // A flood of signals must never block the handler.
    fcntl(control_pipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = on_control_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // SIGHUP asks for a reload, which the server thread serves once it is up
  // (platform/signals.h); until then it is ignored rather than fatal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old {};
  if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
    sigaction(SIGHUP, &ignore, nullptr);
  return sigaction(SIGQUIT, &sa, nullptr) == 0 && sigaction(SIGUSR1, &sa, nullptr) == 0 &&
         sigaction(SIGUSR2, &sa, nullptr) == 0;
}

void post(char code) {
  for (;;) {
    ssize_t n = write(control_pipe[1], &code, 1);
    if (n == 1 || (n < 0 && errno != EINTR)) return;
  }
}

// Calls the handler with control once the service accepts controls; a
// control that comes while the service is still starting waits for it.
void deliver(int control) {
  ControlHandler handler;
  {
    std::unique_lock<std::mutex> lock(controller.mu);
    controller.cv.wait(lock, [] { return controller.controls_accepted != 0 || controller.done; });
    if (controller.done) return;
    handler = controller.handler;
  }
  if (handler != nullptr) handler(control);
}

}  // namespace

bool start_service_dispatcher(const char* name, ServiceMain main_fn) {
  if (!install_control_signals()) return false;
  {
    std::lock_guard<std::mutex> lock(controller.mu);
    controller.done = false;
  }
  // The routine's arguments live as long as the process: the server thread
  // keeps argv after the routine has returned.
  static std::string service_name;
  static char* argv[2];
  service_name = name;
  argv[0] = service_name.data();
  argv[1] = nullptr;

  std::thread routine;
  try {
    routine = std::thread([main_fn] {
      main_fn(1, argv);
      {
        std::lock_guard<std::mutex> lock(controller.mu);
        controller.done = true;
      }
      controller.cv.notify_all();
      post(kRoutineDone);
    });
  } catch (const std::system_error&) {
    errno = EAGAIN;
    return false;
  }

  for (;;) {
    char code;
    ssize_t n = read(control_pipe[0], &code, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || code == kRoutineDone) break;
    deliver(code);
  }
  routine.join();
  return true;
}

bool register_control_handler(const char* name, ControlHandler handler) {
  if (name == nullptr || *name == '\0' || handler == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> lock(controller.mu);
  controller.handler = handler;
  return true;
}

const char* service_state_name(int state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
      return "start pending";
    case kServiceStopPending:
      return "stop pending";
    case kServiceRunning:
      return "running";
    case kServicePaused:
      return "paused";
    default:
      return "unknown";
  }
}

bool set_service_status(const ServiceStatus& status) {
  {
    std::lock_guard<std::mutex> lock(controller.mu);
    controller.controls_accepted = status.controls_accepted;
  }
  controller.cv.notify_all();

  char message[128];
  std::snprintf(message, sizeof message, "STATUS=%s\n%s", service_state_name(status.current_state),
                status.current_state == kServiceRunning       ? "READY=1\n"
                : status.current_state == kServiceStopPending ? "STOPPING=1\n"
                                                              : "");
  // 0 means there is no notification socket: nothing to tell.
  int rc = sd_notify(0, message);
  if (rc < 0) {
    errno = -rc;
    return false;
  }
  return true;
}

void notify_stopping() {
  // Without a notification socket this is a no-op.
  sd_notify(0, "STOPPING=1\n");
}

void notify_reloading(bool reloading) {
  // The status text stays the state's (running or paused): a reload
  // changes neither.
  sd_notify(0, reloading ? "RELOADING=1\n" : "READY=1\n");
}

void service_controller_reset() {
  std::lock_guard<std::mutex> lock(controller.mu);
  controller.handler = nullptr;
  controller.controls_accepted = 0;
  controller.done = false;
}

}  // namespace tlmd::platform
