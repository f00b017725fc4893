// Sending, remembering and resending replies over a loopback socket pair.
#include "net/reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/endpoint.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "util/server.h"

namespace tlmd::net {
namespace {

// Receives one datagram within timeout_ms; its length, or -1 when none came.
int receive_within(int sock, Packet_t* pkt, int timeout_ms) {
  // A timeout and a poll error both end in -1. Once poll reports the datagram, recv has something
  // to return, and it cuts a longer datagram to the buffer size.
  pollfd fd{sock, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) != 1) return -1;
  return static_cast<int>(recv(sock, pkt->b, sizeof pkt->b, 0));
}

bool same_bytes(const Packet_t& a, const Packet_t& b) {
  return std::memcmp(a.b, b.b, kPacketSize) == 0;
}

// Plays both ends: to_.sock sends as the server, and client_ receives at the address in to_.dest.
// memory_ and memory_seq_ stand for what the server keeps about a client, so the tests can see
// directly what a reply left there.
class ReplyMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    reset_replies();
    sockaddr_in server_addr{};
    to_.sock = tlmd::testing::bind_loopback_udp(&server_addr);
    client_ = tlmd::testing::bind_loopback_udp(&to_.dest);
    ASSERT_GE(to_.sock, 0);
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    close_socket(&to_.sock);
    close_socket(&client_);
    reset_replies();
    server_reset();
  }

  // Points the replies at the client's memory (a checked request), or at
  // none.
  void remember(bool checked) {
    memory_ = Packet_t{};
    memory_seq_ = 0;
    // Both pointers are set or cleared together, and they point into the fixture, so they stay
    // valid for the whole test.
    to_.memory = checked ? &memory_ : nullptr;
    to_.memory_seq = checked ? &memory_seq_ : nullptr;
  }

  // Sends a fresh reply and checks that the client got it unchanged.
  Packet_t send_for(long cid, char code, unsigned char seq) {
    to_.cid = cid;
    Packet_t pkt;
    make_reply(to_, &pkt, 'K', seq, code);
    send_reply(to_, &pkt);
    Packet_t got{};
    EXPECT_EQ(receive_within(client_, &got, 2000), kPacketSize);
    // send_reply got pkt by pointer, so the comparison and the returned copy use the bytes as that
    // call left them.
    EXPECT_TRUE(same_bytes(got, pkt)) << "sent bytes differ";
    return pkt;
  }

  ReplyTo to_;
  Packet_t memory_{};
  unsigned char memory_seq_ = 0;
  int client_ = -1;
};

// A reply goes to the client's memory when the request was checked, unless
// it answers an ALIVE.
TEST_F(ReplyMemory, RemembersCheckedRepliesButAlive) {
  struct Case {
    char code;
    bool checked;
    bool remembered;
  };
  const Case cases[] = {
      {'G', true, true}, {'R', true, true}, {'V', true, false}, {'G', false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " checked " << c.checked);
    remember(c.checked);
    Packet_t sent = send_for(3, c.code, 9);
    // Sequence 9 differs from the 0 that remember() sets, so an untouched memory can be told from
    // a written one.
    EXPECT_EQ(memory_seq_, c.remembered ? 9 : 0);
    EXPECT_EQ(same_bytes(memory_, sent), c.remembered);
  }
}

TEST_F(ReplyMemory, ResendAfterAliveRepeatsTheEarlierReplyByteForByte) {
  server.server_pid = 0x1234;
  remember(true);
  Packet_t grant = send_for(5, 'G', 7);

  quick_reply(to_, 'K', 7, 'V');
  Packet_t alive{};
  // Takes the ALIVE reply off the socket, so that the next datagram read is the resent one.
  ASSERT_EQ(receive_within(client_, &alive, 2000), kPacketSize);
  EXPECT_EQ(alive.b[kOffMarker], 'V');
  EXPECT_EQ(hex_get(alive.b + kOffPid, kLenPid), 0x1234);
  // The ALIVE also carried sequence 7, so this value alone does not show which reply is
  // remembered; the byte comparison at the end does.
  EXPECT_EQ(memory_seq_, 7);

  resend_reply(to_);
  Packet_t again{};
  ASSERT_EQ(receive_within(client_, &again, 2000), kPacketSize);
  // A newly built reply would have a later stamp counter, so equal bytes mean the stored packet
  // itself was sent.
  EXPECT_TRUE(same_bytes(again, grant));
}

TEST_F(ReplyMemory, QuickReplyCarriesThePidOnlyForAlive) {
  server.server_pid = 0x1234;
  remember(true);
  to_.cid = 2;
  quick_reply(to_, 'F', 4, 'B');
  Packet_t got{};
  ASSERT_EQ(receive_within(client_, &got, 2000), kPacketSize);
  EXPECT_EQ(got.b[kOffCode], 'F');
  EXPECT_EQ(got.b[kOffMarker], 'B');
  // A pid of zero written as text would be the digit '0', so a zero byte means the field was left
  // empty.
  EXPECT_EQ(got.b[kOffPid], 0);
  EXPECT_EQ(hex_get(got.b + kOffCid, kLenCid), 2);
  EXPECT_EQ(memory_seq_, 4);
}

TEST_F(ReplyMemory, ResendWithoutMemorySendsNothing) {
  remember(false);
  send_for(3, 'G', 3);
  resend_reply(to_);
  Packet_t got{};
  // send_for has already read its own datagram, so anything arriving now would come from the
  // resend. Silence can only be shown by waiting, so a passing run takes the full 200 ms.
  EXPECT_EQ(receive_within(client_, &got, 200), -1);
}

}  // namespace
}  // namespace tlmd::net
