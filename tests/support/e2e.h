// Support for end-to-end tests: a temporary configuration directory, the real
// server binary started on it, and waits on its output and exit.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tlmd::testing {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Sets the local time zone to UTC for its lifetime, so that local time texts
// are known; the earlier TZ comes back on destruction.
struct UtcTimeZone {
  UtcTimeZone();
  ~UtcTimeZone();
  UtcTimeZone(const UtcTimeZone&) = delete;
  UtcTimeZone& operator=(const UtcTimeZone&) = delete;
  bool had_tz = false;
  std::string saved_tz;
};

// Writes "[Orva LM]" and the given "Key=Value" lines as the INI file of dir.
void write_ini(const TempDir& dir, const std::vector<std::string>& lines);
// Writes text to path, replacing it.
void write_file(const std::string& path, const std::string& text);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// The file's lines without their line ends.
std::vector<std::string> read_lines(const std::string& path);
// Pointers to the items' texts followed by a null pointer, as execve takes
// argument and environment vectors. The items must outlive the result.
std::vector<char*> c_strings(std::vector<std::string>& items);
// A UDP socket bound to 127.0.0.1 on a free port, its address in *addr;
// -1 on failure.
int bind_loopback_udp(sockaddr_in* addr);
// A UDP port on loopback that was free a moment ago.
int free_udp_port();

// One running build/tlmd. The record owns its server: destroying it, or
// assigning another record to it, kills a server still running. Whenever a
// server is reaped (here or by wait_exit), the current test fails when the
// server wrote a sanitizer report, so that a fault a test did not look for
// still shows, in a server killed on purpose too.
struct ServerProcess {
  pid_t pid = -1;
  std::string stderr_path;    // the server's standard error stream
  std::string sanitizer_log;  // the sanitizers write reports to <this>.<pid>
  int status = -1;            // exit status once it has ended, else -1
  ServerProcess() = default;
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other);
  ~ServerProcess();
};

// The first sanitizer report in text (what a server wrote to standard
// error): its opening line and the lines after it, 20 at most; "" when text
// holds none.
std::string sanitizer_report(const std::string& text);

// Starts the server with TLMD_CONFIG_DIR=dir and TLMD_EVENT_LOG=dir/events,
// its standard error going to dir/stderr, its working directory dir, plus
// extra "NAME=value" environment entries (which win over inherited ones),
// and ASAN_OPTIONS and UBSAN_OPTIONS ending in log_path=dir/sanitizer. A
// server proc still holds is killed and reaped first.
void start_server(ServerProcess* proc, const TempDir& dir,
                  const std::vector<std::string>& extra_env = {});
// Starts argv (argv[0] a path) with the environment, standard streams and
// working directory start_server gives the server, for a command that ends by
// exec'ing the server, so that proc->pid is the server's own. When uts_host is
// not empty, the child first takes a UTS namespace of its own with that host
// name (which needs root); the server then finds that name as its host's.
void start_server_command(ServerProcess* proc, const TempDir& dir,
                          const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env = {},
                          const std::string& uts_host = "");
// Waits for the server to end and reaps it; returns its exit status, or -1
// (still running after timeout; a signal death gives 128 + the signal).
int wait_exit(ServerProcess* proc, std::chrono::milliseconds timeout);
// Waits until path holds text; true when it does within timeout.
bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds timeout);
// A server on its own port with its log in dir/tlmd.log.
struct TestServer {
  TempDir dir;
  ServerProcess proc;
  int port = 0;
  std::string log;  // path of the log file; dir/tlmd.log unless set before start
};
// Writes the INI file (Port and LogFile, then the given lines, which may
// override neither), starts the server and waits until its banner is written
// and its socket is open. False when it did not come up.
bool start_test_server(TestServer* s, const std::vector<std::string>& ini_lines = {},
                       const std::vector<std::string>& extra_env = {});
// The messages of the log's dated lines, in order.
std::vector<std::string> log_messages(const std::string& path);

// The value of key in the settings file that `cmake --install` lays down
// (packaging/), or "" when it has no such line.
std::string installed_setting(const std::string& key);

// This host's name, as the server finds it.
std::string host_name();

// The part of a dated log line after "YY-Mon-DD HH:MM:SS: ", or "" when the
// line does not have that form.
std::string dated_message(const std::string& line);

}  // namespace tlmd::testing
