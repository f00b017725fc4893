// The peer table: its order, how servers enter it, and the PINGs that
// configuration and arriving PINGs cause. Every address is on loopback, so
// the PINGs sent stay on this host; the test socket stands for a peer.
#include "redundancy/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/addr.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/proto.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

using redundancy::add_server;
using redundancy::Peer_t;
using redundancy::peer_table;

// This server's name in its own table: its address, which needs no lookup.
constexpr const char* kSelf = "127.0.0.10";

uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// A PING as a peer named name sends it.
net::Packet_t ping_from(const char* name) {
  net::Packet_t p{};
  p.b[0] = 'G';
  p.b[2] = 'P';
  p.b[4] = 'P';
  net::field_put(p.b + net::kOffHost, name, net::kLenHost);
  return p;
}

class PeersTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    server.my_addr = net::addr_from(ip(127, 0, 0, 10));
    server.hostname = "self";
    // The peer 127.0.0.5 listens here: every PING sent to it arrives.
    peer_sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip(127, 0, 0, 5));
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(peer_sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(peer_sock_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    server.server_port = ntohs(a.sin_port);
  }
  void TearDown() override {
    close(peer_sock_);
    StateTest::TearDown();
  }
  // A PING received from address a (host order) under name.
  void receive(uint32_t a, const char* name) {
    net::Packet_t p = ping_from(name);
    net::Request r;
    net::decode_request(p, r);
    r.sender = net::addr_from(a);
    r.source_net = htonl(a);
    redundancy::receive_ping(r);
  }
  // The PINGs that reached 127.0.0.5 so far.
  std::vector<net::Packet_t> pings_received() {
    std::vector<net::Packet_t> out;
    pollfd fd{peer_sock_, POLLIN, 0};
    while (poll(&fd, 1, 100) == 1) {
      net::Packet_t p{};
      EXPECT_EQ(recv(peer_sock_, p.b, sizeof p.b, 0), 512);
      out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const Peer_t* p = peer_table.head; p != nullptr; p = p->next) names.push_back(p->name);
    return names;
  }

  int peer_sock_ = -1;
};

TEST_F(PeersTest, TableIsInDescendingAddressOrderUnsigned) {
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  receive(ip(10, 0, 0, 5), "five");
  receive(ip(10, 0, 0, 20), "twenty");
  receive(ip(200, 1, 1, 1), "high");  // above 2^31: compared unsigned
  receive(ip(10, 0, 0, 20), "twenty again");
  EXPECT_EQ(table_names(), (std::vector<std::string>{"high", kSelf, "twenty", "five"}));
  EXPECT_EQ(peer_table.count, 4);

  uint32_t addrs[8];
  ASSERT_EQ(redundancy::peer_addresses(addrs, 8), 4);
  EXPECT_EQ(addrs[2], ip(10, 0, 0, 20));
  EXPECT_EQ(addrs[3], ip(10, 0, 0, 5));
  EXPECT_EQ(redundancy::peer_addresses(addrs, 2), 2) << "the list is cut to what the caller holds";
  EXPECT_EQ(redundancy::find_peer(net::addr_from(ip(10, 0, 0, 5)))->send_addr.sin_addr.s_addr,
            htonl(ip(10, 0, 0, 5)));
  EXPECT_EQ(redundancy::find_peer(net::addr_from(ip(10, 0, 0, 6))), nullptr);
}

TEST_F(PeersTest, OwnEntryIsUpAndOthersStartDown) {
  util::set_test_clock(kNow);
  Peer_t* self = add_server(kSelf, nullptr, 0, 0);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->status, 'U');
  EXPECT_EQ(self->up_since, kNow);
  EXPECT_EQ(self->last_ping, kNow);
  EXPECT_TRUE(net::addr_equal(self->address, server.my_addr)) << "the name resolves to it";

  Peer_t* other = add_server("127.0.0.5", nullptr, 0, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->status, 'D');
  EXPECT_EQ(other->up_since, 0);
  EXPECT_EQ(other->last_ping, 0);
  EXPECT_EQ(other->send_addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(other->send_addr.sin_port), server.server_port);
  EXPECT_EQ(ntohl(other->send_addr.sin_addr.s_addr), ip(127, 0, 0, 5));
  EXPECT_NE(logged().find("Peer entered: \"127.0.0.5\" -  127.0.0.5 127.0.0.5."),
            std::string::npos);
}

// A server named in configuration is pinged at once, and the PING has the
// form every peer reads.
TEST_F(PeersTest, ConfiguredPeerIsPingedAtOnce) {
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  EXPECT_TRUE(pings_received().empty()) << "this server does not ping itself";
  ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
  std::vector<net::Packet_t> pings = pings_received();
  ASSERT_EQ(pings.size(), 1u);
  const unsigned char* b = pings[0].b;
  EXPECT_EQ(b[0], 'G');
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 'P');
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[4], 'P');
  EXPECT_EQ(reply_text(pings[0], net::kOffHost, net::kLenHost), "self");
  EXPECT_EQ(reply_text(pings[0], net::kOffCid, net::kLenCid), "0") << "a PING answers no request";
  EXPECT_EQ(net::le_get(b + net::kOffSenderAddr, 4), ip(127, 0, 0, 10));
  for (int i : {20, 37, 90, 190, 221, 224, 505}) EXPECT_EQ(b[i], 0) << "byte " << i;

  // The same server named again (a %SERVER line, another pack) is the same
  // entry and is not pinged again.
  EXPECT_EQ(add_server("127.0.0.5", nullptr, 0, 0), peer_table.head->next);
  EXPECT_EQ(add_server(kSelf, nullptr, 0, 0), peer_table.head);
  EXPECT_EQ(peer_table.count, 2);
  EXPECT_TRUE(pings_received().empty());
}

// An unknown server's first PING enters it as down; its second brings it up
// and is answered at once; later ones only refresh its time.
TEST_F(PeersTest, UnknownPeerCountsAsDownUntilItsSecondPing) {
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  util::set_test_clock(kNow);
  receive(ip(127, 0, 0, 5), "newcomer");
  Peer_t* p = redundancy::find_peer(net::addr_from(ip(127, 0, 0, 5)));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "newcomer");
  EXPECT_EQ(p->status, 'D');
  EXPECT_EQ(p->up_since, 0);
  EXPECT_EQ(p->last_ping, 0);
  EXPECT_EQ(peer_table.count, 2);
  EXPECT_TRUE(pings_received().empty()) << "an entry made from a PING is not pinged";

  util::set_test_clock(kNow + 7);
  receive(ip(127, 0, 0, 5), "newcomer");
  EXPECT_EQ(p->up_since, kNow + 7);
  EXPECT_EQ(p->last_ping, kNow + 7);
  EXPECT_EQ(pings_received().size(), 1u) << "a peer coming up is answered at once";
  EXPECT_NE(logged().find("Peer UP: \"newcomer\"  - 127.0.0.5 127.0.0.5."), std::string::npos);

  util::set_test_clock(kNow + 9);
  receive(ip(127, 0, 0, 5), "newcomer");
  EXPECT_EQ(p->up_since, kNow + 7);
  EXPECT_EQ(p->last_ping, kNow + 9);
  EXPECT_TRUE(pings_received().empty()) << "a peer already up is not answered";
  EXPECT_NE(logged().find("PING<-newcomer ID= IP=7f000005 NETIP=0."), std::string::npos);
}

TEST_F(PeersTest, PingCycleEveryTenSeconds) {
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  receive(ip(127, 0, 0, 5), "peer");
  struct Step {
    time_t at;
    size_t pings;
  };
  for (Step s : {Step{kNow, 1}, Step{kNow + 9, 0}, Step{kNow + 10, 1}, Step{kNow + 15, 0},
                 Step{kNow - 100, 1} /* clock set back */, Step{kNow - 95, 0}}) {
    SCOPED_TRACE(s.at - kNow);
    redundancy::ping_peers(s.at);
    EXPECT_EQ(pings_received().size(), s.pings);
  }
}

TEST_F(PeersTest, NamesThatCannotBeEntered) {
  EXPECT_EQ(add_server("", nullptr, 0, 0), nullptr);
  EXPECT_NE(logged().find("Peer \"\" unknown."), std::string::npos);
  EXPECT_EQ(peer_table.count, 0);

  // A name longer than a peer keeps, as a PING may announce it, is cut.
  net::Addr_t a = net::addr_from(ip(127, 0, 0, 6));
  Peer_t* p = add_server(std::string(80, 'n').c_str(), &a, htonl(ip(127, 0, 0, 6)), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->name), std::string(64, 'n'));
}

TEST_F(PeersTest, CloseAndResetReleaseTheSockets) {
  Peer_t* p = add_server("127.0.0.5", nullptr, 0, 0);
  ASSERT_NE(p, nullptr);
  int fd = p->socket;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pings_received().size(), 1u);
  redundancy::close_peer_sockets();
  EXPECT_EQ(p->socket, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
  redundancy::ping_peers(kNow);  // a closed socket is not used
  EXPECT_TRUE(pings_received().empty());
}

}  // namespace
}  // namespace tlmd::testing
