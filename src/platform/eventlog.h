// Stand-in for the system event log.
//
// An error event has a source and two strings. It goes to syslog and, when
// the environment variable TLMD_EVENT_LOG names a file, is appended to that
// file as one line: "<source>: <first>: <second>", so that tests and hosts
// without a syslog daemon can read it.
#pragma once

namespace tlmd::platform {

// Reports one error event; control characters in the strings become '?'.
void event_report_error(const char* source, const char* first, const char* second);
// Reports an error event of the server's own: "Orva LM error: <code>" and
// text, under source.
void event_report_code(const char* source, int code, const char* text);

}  // namespace tlmd::platform
