// The service stand-in: the service main routine, the stop event and
// service_error.
//
// There is no service controller on Linux. Process entry calls service_main
// directly; it starts server_start on its own thread and waits for the stop
// event, which only service_error sets. The process then ends with the error
// code that service_error recorded.

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/eventlog.h"
#include "tlmd/server.h"
#include "tlmd/tlmd.h"

namespace tlmd {

namespace {

// The event source under which error events are reported.
constexpr const char kEventSource[] = "Service Control Manager";

struct ServiceState {
  std::mutex mu;
  std::condition_variable cv;
  bool event_created = false;  // the stop event exists
  bool stop = false;           // the stop event is set
  bool exiting = false;        // server_exit is ending the process itself
  int last_error = 0;
};

ServiceState service;

}  // namespace

void service_error(const char* text) {
  // The error code becomes the process's exit status, so a failure must
  // never read as success: with no system error recorded, report 1.
  int code = errno != 0 ? errno : 1;
  char first[64];
  std::snprintf(first, sizeof first, "%s error: %d", kServiceName, code);
  platform::event_report_error(kEventSource, first, text);

  std::lock_guard<std::mutex> lock(service.mu);
  service.last_error = code;
  if (service.event_created) {
    service.stop = true;
    service.cv.notify_all();
  }
}

void service_begin_exit() {
  std::lock_guard<std::mutex> lock(service.mu);
  service.exiting = true;
}

int last_error() {
  std::lock_guard<std::mutex> lock(service.mu);
  return service.last_error;
}

void service_reset() {
  std::lock_guard<std::mutex> lock(service.mu);
  service.event_created = false;
  service.stop = false;
  service.last_error = 0;
  service.exiting = false;
}

int service_main(int argc, char** argv) {
  {
    std::lock_guard<std::mutex> lock(service.mu);
    service.event_created = true;
    service.stop = false;
  }
  std::thread(server_start, argc, argv).detach();

  std::unique_lock<std::mutex> lock(service.mu);
  service.cv.wait(lock, [] { return service.stop; });
  // server_exit reports through service_error and then ends the process with
  // its own status; returning here would race it with last_error.
  while (service.exiting) service.cv.wait(lock);
  service.event_created = false;
  return service.last_error;
}

}  // namespace tlmd
