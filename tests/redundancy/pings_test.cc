// PINGs seen from outside, on loopback: a real server and forged PINGs from
// addresses 127.77.x.y that no configuration names, and from a configured
// peer whose datagrams the test signs with the group key or not.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/auth.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"
#include "util/keyfile.h"

namespace tlmd::testing {
namespace {

// Forged PINGs the flood sends, from as many source addresses.
constexpr int kFlood = 2000;
// Most entries the server keeps of senders no configuration names.
constexpr int kMaxUnknown = 64;

// Source address i of a flood, 127.77.x.y in host order.
uint32_t flood_addr(int i) {
  return 0x7F4D0000u | static_cast<uint32_t>(i / 250) << 8 | static_cast<uint32_t>(i % 250 + 1);
}

std::string dotted(uint32_t a) {
  in_addr in{htonl(a)};
  return inet_ntoa(in);
}

// Descriptors process pid has open; -1 when they cannot be counted.
int open_descriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class PingsTest : public GrantServerTest {
 protected:
  // Sends pkt to the server from address a (host order), any port; the
  // socket it came from, still open, so that a reply could be seen, or -1.
  int send_from(uint32_t a, const Packet_t& pkt) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(a);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.port));
    to.sin_addr.s_addr = htonl(0x7F000001);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        sendto(sock, pkt.b, sizeof pkt.b, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(sizeof pkt.b)) {
      ADD_FAILURE() << "cannot send from " << dotted(a);
      if (sock >= 0) close(sock);
      return -1;
    }
    return sock;
  }
  // The server page of STATS, by key.
  std::map<char, uint64_t> server_stats(ProtoClient* c) {
    Packet_t req = request(c, net::kStats);
    put_arg_hex(&req, net::kStatsPageServer);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    std::map<char, uint64_t> out;
    for (int i = 0; i < reply.b[net::kOffStatsCount]; ++i) {
      const unsigned char* e = reply.b + net::kOffStatsEntries + i * net::kLenStatsEntry;
      out[static_cast<char>(e[0])] = net::le_get64(e + net::kLenStatsKey);
    }
    return out;
  }
  // The peer count WHERERU reports.
  unsigned peers(ProtoClient* c) {
    Packet_t reply{};
    EXPECT_EQ(simple_request(c, net::kWhereRU, &reply), net::kStHere);
    return static_cast<unsigned>(net::le_get(reply.b + net::kOffPeerCount, net::kLenPeerCount));
  }
  void flood(bool accept_unknown);
};

// A flood of PINGs from kFlood addresses: no socket is opened for any of
// them, nothing answers them, and the table holds none of them, or at most
// kMaxUnknown with AcceptUnknownPeers. The log reports the drops once.
void PingsTest::flood(bool accept_unknown) {
  ASSERT_NO_FATAL_FAILURE(
      start("PACK f 1 1 2\n",
            {"Verbosity=7", std::string("AcceptUnknownPeers=") + (accept_unknown ? "1" : "0")}));
  const int entered = accept_unknown ? kMaxUnknown : 0;
  ProtoClient a;
  ASSERT_NO_FATAL_FAILURE(join(&a));
  ASSERT_EQ(peers(&a), 1u);
  int before = open_descriptors(s.proc.pid);
  ASSERT_GT(before, 0);
  std::vector<int> kept;  // a few of the senders' sockets, to listen for a reply
  for (int i = 0; i < kFlood; ++i) {
    int sock = send_from(flood_addr(i), ping_packet("forged"));
    ASSERT_GE(sock, 0);
    if (i % 400 == 0)
      kept.push_back(sock);
    else
      close(sock);
    // The server takes datagrams in order: once this is answered, every
    // PING before it was handled, and none was lost to a full buffer.
    if (i % 100 == 99) {
      ASSERT_EQ(peers(&a), 1u + std::min(i + 1, entered));
    }
  }
  EXPECT_EQ(open_descriptors(s.proc.pid), before);
  std::map<char, uint64_t> stats = server_stats(&a);
  EXPECT_EQ(stats[net::kStatDropPing], static_cast<uint64_t>(kFlood - entered));
  EXPECT_EQ(stats[net::kStatPeers], static_cast<uint64_t>(1 + entered));
  for (int sock : kept) {
    ProtoClient listener;
    ASSERT_TRUE(client_attach(&listener, sock, "127.0.0.1", s.port));
    Packet_t got{};
    EXPECT_FALSE(receive_any(&listener, &got, 100)) << "a forged PING is not answered";
  }
  EXPECT_EQ(count_log(" dropped: "), 1) << "one line for the first minute of the flood";
  EXPECT_EQ(count_log("PING from " + dotted(flood_addr(entered)) + " dropped: "), 1);
  EXPECT_EQ(count_log("Peer entered: \"forged\""), entered);
  // A server that has no peer pings nobody; unknown peers entered are only
  // pinged at the next cycle.
  if (!accept_unknown) {
    EXPECT_EQ(count_log("PING->"), 0);
  }
}

TEST_F(PingsTest, FloodFromManySourcesOpensNothingAndEntersNothing) { flood(false); }

TEST_F(PingsTest, FloodWithAcceptUnknownPeersEntersABoundedNumber) { flood(true); }

// With a group key, a configured peer's PING is taken only when signed with
// the key, stamped in the window and not seen before; the server's own PINGs
// to it are signed.
TEST_F(PingsTest, GroupKeyGuardsAConfiguredPeer) {
  const uint32_t peer = flood_addr(0);
  util::Secret key = util::random_key(util::kAuthKeyBytes);
  std::string why;
  ASSERT_TRUE(util::write_key_file(s.dir.file("group.key"), key, &why)) << why;
  write_file(s.dir.file("resv.txt"), "%SERVER " + dotted(peer) + "\n");
  ASSERT_NO_FATAL_FAILURE(start("PACK f 1 1 2\n", {"GroupKeyFile=" + s.dir.file("group.key"),
                                                   "ResourceFile=" + s.dir.file("resv.txt")}));
  ProtoClient a;
  ASSERT_NO_FATAL_FAILURE(join(&a));
  ASSERT_EQ(peers(&a), 2u);

  auto signed_ping = [&](int64_t stamp_ms, const util::Secret& with) {
    Packet_t p = ping_packet("peer");
    net::auth_sign(&p, with, stamp_ms);
    return p;
  };
  const int64_t now = net::auth_clock_ms();
  Packet_t first = signed_ping(now - 1000, key);
  struct Step {
    const char* what;
    Packet_t pkt;
    uint64_t dropped;  // the count of dropped PINGs after it
  };
  const Step steps[] = {
      {"unsigned", ping_packet("peer"), 1},
      {"signed with another key", signed_ping(now, util::random_key(util::kAuthKeyBytes)), 2},
      {"stamped a minute ago", signed_ping(now - 60000, key), 3},
      {"valid", first, 3},
      {"the same datagram again", first, 4},
      {"valid and newer", signed_ping(now, key), 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    int sock = send_from(peer, step.pkt);
    ASSERT_GE(sock, 0);
    close(sock);
    EXPECT_EQ(server_stats(&a)[net::kStatDropPing], step.dropped);
  }
  // The first PING taken brought the configured peer up.
  EXPECT_TRUE(wait_for_text(s.log, "Peer UP: \"peer\"", kLogWait)) << read_file(s.log);
  EXPECT_EQ(count_log("Peer UP:"), 1);
  EXPECT_NE(read_file(s.log).find("PING from " + dotted(peer) +
                                  " dropped: not signed with the group key"),
            std::string::npos);
}

// The status check runs on the receive loop's timer: a configured peer that
// pinged once and fell silent is seen down after PeerDeadTime, with no
// request in between, and is pinged once a PingInterval all along. Each
// change of its status writes one "Server of 2" line.
TEST_F(PingsTest, SilentPeerIsSeenDownWithoutRequests) {
  using Clock = std::chrono::steady_clock;
  const uint32_t peer = flood_addr(1);
  write_file(s.dir.file("resv.txt"), "%SERVER " + dotted(peer) + "\n");
  ASSERT_NO_FATAL_FAILURE(start("PACK f 1 1 2\n", {"ResourceFile=" + s.dir.file("resv.txt"),
                                                   "PingInterval=1", "PeerDeadTime=2"}));
  // A request reads the reservation file, which enters the peer.
  ProtoClient a;
  ASSERT_NO_FATAL_FAILURE(join(&a));
  ASSERT_EQ(peers(&a), 2u);
  int sock = send_from(peer, ping_packet("peer"));
  ASSERT_GE(sock, 0);
  close(sock);
  Clock::time_point pinged = Clock::now();
  ASSERT_TRUE(wait_for_text(s.log, "Peer UP: \"peer\"", kLogWait)) << read_file(s.log);
  ASSERT_EQ(count_log(" Server of 2"), 1) << "its PING brought it up at once";
  int pings_before = count_log("PING->" + dotted(peer));
  Clock::time_point seen{};
  while (Clock::now() - pinged < std::chrono::seconds(8) && count_log(" Server of 2") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  seen = Clock::now();
  ASSERT_EQ(count_log(" Server of 2"), 2) << read_file(s.log);
  double after = std::chrono::duration<double>(seen - pinged).count();
  // Its PING came some time in a whole second: down from the first check
  // more than 2 whole seconds on, within a second of the loop's timer.
  EXPECT_GE(after, 2.0);
  EXPECT_LE(after, 2 + 1 + 1.5);
  int pings = count_log("PING->" + dotted(peer)) - pings_before;
  EXPECT_GE(pings, static_cast<int>(after) - 1) << "one PING a second";
  EXPECT_LE(pings, static_cast<int>(after) + 2);
}

}  // namespace
}  // namespace tlmd::testing
