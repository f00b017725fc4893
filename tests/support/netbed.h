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

#include <initializer_list>
#include <string>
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
