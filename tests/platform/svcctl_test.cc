// The service controller stand-in in this process: signals become controls
// on the dispatching thread, and a control waits while the service accepts
// none.

#include "platform/svcctl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlmd::platform {
namespace {

std::mutex seen_mu;
std::vector<int> seen;           // controls in the order delivered
std::thread::id handler_thread;  // where the handler ran
std::atomic<bool> routine_ok{false};

void record_control(int control) {
  std::lock_guard<std::mutex> lock(seen_mu);
  seen.push_back(control);
  handler_thread = std::this_thread::get_id();
}

size_t seen_count() {
  std::lock_guard<std::mutex> lock(seen_mu);
  return seen.size();
}

bool wait_seen(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen_count() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ServiceStatus status_of(int state) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = state == kServiceStartPending ? 0 : kAcceptStop | kAcceptPauseContinue;
  return s;
}

void routine(int argc, char** argv) {
  bool ok = argc == 1 && std::string(argv[0]) == "Test Svc" &&
            register_control_handler("Test Svc", record_control);
  ok = ok && set_service_status(status_of(kServiceStartPending));
  // Controls sent while starting are held back until the service runs.
  raise(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ok = ok && seen_count() == 0;
  ok = ok && set_service_status(status_of(kServiceRunning));
  ok = ok && wait_seen(1);
  raise(SIGUSR2);
  ok = ok && wait_seen(2);
  raise(SIGQUIT);
  ok = ok && wait_seen(3);
  set_service_status(status_of(kServiceStopped));
  routine_ok = ok;
}

TEST(ServiceController, TurnsSignalsIntoControlsOnTheDispatchingThread) {
  unsetenv("NOTIFY_SOCKET");
  service_controller_reset();
  seen.clear();
  ASSERT_TRUE(start_service_dispatcher("Test Svc", routine));
  EXPECT_TRUE(routine_ok);
  EXPECT_EQ(seen, (std::vector<int>{kControlPause, kControlContinue, kControlStop}));
  EXPECT_EQ(handler_thread, std::this_thread::get_id());

  signal(SIGQUIT, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
  service_controller_reset();
}

}  // namespace
}  // namespace tlmd::platform
