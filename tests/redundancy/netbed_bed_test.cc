// The test bed itself: servers on its hosts answer the client namespace under
// their own host names and addresses on one shared port, their pids are the
// servers' own, and the bed script builds and removes exactly its namespaces.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/netbed.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;

// The server's own IPv4 address as INIT replies carry it at 506.
uint32_t sender_addr(const Packet_t& reply) {
  return net::le_get(reply.b + net::kOffSenderAddr, net::kLenSenderAddr);
}
uint32_t host_word(int host) {
  return (10u << 24) | (213u << 16) | static_cast<uint32_t>(10 + host);
}

bool has_message(const std::string& log, const std::string& text) {
  std::vector<std::string> m = log_messages(log);
  return std::find(m.begin(), m.end(), text) != m.end();
}

TEST_F(NetBedTest, ServerAnswersTheClientUnderItsHostsNameAndAddress) {
  TestServer s;
  ASSERT_TRUE(start_bed_server(&s, 1, {"StartTime=0", "Verbosity=9"}))
      << read_file(s.proc.stderr_path) << read_file(s.log);
  ProtoClient c;
  ASSERT_TRUE(bed_client_open(&c, 1));
  Packet_t reply{};
  ASSERT_EQ(client_init(&c, &reply), 'K');
  EXPECT_EQ(sender_addr(reply), host_word(1));

  std::vector<std::string> banner = log_messages(s.log);
  ASSERT_FALSE(banner.empty());
  EXPECT_TRUE(banner[0].ends_with(" started on tlmd-h1.")) << banner[0];
  // The pid the test holds is the one the server reports: nothing stands
  // between them.
  EXPECT_TRUE(has_message(s.log, "PID = " + std::to_string(s.proc.pid) + ".")) << read_file(s.log);
  EXPECT_NE(host_name(), bed_host(1)) << "the test process's own host name changed";
}

TEST_F(NetBedTest, ServersOnTwoHostsShareThePortAndSigkillEndsOne) {
  TestServer servers[2];
  ProtoClient clients[2];
  for (int h = 1; h <= 2; ++h) {
    TestServer& s = servers[h - 1];
    ASSERT_TRUE(start_bed_server(&s, h, {"StartTime=0"})) << read_file(s.proc.stderr_path);
    EXPECT_EQ(s.port, kBedPort);
    ASSERT_TRUE(bed_client_open(&clients[h - 1], h));
    Packet_t reply{};
    ASSERT_EQ(client_init(&clients[h - 1], &reply), 'K') << "host " << h;
    EXPECT_EQ(sender_addr(reply), host_word(h)) << "host " << h;
  }

  ASSERT_EQ(kill(servers[0].proc.pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(&servers[0].proc, milliseconds(5000)), 128 + SIGKILL);
  clients[0].tries = 2;
  clients[0].timeout_ms = 200;
  EXPECT_EQ(simple_request(&clients[0], net::kGetVerbosity), 0) << "host 1 still answers";
  EXPECT_NE(simple_request(&clients[1], net::kGetVerbosity), 0) << "host 2 went too";
}

// The bed's namespaces that exist now, sorted.
std::vector<std::string> bed_namespaces() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = e.path().filename();
    if (name.starts_with("tlmdbed-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The interface names of the test process's own network namespace.
std::vector<std::string> own_interfaces() {
  std::vector<std::string> out;
  if (struct if_nameindex* list = if_nameindex(); list != nullptr) {
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) out.push_back(i->if_name);
    if_freenameindex(list);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NetBedScript, UpReplacesTheBedAndDownLeavesNothing) {
  std::string why;
  if (!netbed_available(&why)) GTEST_SKIP() << why;
  std::vector<std::string> interfaces = own_interfaces();

  ASSERT_TRUE(netbed_up(3, &why)) << why;
  EXPECT_EQ(bed_namespaces(), (std::vector<std::string>{"tlmdbed-c", "tlmdbed-h1", "tlmdbed-h2",
                                                        "tlmdbed-h3", "tlmdbed-hub"}));
  // A second up starts afresh: host 3 of the first goes.
  ASSERT_TRUE(netbed_up(2, &why)) << why;
  EXPECT_EQ(bed_namespaces(),
            (std::vector<std::string>{"tlmdbed-c", "tlmdbed-h1", "tlmdbed-h2", "tlmdbed-hub"}));
  for (const std::string& ns : {bed_ns(1), bed_ns(2), bed_client_ns()}) {
    EXPECT_EQ(read_file("/etc/netns/" + ns + "/hosts"),
              "127.0.0.1 localhost\n10.213.0.11 tlmd-h1\n10.213.0.12 tlmd-h2\n")
        << ns;
  }
  EXPECT_EQ(own_interfaces(), interfaces) << "the bed added an interface outside itself";

  netbed_down();
  EXPECT_EQ(bed_namespaces(), std::vector<std::string>{});
  for (const std::string& ns : {bed_ns(1), bed_client_ns()})
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + ns)) << ns;
}

}  // namespace
}  // namespace tlmd::testing
