// The peer table: its order, how servers enter it, the PINGs that
// configuration and arriving PINGs cause, which PINGs are taken and which
// dropped, and the group key. Every address is on loopback, so the PINGs
// sent stay on this host; the test socket stands for a peer.
#include "redundancy/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/addr.h"
#include "net/auth.h"
#include "net/endpoint.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/proto.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/keyfile.h"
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

// Descriptors this process has open.
int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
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
    // The server socket, which every PING leaves from.
    server.server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(ip(127, 0, 0, 1));
    len = sizeof own;
    ASSERT_EQ(bind(server.server_socket, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ASSERT_EQ(getsockname(server.server_socket, reinterpret_cast<sockaddr*>(&own), &len), 0);
    server_socket_port_ = ntohs(own.sin_port);
  }
  void TearDown() override {
    close(peer_sock_);
    net::close_socket(&server.server_socket);
    StateTest::TearDown();
  }
  // A PING received from address a (host order) under name, as the
  // dispatcher hands it on: with its trailer checked against the group key
  // when there is one.
  void receive(uint32_t a, const char* name) { receive(a, ping_from(name)); }
  void receive(uint32_t a, const net::Packet_t& p) {
    net::Request r;
    net::decode_request(p, r);
    if (server.group_key.set()) r.auth = net::auth_check(p, server.group_key);
    r.sender = net::addr_from(a);
    r.source_net = htonl(a);
    r.now = util::now_seconds();
    redundancy::receive_ping(r);
  }
  // The PINGs that reached 127.0.0.5 so far; each came from the server
  // socket.
  std::vector<net::Packet_t> pings_received() {
    std::vector<net::Packet_t> out;
    pollfd fd{peer_sock_, POLLIN, 0};
    while (poll(&fd, 1, 100) == 1) {
      net::Packet_t p{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      EXPECT_EQ(recvfrom(peer_sock_, p.b, sizeof p.b, 0, reinterpret_cast<sockaddr*>(&from), &len),
                512);
      EXPECT_EQ(ntohs(from.sin_port), server_socket_port_) << "sent from the server socket";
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
  int server_socket_port_ = 0;
};

TEST_F(PeersTest, TableIsInDescendingAddressOrderUnsigned) {
  server.accept_unknown_peers = true;  // the PINGs enter their senders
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
  for (int i : {20, 37, 90, 221, 224, 505}) EXPECT_EQ(b[i], 0) << "byte " << i;
  // What it says of its books: a complete copy of nothing yet.
  EXPECT_EQ(b[net::kOffPingLedger], 'C');
  EXPECT_EQ(net::le_get64(b + net::kOffPingGen), 0u);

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
  server.accept_unknown_peers = true;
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
  server.ping_interval = 10;
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
  ASSERT_EQ(pings_received().size(), 1u);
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

// Entering peers, from configuration or from PINGs, opens no descriptor:
// every PING leaves from the server socket (pings_received checks its port).
TEST_F(PeersTest, PeersOpenNoSocket) {
  server.accept_unknown_peers = true;
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  int before = open_descriptors();
  ASSERT_GT(before, 0);
  ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
  for (int d = 1; d <= redundancy::kMaxUnknownPeers; ++d) receive(ip(127, 3, 0, d), "p");
  EXPECT_EQ(peer_table.count, 2 + redundancy::kMaxUnknownPeers);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(pings_received().size(), 1u);
  redundancy::ping_peers(kNow);
  EXPECT_EQ(pings_received().size(), 1u);
  EXPECT_EQ(open_descriptors(), before);
}

// Whose PINGs are taken. Each row sends two PINGs from 127.0.0.5: a peer
// comes up at the second and is answered with a PING at once; a dropped
// sender gets nothing, has no entry, and the log says so once.
TEST_F(PeersTest, OnlyPeersArePeers) {
  struct Case {
    const char* what;
    bool configured;  // 127.0.0.5 is named by configuration
    bool accept_unknown;
    bool taken;
  };
  const Case cases[] = {
      {"configured peer", true, false, true},
      {"configured peer, AcceptUnknownPeers", true, true, true},
      {"unknown sender", false, false, false},
      {"unknown sender, AcceptUnknownPeers", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    redundancy::reset_peers();
    counters_reset();
    server.accept_unknown_peers = c.accept_unknown;
    ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
    if (c.configured) {
      ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
    }
    pings_received();
    size_t log_from = logged().size();
    receive(ip(127, 0, 0, 5), "five");
    receive(ip(127, 0, 0, 5), "five");
    const Peer_t* p = redundancy::find_peer(net::addr_from(ip(127, 0, 0, 5)));
    EXPECT_EQ(p != nullptr, c.taken);
    EXPECT_EQ(peer_table.count, c.taken ? 2 : 1);
    EXPECT_EQ(counters.dropped_ping, c.taken ? 0u : 2u);
    EXPECT_EQ(pings_received().size(), c.taken ? 1u : 0u);
    std::string log = logged().substr(log_from);
    const std::string line = "PING from 127.0.0.5 dropped: not a configured peer";
    size_t at = log.find(line);
    EXPECT_EQ(at != std::string::npos, !c.taken);
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    }
    if (p != nullptr) {
      EXPECT_EQ(p->configured, c.configured);
    }
  }
}

// A flood of PINGs from no peer writes one line a minute, which says how
// many it did not report, and enters nothing.
TEST_F(PeersTest, DroppedPingsAreReportedOnceAMinute) {
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  for (int i = 0; i < 1000; ++i) receive(ip(127, 4, i / 250, i % 250 + 1), "flood");
  util::advance_test_clock(redundancy::kDropReportInterval - 1);
  receive(ip(127, 4, 9, 9), "flood");
  EXPECT_EQ(counters.dropped_ping, 1001u);
  EXPECT_EQ(peer_table.count, 1);
  util::advance_test_clock(1);
  receive(ip(127, 4, 9, 10), "flood");
  std::string log = logged();
  size_t lines = 0;
  for (size_t at = log.find("PING from "); at != std::string::npos;
       at = log.find("PING from ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("PING from 127.4.0.1 dropped: not a configured peer."), std::string::npos);
  EXPECT_NE(log.find("PING from 127.4.9.10 dropped: not a configured peer (and 1000 more "
                     "unreported)."),
            std::string::npos)
      << log;
}

// With AcceptUnknownPeers the senders no configuration names fill at most
// kMaxUnknownPeers entries, and leave when they fall silent; configured
// peers are neither bounded nor dropped.
TEST_F(PeersTest, UnknownPeersAreBoundedAndLeaveWhenSilent) {
  server.accept_unknown_peers = true;
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  const int flood = redundancy::kMaxUnknownPeers + 36;
  for (int d = 1; d <= flood; ++d) receive(ip(127, 3, 0, d), "stranger");
  EXPECT_EQ(peer_table.count, 1 + redundancy::kMaxUnknownPeers);
  EXPECT_EQ(peer_table.unknown, redundancy::kMaxUnknownPeers);
  EXPECT_EQ(counters.dropped_ping, 36u);
  EXPECT_NE(logged().find("dropped: too many unknown peers"), std::string::npos);
  // Configuration enters a peer however full the table is, and takes over
  // an unknown entry that it names.
  ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
  ASSERT_NE(add_server("127.3.0.1", nullptr, 0, 0), nullptr);
  EXPECT_EQ(peer_table.unknown, redundancy::kMaxUnknownPeers - 1);

  // 127.3.0.2 keeps pinging; every other sender and the configured peers
  // fall silent.
  time_t t = kNow;
  for (int step = 0; step < 7; ++step) {
    t += 100;
    util::set_test_clock(t);
    receive(ip(127, 3, 0, 2), "stranger");
    redundancy::ping_peers(t);
  }
  EXPECT_EQ(peer_table.count, 4) << "self, two configured, one unknown still heard";
  EXPECT_EQ(peer_table.unknown, 1);
  EXPECT_NE(redundancy::find_peer(net::addr_from(ip(127, 3, 0, 2))), nullptr);
  EXPECT_NE(redundancy::find_peer(net::addr_from(ip(127, 3, 0, 1))), nullptr);
  EXPECT_NE(redundancy::find_peer(net::addr_from(ip(127, 0, 0, 5))), nullptr);
  EXPECT_EQ(redundancy::find_peer(net::addr_from(ip(127, 3, 0, 3))), nullptr);
  EXPECT_NE(logged().find("Peer left: \"stranger\" 127.3.0.3 silent for 700 seconds."),
            std::string::npos);
  // Room again: a new sender is entered.
  receive(ip(127, 3, 1, 1), "newcomer");
  EXPECT_NE(redundancy::find_peer(net::addr_from(ip(127, 3, 1, 1))), nullptr);
}

// With a group key, PINGs go out signed, each stamp newer than the last.
TEST_F(PeersTest, PingsAreSignedWithTheGroupKey) {
  server.group_key = util::random_key(util::kAuthKeyBytes);
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
  for (int i = 0; i < 3; ++i)
    redundancy::send_ping(*redundancy::find_peer(net::addr_from(ip(127, 0, 0, 5))));
  std::vector<net::Packet_t> pings = pings_received();
  ASSERT_EQ(pings.size(), 4u);
  int64_t last = 0;
  for (const net::Packet_t& p : pings) {
    net::AuthCheck a = net::auth_check(p, server.group_key);
    ASSERT_EQ(a.state, net::AuthState::kValid);
    EXPECT_GT(a.stamp_ms, last) << "sent within a millisecond, yet newer";
    EXPECT_LE(a.stamp_ms, net::auth_clock_ms());
    last = a.stamp_ms;
    EXPECT_EQ(reply_text(p, net::kOffHost, net::kLenHost), "self") << "the fields are kept";
  }
  EXPECT_EQ(net::auth_check(pings[0], util::random_key(util::kAuthKeyBytes)).state,
            net::AuthState::kBad);
}

// With a group key, a PING of a configured peer is taken only when its
// trailer is the key's, stamped within the window and newer than the last
// one taken from that peer. The steps run in order on one peer.
TEST_F(PeersTest, GroupKeyDecidesWhichPingsAreTaken) {
  server.group_key = util::random_key(util::kAuthKeyBytes);
  server.auth_window = 30;
  const util::Secret other_key = util::random_key(util::kAuthKeyBytes);
  ASSERT_NE(add_server(kSelf, nullptr, 0, 0), nullptr);
  ASSERT_NE(add_server("127.0.0.5", nullptr, 0, 0), nullptr);
  Peer_t* p = redundancy::find_peer(net::addr_from(ip(127, 0, 0, 5)));
  ASSERT_NE(p, nullptr);
  const int64_t now = net::auth_clock_ms();
  enum Sign { kUnsigned, kGroupKey, kOtherKey, kBrokenAfter, kReplay };
  struct Step {
    const char* what;
    Sign sign;
    int64_t offset_ms;  // the stamp, from now
    bool taken;
  };
  const Step steps[] = {
      {"no trailer", kUnsigned, 0, false},
      {"another key", kOtherKey, 0, false},
      {"a field changed after signing", kBrokenAfter, 0, false},
      {"older than the window", kGroupKey, -31000, false},
      {"later than the window", kGroupKey, 31000, false},
      {"valid, at the window's old edge", kGroupKey, -28000, true},
      {"valid", kGroupKey, -2000, true},
      {"the same datagram again", kReplay, 0, false},
      {"valid but older than the last taken", kGroupKey, -3000, false},
      {"valid but as old as the last taken", kGroupKey, -2000, false},
      {"valid and newer", kGroupKey, -1000, true},
  };
  net::Packet_t last{};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    net::Packet_t pkt = ping_from("five");
    if (s.sign == kReplay) {
      pkt = last;
    } else if (s.sign != kUnsigned) {
      net::auth_sign(&pkt, s.sign == kOtherKey ? other_key : server.group_key, now + s.offset_ms);
      if (s.sign == kBrokenAfter) pkt.b[net::kOffHost] = 'F';
    }
    uint64_t dropped = counters.dropped_ping;
    time_t heard = p->heard;
    util::advance_test_clock(1);
    receive(ip(127, 0, 0, 5), pkt);
    EXPECT_EQ(counters.dropped_ping, dropped + (s.taken ? 0 : 1));
    EXPECT_EQ(p->heard != heard, s.taken);
    if (s.taken) last = pkt;
  }
  EXPECT_EQ(p->last_stamp_ms, now - 1000);
  EXPECT_NE(logged().find("PING from 127.0.0.5 dropped: not signed with the group key."),
            std::string::npos);
}
}  // namespace
}  // namespace tlmd::testing
