#include "support/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tlmd::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/tlmd-test-XXXXXX";
  char* made = mkdtemp(templ.data());
  if (made != nullptr) path = made;
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

UtcTimeZone::UtcTimeZone() {
  const char* tz = std::getenv("TZ");
  had_tz = tz != nullptr;
  if (had_tz) saved_tz = tz;
  setenv("TZ", "UTC", 1);
  tzset();
}

UtcTimeZone::~UtcTimeZone() {
  if (had_tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

void write_ini(const TempDir& dir, const std::vector<std::string>& lines) {
  std::string text = "[Orva LM]\n";
  for (const std::string& l : lines) text += l + "\n";
  write_file(dir.file("Orva LM.ini"), text);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int bind_loopback_udp(sockaddr_in* addr) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(sock);
    return -1;
  }
  socklen_t len = sizeof *addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(addr), &len);
  return sock;
}

int free_udp_port() {
  // Servers get ports below the kernel's ephemeral range, which client
  // sockets of tests running in parallel draw from; among those, one that
  // nothing is bound to right now.
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 29999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = range(pick);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(sock);
    if (free) return port;
  }
  return 0;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

namespace {

// Texts that a sanitizer's report on standard error holds, one table for
// every sanitizer the build may have.
constexpr const char* kSanitizerMarkers[] = {
    "ERROR: AddressSanitizer",              // a memory error
    "ERROR: LeakSanitizer",                 // memory leaked, found at exit
    "runtime error:",                       // undefined behaviour: the report's first line
    "SUMMARY: UndefinedBehaviorSanitizer",  // and its last
    "Sanitizer CHECK failed",               // a sanitizer's own check failed
};
constexpr size_t kReportLines = 20;

// Records the end of proc's server from its wait status, and fails the
// current test when the server wrote a sanitizer report, to standard error or
// to the sanitizers' own file. Whole files are read: a report may follow any
// amount of earlier output.
void server_reaped(ServerProcess* proc, int wait_status) {
  proc->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  std::string files[] = {proc->stderr_path, proc->sanitizer_log + "." + std::to_string(proc->pid)};
  for (const std::string& path : files) {
    std::string report = sanitizer_report(read_file(path));
    if (report.empty()) continue;
    ADD_FAILURE() << "the server (pid " << proc->pid << ", exit status " << proc->status
                  << ") wrote a sanitizer report to " << path << ":\n"
                  << report;
    return;
  }
}

// Kills the server proc holds when it still runs, and reaps it.
void stop_server(ServerProcess* proc) {
  if (proc->pid <= 0 || proc->status >= 0) return;
  kill(proc->pid, SIGKILL);
  int st = 0;
  pid_t r = waitpid(proc->pid, &st, 0);
  while (r < 0 && errno == EINTR) r = waitpid(proc->pid, &st, 0);
  if (r == proc->pid) server_reaped(proc, st);
}

}  // namespace

std::string sanitizer_report(const std::string& text) {
  size_t at = std::string::npos;
  for (const char* marker : kSanitizerMarkers) at = std::min(at, text.find(marker));
  if (at == std::string::npos) return "";
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = begin;
  for (size_t n = 0; n < kReportLines && end < text.size(); ++n) {
    size_t line_end = text.find('\n', end);
    end = line_end == std::string::npos ? text.size() : line_end + 1;
  }
  return text.substr(begin, end - begin);
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid(other.pid),
      stderr_path(std::move(other.stderr_path)),
      sanitizer_log(std::move(other.sanitizer_log)),
      status(other.status) {
  other.pid = -1;
  other.status = -1;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) {
  if (this == &other) return *this;
  stop_server(this);
  pid = other.pid;
  stderr_path = std::move(other.stderr_path);
  sanitizer_log = std::move(other.sanitizer_log);
  status = other.status;
  other.pid = -1;
  other.status = -1;
  return *this;
}

ServerProcess::~ServerProcess() { stop_server(this); }

void start_server(ServerProcess* proc, const TempDir& dir,
                  const std::vector<std::string>& extra_env) {
  start_server_command(proc, dir, {TLMD_BINARY}, extra_env);
}

void start_server_command(ServerProcess* proc, const TempDir& dir,
                          const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env, const std::string& uts_host) {
  // The earlier server is checked before its standard error file, which may
  // be the one opened below, is emptied.
  stop_server(proc);
  proc->stderr_path = dir.file("stderr");
  // extra_env's own value of a name wins over the ones set here.
  auto given = [&](const std::string& prefix) {
    for (const std::string& e : extra_env)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (const std::string& e : {"TLMD_CONFIG_DIR=" + dir.path,
                               "TLMD_EVENT_LOG=" + dir.file("events"), std::string("TZ=UTC")})
    if (!given(e.substr(0, e.find('=') + 1))) env.push_back(e);
  // Inherited settings.
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    std::string prefix = std::string(keep) + "=";
    if (const char* v = std::getenv(keep); v != nullptr && !given(prefix))
      env.push_back(prefix + v);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // AddressSanitizer and LeakSanitizer are told to write their reports to
  // dir/sanitizer.<pid>, which the check reads as well as standard error;
  // GCC's UndefinedBehaviorSanitizer beside AddressSanitizer keeps to
  // standard error, which a sanitizer build of the server never retires.
  proc->sanitizer_log = dir.file("sanitizer");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    std::string prefix = std::string(name) + "=";
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (it == env.end()) it = env.insert(env.end(), prefix);
    // The last log_path wins; quoted, as the path may hold a separator.
    *it += (it->size() > prefix.size() ? ":" : "") + std::string("log_path=\"") +
           proc->sanitizer_log + "\"";
  }
  // Everything the child needs is made before the fork: the test process may
  // have other threads, so the child only makes system calls until the exec.
  std::vector<char*> envp = c_strings(env);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = c_strings(args);

  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(proc->stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    if (!uts_host.empty() &&
        (unshare(CLONE_NEWUTS) != 0 || sethostname(uts_host.data(), uts_host.size()) != 0))
      _exit(125);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  proc->pid = pid;
  proc->status = -1;
}

int wait_exit(ServerProcess* proc, std::chrono::milliseconds timeout) {
  if (proc->status >= 0) return proc->status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(proc->pid, &st, WNOHANG);
    if (r == proc->pid) {
      server_reaped(proc, st);
      return proc->status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read_file(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool start_test_server(TestServer* s, const std::vector<std::string>& ini_lines,
                       const std::vector<std::string>& extra_env) {
  if (s->log.empty()) s->log = s->dir.file("tlmd.log");
  // A test in another process may take the port between the check and the
  // server's bind: the server then ends at once, and a new port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port = free_udp_port();
    std::vector<std::string> lines = {"Port=" + std::to_string(s->port), "LogFile=" + s->log};
    lines.insert(lines.end(), ini_lines.begin(), ini_lines.end());
    write_ini(s->dir, lines);
    s->proc = ServerProcess{};
    start_server(&s->proc, s->dir, extra_env);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // The socket is open before the banner's last line is written.
      if (read_file(s->log).find("Initialization period") != std::string::npos) return true;
      if (wait_exit(&s->proc, std::chrono::milliseconds(20)) >= 0) break;
    }
    if (s->proc.status < 0 ||
        read_file(s->proc.stderr_path).find("Address already in use") == std::string::npos)
      return false;
  }
  return false;
}

std::vector<std::string> log_messages(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : read_lines(path)) {
    std::string m = dated_message(l);
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

std::string host_name() {
  char buf[256] = "";
  gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string dated_message(const std::string& line) {
  // "98-Jan-02 14:03:55: " is 20 characters.
  if (line.size() < 20 || line[2] != '-' || line[6] != '-' || line[18] != ':' || line[19] != ' ')
    return "";
  return line.substr(20);
}

std::string installed_setting(const std::string& key) {
  for (const std::string& line : read_lines(TLMD_SOURCE_DIR "/packaging/Orva LM.ini.in"))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

}  // namespace tlmd::testing
