#include "support/netbed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

namespace tlmd::testing {

namespace {

const char kScript[] = TLMD_SOURCE_DIR "/scripts/netbed.sh";

// The path of program found on PATH or in the system directories (which a
// root shell has on PATH, but a test's environment may lack); "" when none.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs argv (argv[0] a path); true when it exits 0. Its standard error goes
// to *err, its standard output nowhere.
bool run_command(std::vector<std::string> argv, std::string* err) {
  int pipe_fds[2];
  if (argv.empty() || argv[0].empty() || pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> argp = c_strings(argv);

  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    execv(argp[0], argp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  if (err != nullptr) *err = text;
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs the bed script with args, as run_command.
bool run_script(const std::vector<std::string>& args, std::string* err) {
  std::vector<std::string> argv = {find_program("bash"), kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, err);
}

// Sets the bed interface of host (eth0, see scripts/netbed.sh) up or down.
bool set_link(int host, const char* state) {
  return run_command({find_program("ip"), "-n", bed_ns(host), "link", "set", "eth0", state},
                     nullptr);
}

}  // namespace

bool netbed_available(std::string* why) {
  std::string reason;
  if (geteuid() != 0)
    reason = "the test bed needs root (network namespaces)";
  else if (find_program("ip").empty())
    reason = "the test bed needs the ip command (iproute2)";
  else if (access(kScript, R_OK) != 0)
    reason = std::string("no bed script at ") + kScript;
  if (why != nullptr) *why = reason;
  return reason.empty();
}

bool netbed_up(int hosts, std::string* why) {
  std::string err;
  bool ok = run_script({"up", std::to_string(hosts)}, &err);
  if (why != nullptr) *why = ok ? "" : (err.empty() ? "netbed.sh up failed" : err);
  return ok;
}

void netbed_down() { run_script({"down"}, nullptr); }

std::string bed_host(int i) { return "tlmd-h" + std::to_string(i); }
std::string bed_addr(int i) { return "10.213.0." + std::to_string(10 + i); }
std::string bed_ns(int i) { return "tlmdbed-h" + std::to_string(i); }
std::string bed_client_ns() { return "tlmdbed-c"; }
std::string bed_client_addr() { return "10.213.0.100"; }

std::string pack_servers(std::initializer_list<int> hosts) {
  std::string out;
  for (int h : hosts) {
    if (!out.empty()) out += ',';
    out += bed_host(h);
  }
  return out;
}

int socket_in_netns(const std::string& ns) {
  int sock = -1;
  // A thread's network namespace is its own: this one joins ns, makes the
  // socket (which stays in ns for its life) and ends.
  std::thread maker([&] {
    int ns_fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return;
    if (setns(ns_fd, CLONE_NEWNET) == 0) sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    close(ns_fd);
  });
  maker.join();
  return sock;
}

InNetns::InNetns(const std::string& ns) {
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int ns_fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ok = home_ >= 0 && ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) == 0;
  if (ns_fd >= 0) close(ns_fd);
}

InNetns::~InNetns() {
  if (home_ < 0) return;
  if (ok) setns(home_, CLONE_NEWNET);
  close(home_);
}

bool bed_client_open(ProtoClient* c, int host) {
  return client_attach(c, socket_in_netns(bed_client_ns()), bed_addr(host), kBedPort);
}

bool bed_wait_granting(int host, std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point* when) {
  ProtoClient c;
  c.timeout_ms = 300;
  c.tries = 2;
  if (!bed_client_open(&c, host)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    net::Packet_t r{};
    if (transact(&c, request(&c, net::kWhereRU), &r) && r.b[net::kOffCode] == net::kStHere &&
        r.b[net::kOffMasterFlag] == 0 &&
        reply_hex(r, net::kOffRemaining, net::kLenRemaining) == 0) {
      if (when != nullptr) *when = std::chrono::steady_clock::now();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool netbed_cut(int host) { return set_link(host, "down"); }
bool netbed_mend(int host) { return set_link(host, "up"); }

BooksSampler::BooksSampler(std::string feature, int hosts, std::chrono::milliseconds period)
    : feature_(std::move(feature)), hosts_(hosts), period_(period) {}

BooksSampler::~BooksSampler() { stop(); }

void BooksSampler::set_live(int host, bool live) { live_[host] = live; }

void BooksSampler::start() {
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

void BooksSampler::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BooksSampler::loop() {
  ProtoClient c[kBedMaxHosts + 1];
  bool joined[kBedMaxHosts + 1] = {};
  for (int i = 1; i <= hosts_; ++i) {
    c[i].handle = static_cast<uint16_t>(0xf000 + i);  // apart from the library's handles
    c[i].user = "sampler";
    c[i].host = "monitor";
    c[i].timeout_ms = 200;
    c[i].tries = 2;
    if (!bed_client_open(&c[i], i)) return;
  }
  while (!stop_) {
    BooksSample s;
    s.at = std::chrono::steady_clock::now();
    for (int i = hosts_; i >= 1; --i) {
      if (!live_[i]) {
        joined[i] = false;
        continue;
      }
      if (!joined[i]) joined[i] = client_init(&c[i]) == net::kStOk;
      if (!joined[i]) continue;
      net::Packet_t req = request(&c[i], net::kFeatureInfo);
      put_feature(&req, feature_);
      net::Packet_t r{};
      if (!transact(&c[i], req, &r)) continue;
      if (r.b[net::kOffCode] != net::kStOk) {
        // A restarted server, or a take-over's books that held the CID:
        // register again.
        joined[i] = false;
        continue;
      }
      s.in_use[i] = reply_hex(r, net::kOffInUseResv, net::kLenCount) +
                    reply_hex(r, net::kOffInUseFree, net::kLenCount);
      s.total += s.in_use[i];
    }
    {
      std::lock_guard<std::mutex> hold(mu_);
      samples_.push_back(s);
    }
    std::this_thread::sleep_for(period_);
  }
}

std::vector<BooksSample> BooksSampler::samples() const {
  std::lock_guard<std::mutex> hold(mu_);
  return samples_;
}

BooksSample BooksSampler::last() const {
  std::lock_guard<std::mutex> hold(mu_);
  return samples_.empty() ? BooksSample{} : samples_.back();
}

long BooksSampler::most_since(std::chrono::steady_clock::time_point from) const {
  std::lock_guard<std::mutex> hold(mu_);
  long most = 0;
  for (const BooksSample& s : samples_)
    if (s.at >= from) most = std::max(most, s.total);
  return most;
}

bool BooksSampler::wait_for(int host, long n, std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point deadline,
                            std::chrono::steady_clock::time_point* when) const {
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (; seen < samples_.size(); ++seen) {
        if (samples_[seen].at >= from && samples_[seen].in_use[host] == n) {
          *when = samples_[seen].at;
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BooksSampler::history() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::string out;
  const BooksSample* last = nullptr;
  for (const BooksSample& s : samples_) {
    if (last != nullptr && std::equal(s.in_use + 1, s.in_use + hosts_ + 1, last->in_use + 1))
      continue;
    last = &s;
    char line[160];
    int n = std::snprintf(line, sizeof line,
                          "%7.2f:", std::chrono::duration<double>(s.at - samples_[0].at).count());
    for (int i = 1; i <= hosts_ && n > 0 && static_cast<size_t>(n) < sizeof line; ++i)
      n += std::snprintf(line + n, sizeof line - n, " %ld", s.in_use[i]);
    if (n > 0 && static_cast<size_t>(n) < sizeof line)
      std::snprintf(line + n, sizeof line - n, " = %ld\n", s.total);
    out += line;
  }
  return out;
}

void start_server_on_host(ServerProcess* proc, const TempDir& dir, int host,
                          const std::vector<std::string>& extra_env) {
  // ip netns exec enters the namespace, mounts its hosts file over
  // /etc/hosts and execs the server without a fork of its own, so the pid
  // stays the child's; the child has taken its UTS namespace before.
  std::string ip = find_program("ip");
  start_server_command(proc, dir,
                       {ip.empty() ? "ip" : ip, "netns", "exec", bed_ns(host), TLMD_BINARY},
                       extra_env, bed_host(host));
}

bool start_bed_server(TestServer* s, int host, const std::vector<std::string>& ini_lines,
                      const std::vector<std::string>& extra_env) {
  s->log = s->dir.file("tlmd.log");
  s->port = kBedPort;
  std::vector<std::string> lines = {"Port=" + std::to_string(s->port), "LogFile=" + s->log};
  lines.insert(lines.end(), ini_lines.begin(), ini_lines.end());
  write_ini(s->dir, lines);
  start_server_on_host(&s->proc, s->dir, host, extra_env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The socket is open before the banner's last line is written.
    if (read_file(s->log).find("Initialization period") != std::string::npos) return true;
    if (wait_exit(&s->proc, std::chrono::milliseconds(20)) >= 0) return false;
  }
  return false;
}

bool NetBedTest::bed_up_ = false;
std::string NetBedTest::why_not_;

void NetBedTest::SetUpTestSuite() {
  bed_up_ = false;
  if (!netbed_available(&why_not_)) return;
  std::string why;
  bed_up_ = netbed_up(kBedMaxHosts, &why);
  if (!bed_up_) why_not_ = "the test bed did not come up: " + why;
}

void NetBedTest::TearDownTestSuite() {
  if (netbed_available(nullptr)) netbed_down();
  bed_up_ = false;
}

void NetBedTest::SetUp() {
  if (bed_up_) return;
  // Without root the bed cannot be had and the tests are skipped; with root,
  // a bed that does not come up is a failure, not a reason to skip.
  if (!netbed_available(nullptr)) GTEST_SKIP() << why_not_;
  FAIL() << why_not_;
}

}  // namespace tlmd::testing
