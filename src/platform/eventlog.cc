/*
 * Writes an error event to syslog first and then, if a file is configured, to that file;
 * event_report_code only formats a first string and passes it on, so both entry points share the
 * same cleaning and output.
 */
#include "platform/eventlog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/server.h"

namespace tlmd::platform {

namespace {

// An event is one line: control characters would split or forge lines.
std::string one_line(const char* text) {
  std::string out(text != nullptr ? text : "");
  for (char& c : out) {
    // Without the cast, bytes from 128 up could be negative where char is signed and be replaced
    // as well; this way UTF-8 text survives.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

}  // namespace

void event_report_error(const char* source, const char* first, const char* second) {
  std::string a = one_line(first);
  std::string b = one_line(second);
  openlog(source, LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s: %s", a.c_str(), b.c_str());
  closelog();

  const char* path = std::getenv("TLMD_EVENT_LOG");
  if (path == nullptr || *path == '\0') return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s: %s: %s\n", source, a.c_str(), b.c_str());
  std::fclose(f);
}

void event_report_code(const char* source, int code, const char* text) {
  char first[64];
  std::snprintf(first, sizeof first, "%s error: %d", kServiceName, code);
  event_report_error(source, first, text);
}

}  // namespace tlmd::platform
