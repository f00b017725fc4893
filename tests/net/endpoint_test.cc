// The UDP endpoint: opening, waiting, receiving and the service lookups.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>

#include "log/log.h"
#include "platform/signals.h"
#include "support/e2e.h"
#include "util/server.h"

namespace tlmd::net {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a wait cannot upset the limits the
// tests set.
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
  // close_socket leaves a descriptor of -1 alone, so this also works when SetUp could not bind one
  // of the sockets.
  void TearDown() override {
    close_socket(&to_);
    close_socket(&from_);
  }

  // Calls sendto directly instead of send_packet, so a test can send lengths other than a full
  // packet, and past the send queue.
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
  // Cleared so that the EMSGSIZE checked below must come from this receive.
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
  // Marks the first and the last byte, so a packet sent short or shifted is noticed.
  pkt.b[0] = 'G';
  pkt.b[kPacketSize - 1] = 0x5a;
  send_packet(from_, &pkt, to_addr_);
  unsigned char buf[1024];
  // Waits with a limit first; a plain recv would hang the test if nothing came. The buffer is
  // larger than a packet, so one sent too long would show in the length.
  ASSERT_EQ(wait_readable(to_, 2), 1);
  ASSERT_EQ(recv(to_, buf, sizeof buf, 0), kPacketSize);
  EXPECT_EQ(std::memcmp(buf, pkt.b, kPacketSize), 0);
}

// --- Batches ---

TEST_F(Loopback, ReceiveBatchTakesEveryWaitingDatagramInOrder) {
  // A full packet stands between shorter ones, so both the length of each item and the zeroes
  // after it are checked next to different neighbours.
  const size_t lengths[] = {100, kPacketSize, 1, 300};
  for (size_t i = 0; i < std::size(lengths); ++i)
    send_bytes(lengths[i], static_cast<unsigned char>(0x10 + i));
  Batch batch;
  ASSERT_EQ(receive_batch(to_, &batch), 4);
  EXPECT_EQ(batch.count, 4);
  EXPECT_EQ(batch.next, 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Datagram& d = batch.items[i];
    EXPECT_EQ(d.error, 0);
    ASSERT_EQ(d.length, static_cast<int>(lengths[i]));
    for (int k = 0; k < kPacketSize; ++k)
      ASSERT_EQ(d.pkt.b[k], k < d.length ? 0x10 + i : 0) << "byte " << k;
    EXPECT_EQ(d.source.sin_addr.s_addr, from_addr_.sin_addr.s_addr);
    EXPECT_EQ(d.source.sin_port, from_addr_.sin_port);
  }
}

// A batch reuses its buffers: a short datagram after a long one still reads
// zero past its end.
TEST_F(Loopback, ReceiveBatchZeroesWhatAnEarlierBatchLeft) {
  // The same Batch is used twice on purpose: bytes 10 and up still hold 0xcc from the first
  // receive unless the second clears them.
  Batch batch;
  send_bytes(kPacketSize, 0xcc);
  ASSERT_EQ(receive_batch(to_, &batch), 1);
  send_bytes(10, 0xdd);
  ASSERT_EQ(receive_batch(to_, &batch), 1);
  for (int k = 0; k < kPacketSize; ++k) ASSERT_EQ(batch.items[0].pkt.b[k], k < 10 ? 0xdd : 0);
}

TEST_F(Loopback, ReceiveBatchOnAnEmptySocketReturnsAtOnce) {
  Batch batch;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(receive_batch(to_, &batch), 0);
  EXPECT_EQ(batch.count, 0);
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(Loopback, ReceiveBatchTakesAtMostTheBatchSize) {
  // The mark is one byte, and the checks below compare it with kBatchMax, so they hold as long as
  // kBatchMax fits in an unsigned char.
  for (int i = 0; i < kBatchMax + 5; ++i) send_bytes(8, static_cast<unsigned char>(i));
  Batch batch;
  ASSERT_EQ(receive_batch(to_, &batch), kBatchMax);
  EXPECT_EQ(batch.items[kBatchMax - 1].pkt.b[0], kBatchMax - 1);
  // What did not fit in the first batch stays in the socket: the five left over come next, in
  // order, and then nothing.
  ASSERT_EQ(receive_batch(to_, &batch), 5);
  EXPECT_EQ(batch.items[0].pkt.b[0], kBatchMax);
  EXPECT_EQ(receive_batch(to_, &batch), 0);
}

// An oversized datagram is an item with EMSGSIZE where it came; the
// datagrams around it are whole.
TEST_F(Loopback, OversizedDatagramInABatchIsAnErrorItemInItsPlace) {
  send_bytes(50, 0x01);
  // One byte over the limit is the smallest length that must be refused. Refused datagrams still
  // count towards the four returned, so a caller has to look at error before using an item.
  send_bytes(kPacketSize + 1, 0x02);
  send_bytes(kPacketSize, 0x03);
  send_bytes(2000, 0x04);
  Batch batch;
  ASSERT_EQ(receive_batch(to_, &batch), 4);
  EXPECT_EQ(batch.items[0].error, 0);
  EXPECT_EQ(batch.items[0].length, 50);
  EXPECT_EQ(batch.items[1].error, EMSGSIZE);
  EXPECT_EQ(batch.items[2].error, 0);
  EXPECT_EQ(batch.items[2].length, kPacketSize);
  EXPECT_EQ(batch.items[2].pkt.b[kPacketSize - 1], 0x03);
  EXPECT_EQ(batch.items[3].error, EMSGSIZE);
}

TEST_F(Loopback, ReceiveBatchReportsAFailedReceive) {
  int not_a_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_socket, 0);
  Batch batch;
  // A failed receive is reported as one item with its errno and not as a negative count, so a loop
  // over the items sees it like any other error.
  EXPECT_EQ(receive_batch(not_a_socket, &batch), 1);
  EXPECT_EQ(batch.items[0].error, ENOTSOCK);
  close_socket(&not_a_socket);
}

// Receives what is waiting on sock within timeout_ms, one datagram after
// another; the first byte of each.
std::string first_bytes(int sock, int timeout_ms) {
  std::string got;
  unsigned char buf[1024];
  pollfd fd{sock, POLLIN, 0};
  // The time limit starts again for each datagram. The loop also ends at one that is not a full
  // packet, which is taken off the socket but not added to the result.
  while (poll(&fd, 1, timeout_ms) == 1 && recv(sock, buf, sizeof buf, 0) == kPacketSize)
    got.push_back(static_cast<char>(buf[0]));
  return got;
}

Packet_t marked(char mark) {
  Packet_t pkt{};
  pkt.b[0] = static_cast<unsigned char>(mark);
  pkt.b[kPacketSize - 1] = 0x5a;
  return pkt;
}

class SendQueue : public Loopback {
 protected:
  // Queueing ends before the base class closes the sockets, so no later send or log flush works on
  // a descriptor that is gone. The hook is cleared as well because it outlives the test.
  void TearDown() override {
    queue_sends(-1);
    logging::log_hooks.flush_first = nullptr;
    Loopback::TearDown();
  }
};

TEST_F(SendQueue, QueuedSendsLeaveInOrderAtTheFlush) {
  queue_sends(from_);
  for (char mark : std::string("abc")) {
    // Each packet is gone at the end of its turn while the flush comes later, so the queue must
    // keep its own copy of the bytes.
    Packet_t pkt = marked(mark);
    send_packet(from_, &pkt, to_addr_);
  }
  EXPECT_EQ(queued_sends(), 3);
  EXPECT_EQ(first_bytes(to_, 100), "") << "sent before the flush";
  flush_sends();
  EXPECT_EQ(queued_sends(), 0);
  EXPECT_EQ(first_bytes(to_, 500), "abc");
}

TEST_F(SendQueue, SendsOnAnotherSocketLeaveAtOnce) {
  queue_sends(from_);
  Packet_t pkt = marked('x');
  // Queueing is set for from_ alone, so this send in the other direction must not wait for a
  // flush.
  send_packet(to_, &pkt, from_addr_);
  EXPECT_EQ(queued_sends(), 0);
  EXPECT_EQ(first_bytes(from_, 500), "x");
}

TEST_F(SendQueue, LogFlushSendsTheQueueFirst) {
  queue_sends(from_);
  Packet_t pkt = marked('q');
  send_packet(from_, &pkt, to_addr_);
  // No test code sets the hook here: queue_sends itself has tied the queue to the log flush, so
  // replies leave before their log lines are written.
  logging::log_flush();
  EXPECT_EQ(queued_sends(), 0);
  EXPECT_EQ(first_bytes(to_, 500), "q");
}

// More than the queue holds: the queue flushes itself and nothing is lost
// or reordered.
TEST_F(SendQueue, AFullQueueFlushesItselfInOrder) {
  // Nothing is read until the last packet is sent, so the receiving socket must hold 3 * kBatchMax
  // packets; with a small buffer the system could drop some and the test would fail without a
  // fault in the queue.
  int rcvbuf = 1 << 20;
  setsockopt(to_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  queue_sends(from_);
  std::string want;
  for (int i = 0; i < 3 * kBatchMax; ++i) {
    char mark = static_cast<char>('0' + i % 64);
    want.push_back(mark);
    Packet_t pkt = marked(mark);
    send_packet(from_, &pkt, to_addr_);
  }
  // Sends whatever is still queued since the queue last emptied itself.
  flush_sends();
  EXPECT_EQ(first_bytes(to_, 500), want);
}

// A datagram the system refuses is dropped; the rest still go.
TEST_F(SendQueue, ARefusedDatagramIsDroppedAndTheRestGo) {
  queue_sends(from_);
  Packet_t a = marked('a'), b = marked('b');
  sockaddr_in nowhere = to_addr_;
  nowhere.sin_family = AF_INET6;  // an address the socket cannot send to
  send_packet(from_, &a, to_addr_);
  // Carries the mark a once more, so if it did arrive the result would read aab.
  send_packet(from_, &a, nowhere);
  send_packet(from_, &b, to_addr_);
  flush_sends();
  EXPECT_EQ(queued_sends(), 0);
  EXPECT_EQ(first_bytes(to_, 500), "ab");
}

TEST_F(SendQueue, ClosingTheSocketSendsItsQueueAndEndsQueueing) {
  int sock = tlmd::testing::bind_loopback_udp(&from_addr_);
  ASSERT_GE(sock, 0);
  queue_sends(sock);
  Packet_t pkt = marked('z');
  send_packet(sock, &pkt, to_addr_);
  // The queued packet has to leave before the descriptor is closed, since it cannot be sent
  // afterwards.
  close_socket(&sock);
  EXPECT_EQ(queued_sends(), 0);
  EXPECT_EQ(first_bytes(to_, 500), "z");
  EXPECT_EQ(logging::log_hooks.flush_first, nullptr);
  // Nothing is queued any more, for any socket.
  Packet_t direct = marked('d');
  send_packet(from_, &direct, to_addr_);
  EXPECT_EQ(first_bytes(to_, 500), "d");
}

TEST_F(Loopback, WaitReadableTimesOutOrSeesData) {
  EXPECT_EQ(wait_readable(-1, 1), -1);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(wait_readable(to_, 1), 0);
  double waited = seconds_since(start);
  // The lower limit is a little under the second asked for, to allow for rounding in the timer;
  // the upper one leaves room for a busy machine.
  EXPECT_GE(waited, 0.95);
  EXPECT_LT(waited, 3.0);

  send_bytes(10, 1);
  start = Clock::now();
  EXPECT_EQ(wait_readable(to_, 5), 1);
  EXPECT_LT(seconds_since(start), 1.0);
}

// An empty handler and not SIG_IGN, because an ignored signal would not interrupt the wait at all.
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
  // The signal comes after 0.2 seconds. Ending there would return too early, so the wait has to go
  // on for the time that remains.
  EXPECT_GE(seconds_since(start), 0.95);

  sigaction(SIGALRM, &old, nullptr);
}

// Set when the waiting thread serves the signal and not inside the signal handler, so a plain int
// is enough.
int served_signal = 0;
void record_signal(int signo) { served_signal = signo; }

TEST_F(Loopback, WaitReadableServesAPendingSignalAndGoesOnWaiting) {
  ASSERT_TRUE(platform::signals_install(record_signal));
  served_signal = 0;
  raise(SIGTERM);  // the handler only queues it for the waiting thread
  // raise returns after the handler has run, so a zero here shows that the handler did not call
  // record_signal itself.
  EXPECT_EQ(served_signal, 0);

  Clock::time_point start = Clock::now();
  // Serving the signal does not count as data: the result is still 0, a timeout, after the full
  // second.
  EXPECT_EQ(wait_readable(to_, 1), 0);
  EXPECT_EQ(served_signal, SIGTERM);
  EXPECT_GE(seconds_since(start), 0.95);

  // The handlers belong to the whole process; with the default action back, later tests can be
  // stopped by these signals as usual.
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
    // Comes before the reset, while server still holds the descriptor.
    close_socket(&server.server_socket);
    server_reset();
  }
};

// The port the server socket is bound to.
int bound_port() {
  // With port 0 the system chooses the number, so it must be asked for after the bind. It is
  // returned in host byte order, as server_port expects it.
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
  // With this flag a program started by the server does not inherit the socket and keep the port
  // in use.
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
  // Kept in a variable because the second open_endpoint works with the same server.server_socket.
  // It stays open until the end, since the second bind fails only while the port is taken.
  int first = server.server_socket;
  server.server_port = bound_port();
  EXPECT_FALSE(open_endpoint(why, sizeof why));
  // Only the beginning is compared; what stands in the brackets is left open.
  EXPECT_EQ(std::string(why).rfind("TLMD is already running (", 0), 0u) << why;
  close_socket(&first);
}

TEST(CloseSocket, ClosesOnceAndMarksClosed) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  // close_socket sets sock to -1, so the number is kept to ask the system whether the descriptor
  // is really closed.
  int copy = sock;
  close_socket(&sock);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(fcntl(copy, F_GETFD), -1);
  close_socket(&sock);  // already closed: nothing happens
  EXPECT_EQ(sock, -1);
}

TEST(ServicePort, LooksUpUdpServices) {
  const servent* known = getservbyname("domain", "udp");
  // Without a services database the lookup cannot find even a standard name, so the test is
  // skipped and not failed.
  if (known == nullptr) GTEST_SKIP() << "no services database";
  EXPECT_EQ(lookup_service_port("domain"), 53);
  EXPECT_EQ(lookup_service_port("no-such-service-here"), 0);
  EXPECT_EQ(lookup_service_port(""), 0);
}

TEST(LocalHostName, IsTheSystemNameCutToFit) {
  // gethostname need not terminate a name it has to cut; the zeroed array and the size of one less
  // make sure there is a terminator.
  char system_name[256] = {};
  ASSERT_EQ(gethostname(system_name, sizeof system_name - 1), 0);
  std::string full(system_name);
  // The buffer of 65 bytes below holds 64 characters and the terminator, so a longer system name
  // is expected cut to 64. In the same way the buffer of 5 gives the first 4 characters.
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
