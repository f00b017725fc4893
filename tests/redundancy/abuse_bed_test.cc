// What one abusive host can make a server do, on the bed: datagrams forged
// with a victim's source address (raw sockets from the client namespace),
// and a flood of INITs from one real host while another registers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/netbed.h"

namespace tlmd::testing {
namespace {

using Clock = std::chrono::steady_clock;
using net::Packet_t;

constexpr int kVictimPort = 40000;

// A datagram of payload to to:port, sent by a raw socket with the source
// address and port of from: what a forger anywhere on the path can send.
bool send_forged(int raw, const std::string& from, int from_port, const std::string& to, int port,
                 const std::string& payload) {
  unsigned char b[64]{};
  auto* ip = reinterpret_cast<iphdr*>(b);
  auto* udp = reinterpret_cast<udphdr*>(b + sizeof(iphdr));
  size_t len = sizeof(iphdr) + sizeof(udphdr) + payload.size();
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(len));  // the kernel fills in the checksum
  inet_pton(AF_INET, from.c_str(), &ip->saddr);
  inet_pton(AF_INET, to.c_str(), &ip->daddr);
  udp->source = htons(static_cast<uint16_t>(from_port));
  udp->dest = htons(static_cast<uint16_t>(port));
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none: optional over IPv4
  std::memcpy(b + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
  return sendto(raw, b, len, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) ==
         static_cast<ssize_t>(len);
}

class AbuseTest : public NetBedTest {};

// 2,000 short datagrams forged from host 2's address draw at most the reply
// burst and rate to host 2, whatever their length; before the reply limit
// each drew a 512-byte reply.
TEST_F(AbuseTest, ForgedVictimGetsNoMoreThanTheReplyRate) {
  TestServer s;
  ASSERT_TRUE(start_bed_server(&s, 1, {"StartTime=0", "Verbosity=3"}))
      << read_file(s.proc.stderr_path);
  // The victim listens on host 2 where the forged datagrams say they come
  // from.
  int victim = socket_in_netns(bed_ns(2));
  ASSERT_GE(victim, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kVictimPort);
  ASSERT_EQ(bind(victim, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  timeval wait{0, 300 * 1000};
  setsockopt(victim, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int buf = 4 << 20;
  setsockopt(victim, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);

  Clock::time_point t0 = Clock::now();
  {
    InNetns attacker(bed_client_ns());
    ASSERT_TRUE(attacker.ok);
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    for (const std::string& payload : {std::string("G"), std::string("GABCD")}) {
      for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(send_forged(raw, bed_addr(2), kVictimPort, bed_addr(1), kBedPort, payload));
    }
    close(raw);
  }
  int replies = 0;
  char reply[600];
  while (recv(victim, reply, sizeof reply, 0) > 0) ++replies;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(victim);
  std::printf("2000 forged datagrams drew %d replies (%d bytes) to the victim in %.2f s\n", replies,
              replies * 512, secs);
  EXPECT_LE(replies, 100 + static_cast<int>(20 * secs) + 1);
  EXPECT_GE(replies, 50) << "the burst is answered: short datagrams still work";
  EXPECT_TRUE(wait_for_text(s.log, "Host " + bed_addr(2) + " sends more than 20 datagrams",
                            std::chrono::seconds(2)))
      << read_file(s.log);
}

// A flood of INITs from the client namespace stops at the host's session
// limit; a client on host 3 still registers and is granted.
TEST_F(AbuseTest, InitFloodFromOneHostLeavesRoomForAnother) {
  TestServer s;
  write_file(s.dir.file("packs.txt"), "PACK f 1 1 4 servers=" + bed_host(1) + "\n");
  ASSERT_TRUE(start_bed_server(&s, 1,
                               {"StartTime=0", "Verbosity=3", "PackFile=" + s.dir.file("packs.txt"),
                                "MaxSessionsPerHost=200", "HostRequestRate=0", "ReplyRate=0"}))
      << read_file(s.proc.stderr_path);
  ProtoClient flood;
  ASSERT_TRUE(bed_client_open(&flood, 1));
  flood.tries = 1;
  int ok = 0, over = 0;
  for (int i = 0; i < 1000; ++i) {
    flood.pid = 5000 + i;
    char st = client_init(&flood);
    ok += st == 'K';
    over += st == 'O';
  }
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(over, 800);

  ProtoClient other;
  int sock = socket_in_netns(bed_ns(3));
  ASSERT_TRUE(client_attach(&other, sock, bed_addr(1), kBedPort));
  ASSERT_EQ(client_init(&other), 'K');
  Packet_t req = request(&other, net::kGetLicense);
  put_feature(&req, "f");
  Packet_t reply{};
  ASSERT_TRUE(transact(&other, req, &reply));
  EXPECT_EQ(static_cast<char>(reply.b[net::kOffCode]), 'K');
}

}  // namespace
}  // namespace tlmd::testing
