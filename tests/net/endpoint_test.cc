// The UDP endpoint: opening, waiting, receiving and the service lookups.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/signals.h"
#include "support/e2e.h"
#include "util/server.h"

namespace tlmd::net {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Two loopback sockets: `from` sends to `to`.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    to_ = tlmd::testing::bind_loopback_udp(&to_addr_);
    from_ = tlmd::testing::bind_loopback_udp(&from_addr_);
    ASSERT_GE(to_, 0);
    ASSERT_GE(from_, 0);
  }
  void TearDown() override {
    close_socket(&to_);
    close_socket(&from_);
  }

  void send_bytes(size_t len, unsigned char fill) {
    std::string data(len, static_cast<char>(fill));
    ASSERT_EQ(
        sendto(from_, data.data(), len, 0, reinterpret_cast<sockaddr*>(&to_addr_), sizeof to_addr_),
        static_cast<ssize_t>(len));
  }

  int to_ = -1, from_ = -1;
  sockaddr_in to_addr_{}, from_addr_{};
};

TEST_F(Loopback, ShortDatagramLeavesTheRestZeroAndNamesTheSender) {
  send_bytes(100, 0xab);
  Packet_t pkt{};
  sockaddr_in source{};
  ASSERT_EQ(receive_packet(to_, &pkt, &source), 100);
  for (int i = 0; i < kPacketSize; ++i) ASSERT_EQ(pkt.b[i], i < 100 ? 0xab : 0) << "byte " << i;
  EXPECT_EQ(source.sin_family, AF_INET);
  EXPECT_EQ(source.sin_addr.s_addr, from_addr_.sin_addr.s_addr);
  EXPECT_EQ(source.sin_port, from_addr_.sin_port);
}

TEST_F(Loopback, OversizedDatagramIsAnErrorAndIsConsumed) {
  send_bytes(600, 0x11);
  send_bytes(kPacketSize, 0x22);
  Packet_t pkt{};
  sockaddr_in source{};
  errno = 0;
  EXPECT_EQ(receive_packet(to_, &pkt, &source), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // The next datagram is the next packet, not the rest of the long one.
  ASSERT_EQ(receive_packet(to_, &pkt, &source), kPacketSize);
  EXPECT_EQ(pkt.b[0], 0x22);
  EXPECT_EQ(pkt.b[kPacketSize - 1], 0x22);
}

TEST_F(Loopback, SendPacketSendsAllOfThePacket) {
  Packet_t pkt{};
  pkt.b[0] = 'G';
  pkt.b[kPacketSize - 1] = 0x5a;
  send_packet(from_, &pkt, to_addr_);
  unsigned char buf[1024];
  ASSERT_EQ(wait_readable(to_, 2), 1);
  ASSERT_EQ(recv(to_, buf, sizeof buf, 0), kPacketSize);
  EXPECT_EQ(std::memcmp(buf, pkt.b, kPacketSize), 0);
}

TEST_F(Loopback, WaitReadableTimesOutOrSeesData) {
  EXPECT_EQ(wait_readable(-1, 1), -1);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(wait_readable(to_, 1), 0);
  double waited = seconds_since(start);
  EXPECT_GE(waited, 0.95);
  EXPECT_LT(waited, 3.0);

  send_bytes(10, 1);
  start = Clock::now();
  EXPECT_EQ(wait_readable(to_, 5), 1);
  EXPECT_LT(seconds_since(start), 1.0);
}

void ignore_signal(int) {}

TEST_F(Loopback, WaitReadableResumesAfterAnInterruption) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 200000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(wait_readable(to_, 1), 0);
  EXPECT_GE(seconds_since(start), 0.95);

  sigaction(SIGALRM, &old, nullptr);
}

int served_signal = 0;
void record_signal(int signo) { served_signal = signo; }

TEST_F(Loopback, WaitReadableServesAPendingSignalAndGoesOnWaiting) {
  ASSERT_TRUE(platform::signals_install(record_signal));
  served_signal = 0;
  raise(SIGTERM);  // the handler only queues it for the waiting thread
  EXPECT_EQ(served_signal, 0);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(wait_readable(to_, 1), 0);
  EXPECT_EQ(served_signal, SIGTERM);
  EXPECT_GE(seconds_since(start), 0.95);

  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
}

class OpenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    server.progname = "TLMD";
  }
  void TearDown() override {
    close_socket(&server.server_socket);
    server_reset();
  }
};

// The port the server socket is bound to.
int bound_port() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(server.server_socket, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_F(OpenEndpoint, BindsAllInterfacesOnTheServerPort) {
  server.server_port = 0;  // let the system pick a free port
  char why[128] = "";
  ASSERT_TRUE(open_endpoint(why, sizeof why)) << why;
  ASSERT_GE(server.server_socket, 0);
  EXPECT_NE(fcntl(server.server_socket, F_GETFD) & FD_CLOEXEC, 0);

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(server.server_socket, reinterpret_cast<sockaddr*>(&bound), &len);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));

  // A datagram sent to the loopback address on that port arrives.
  sockaddr_in from_addr{};
  int from = tlmd::testing::bind_loopback_udp(&from_addr);
  ASSERT_GE(from, 0);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(static_cast<uint16_t>(bound_port()));
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Packet_t pkt{};
  send_packet(from, &pkt, dest);
  EXPECT_EQ(wait_readable(server.server_socket, 2), 1);
  close_socket(&from);
}

TEST_F(OpenEndpoint, SecondServerOnTheSamePortFailsAndSaysWhy) {
  server.server_port = 0;
  char why[128] = "";
  ASSERT_TRUE(open_endpoint(why, sizeof why)) << why;
  int first = server.server_socket;
  server.server_port = bound_port();
  EXPECT_FALSE(open_endpoint(why, sizeof why));
  EXPECT_EQ(std::string(why).rfind("TLMD is already running (", 0), 0u) << why;
  close_socket(&first);
}

TEST(CloseSocket, ClosesOnceAndMarksClosed) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  int copy = sock;
  close_socket(&sock);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(fcntl(copy, F_GETFD), -1);
  close_socket(&sock);  // already closed: nothing happens
  EXPECT_EQ(sock, -1);
}

TEST(ServicePort, LooksUpUdpServices) {
  const servent* known = getservbyname("domain", "udp");
  if (known == nullptr) GTEST_SKIP() << "no services database";
  EXPECT_EQ(lookup_service_port("domain"), 53);
  EXPECT_EQ(lookup_service_port("no-such-service-here"), 0);
  EXPECT_EQ(lookup_service_port(""), 0);
}

TEST(LocalHostName, IsTheSystemNameCutToFit) {
  char system_name[256] = {};
  ASSERT_EQ(gethostname(system_name, sizeof system_name - 1), 0);
  std::string full(system_name);
  if (full.size() > 64) full.resize(64);

  char name[65];
  local_host_name(name, sizeof name);
  EXPECT_EQ(name, full);

  char small[5];
  local_host_name(small, sizeof small);
  EXPECT_EQ(std::string(small), full.substr(0, 4));
}

}  // namespace
}  // namespace tlmd::net
