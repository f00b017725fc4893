// A test bed of separate hosts for tests of server groups: each host is a
// Linux network namespace with its own address, host name and hosts file, all
// on one bridge, plus a client namespace the test talks from. The bed is
// built and removed by scripts/netbed.sh, and needs root.
//
// Host i (1..kBedMaxHosts) is namespace tlmdbed-h<i>, named tlmd-h<i>, at
// 10.213.0.<10+i>; the client is namespace tlmdbed-c at 10.213.0.100. Every
// namespace's hosts file names every host of the bed, so that a server finds
// its own address, and its peers', from their names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {

inline constexpr int kBedMaxHosts = 6;
// The one port of every server on the bed (the server's default): the
// servers of a group share their port.
inline constexpr int kBedPort = 7371;

// True when the bed can be built here (running as root, the ip command
// present); else false with the reason in *why (when why is not null).
bool netbed_available(std::string* why);
// Builds the bed with hosts 1..hosts, replacing any bed left from an earlier
// run. False when it could not, with the script's message in *why.
bool netbed_up(int hosts, std::string* why = nullptr);
// Removes the bed; nothing happens when there is none.
void netbed_down();

std::string bed_host(int i);    // "tlmd-h<i>"
std::string bed_addr(int i);    // "10.213.0.<10+i>"
std::string bed_ns(int i);      // "tlmdbed-h<i>"
std::string bed_client_ns();    // "tlmdbed-c"
std::string bed_client_addr();  // "10.213.0.100"
// "tlmd-h1,tlmd-h3" for {1, 3}: the host names in the given order, joined by
// commas, as a server list setting takes them.
std::string pack_servers(std::initializer_list<int> hosts);

// A UDP socket (close-on-exec) that lives in network namespace ns, made on a
// short-lived thread so that the calling thread never changes namespace; -1
// on failure.
int socket_in_netns(const std::string& ns);
// Moves the calling thread into network namespace ns for its lifetime and
// back to where it was on destruction; threads it starts meanwhile (a
// library's own, say) stay in ns. ok is false when the move failed.
class InNetns {
 public:
  explicit InNetns(const std::string& ns);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok = false;

 private:
  int home_ = -1;  // the namespace the thread came from
};

// Opens c from the client namespace, aimed at host's server on kBedPort.
bool bed_client_open(ProtoClient* c, int host);

// Waits until the deadline for host's server to be master past its
// initialization period, granting new tokens (WHERERU, which needs no
// session); *when (if given) is when it first did.
bool bed_wait_granting(int host, std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point* when = nullptr);

// Cuts host off from the bridge (its interface goes down), and joins it
// again; false when the ip command failed.
bool netbed_cut(int host);
bool netbed_mend(int host);

// One reading of a group's books: a feature's tokens in use at each server
// (index 1..kBedMaxHosts; -1: not read, or no answer) and their sum.
struct BooksSample {
  std::chrono::steady_clock::time_point at;
  long total = 0;
  long in_use[kBedMaxHosts + 1] = {-1, -1, -1, -1, -1, -1, -1};
};

// Reads a feature's tokens in use (FEATUREINFO) at the servers of hosts
// 1..hosts that are marked live, every period, each from a session of its
// own (user "sampler", host "monitor"), and keeps every reading. Servers are
// read the highest address first: a token moving up the group is released
// at the lower server before the higher one grants it, so this order never
// counts one token twice that the servers did not both list. A server is
// read from the client namespace: one cut off from the bridge is not.
class BooksSampler {
 public:
  BooksSampler(std::string feature, int hosts, std::chrono::milliseconds period);
  ~BooksSampler();
  BooksSampler(const BooksSampler&) = delete;
  BooksSampler& operator=(const BooksSampler&) = delete;

  // A host not live is not asked (a killed server, say); its session is made
  // again once it is live again.
  void set_live(int host, bool live);
  void start();
  void stop();

  std::vector<BooksSample> samples() const;
  BooksSample last() const;
  // The highest sum of the readings taken from `from` on.
  long most_since(std::chrono::steady_clock::time_point from) const;
  // Waits until the deadline for a reading taken from `from` on with n in
  // use at host; the time of the first.
  bool wait_for(int host, long n, std::chrono::steady_clock::time_point from,
                std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::time_point* when) const;
  // A line per reading that differs from the one before ("seconds: h1 h2
  // ... = total"), for a failing test's output.
  std::string history() const;

 private:
  void loop();

  std::string feature_;
  int hosts_;
  std::chrono::milliseconds period_;
  std::atomic<bool> live_[kBedMaxHosts + 1] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<BooksSample> samples_;
};

// Starts the server as start_server does (same environment, standard error
// file and working directory), but in host's network namespace, with a UTS
// namespace of its own named bed_host(host). proc->pid is the server's own
// pid: signals go straight to it, and wait_exit sees its end.
void start_server_on_host(ServerProcess* proc, const TempDir& dir, int host,
                          const std::vector<std::string>& extra_env = {});
// As start_test_server, but on host and on kBedPort: writes the INI file
// (Port, LogFile, then ini_lines, which may override neither), starts the
// server and waits until its banner is written and its socket is open. False
// when it did not come up.
bool start_bed_server(TestServer* s, int host, const std::vector<std::string>& ini_lines = {},
                      const std::vector<std::string>& extra_env = {});

// A fixture for tests on the bed: the bed is built once per test suite with
// kBedMaxHosts hosts and removed after it; each test is skipped, with the
// reason, when the bed is not available here (not root, no ip command), and
// fails when it is but did not come up. A derived
// fixture that has its own SetUp calls NetBedTest::SetUp() first and returns
// when IsSkipped().
class NetBedTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;

 private:
  static bool bed_up_;
  static std::string why_not_;  // why the bed is not up
};

}  // namespace tlmd::testing
