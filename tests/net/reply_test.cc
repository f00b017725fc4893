// Sending, remembering and resending replies over a loopback socket pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "clients/clients.h"
#include "net/endpoint.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/e2e.h"
#include "tlmd/server.h"

namespace tlmd::net {
namespace {

// Receives one datagram within timeout_ms; its length, or -1 when none came.
int receive_within(int sock, Packet_t* pkt, int timeout_ms) {
  pollfd fd{sock, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) != 1) return -1;
  return static_cast<int>(recv(sock, pkt->b, sizeof pkt->b, 0));
}

bool same_bytes(const Packet_t& a, const Packet_t& b) {
  return std::memcmp(a.b, b.b, kPacketSize) == 0;
}

class ReplyMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    reply_state = ReplyState{};
    ASSERT_TRUE(clients::create_client_table());
    sockaddr_in server_addr{};
    server.server_socket = tlmd::testing::bind_loopback_udp(&server_addr);
    client_ = tlmd::testing::bind_loopback_udp(&endpoint.reply_addr);
    ASSERT_GE(server.server_socket, 0);
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    close_socket(&server.server_socket);
    close_socket(&client_);
    clients::destroy_client_table();
    endpoint = Endpoint{};
    reply_state = ReplyState{};
    server_reset();
  }

  // Sends a fresh reply for cid and checks that the client got it unchanged.
  Packet_t send_for(long cid, char code, unsigned char seq, bool checked = true) {
    reply_state.current_cid = cid;
    reply_state.session_checked = checked;
    Packet_t pkt;
    make_reply(&pkt, 'K', seq, code, 0);
    send_reply(&pkt);
    Packet_t got{};
    EXPECT_EQ(receive_within(client_, &got, 2000), kPacketSize);
    EXPECT_TRUE(same_bytes(got, pkt)) << "sent bytes differ";
    return pkt;
  }

  // True when no record of the table holds a remembered reply.
  static bool nothing_remembered() {
    static const Packet_t kZero{};
    for (long i = 0; i < clients::client_table.size; ++i) {
      const clients::Client& rec = clients::client_table.rec[i];
      if (rec.last_seq != 0 || !same_bytes(rec.last_reply, kZero)) return false;
    }
    return true;
  }

  int client_ = -1;
};

// A reply is remembered for a CID in the table whose session the request
// passed, unless it answers an ALIVE.
TEST_F(ReplyMemory, RemembersCheckedRepliesButAliveForCidsInTheTable) {
  struct Case {
    long cid;
    char code;
    bool checked;
    bool remembered;
  };
  const Case cases[] = {
      {3, 'G', true, true},   {49, 'R', true, true},  {3, 'V', true, false},  {0, 'G', true, false},
      {50, 'G', true, false}, {-1, 'G', true, false}, {3, 'G', false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cid " << c.cid << " code " << c.code);
    std::memset(clients::client_table.rec, 0,
                sizeof(clients::Client) * static_cast<size_t>(clients::client_table.size));
    Packet_t sent = send_for(c.cid, c.code, 9, c.checked);
    if (!c.remembered) {
      EXPECT_TRUE(nothing_remembered());
      continue;
    }
    const clients::Client& rec = clients::client_table.rec[c.cid];
    EXPECT_EQ(rec.last_seq, 9);
    EXPECT_TRUE(same_bytes(rec.last_reply, sent));
  }
}

TEST_F(ReplyMemory, ResendAfterAliveRepeatsTheEarlierReplyByteForByte) {
  server.server_pid = 0x1234;
  Packet_t grant = send_for(5, 'G', 7);

  reply_state.current_cid = 5;
  quick_reply('K', 7, 'V');
  Packet_t alive{};
  ASSERT_EQ(receive_within(client_, &alive, 2000), kPacketSize);
  EXPECT_EQ(alive.b[kOffMarker], 'V');
  EXPECT_EQ(hex_get(alive.b + kOffPid, kLenPid), 0x1234);
  EXPECT_EQ(clients::client_table.rec[5].last_seq, 7);

  resend_reply();
  Packet_t again{};
  ASSERT_EQ(receive_within(client_, &again, 2000), kPacketSize);
  EXPECT_TRUE(same_bytes(again, grant));
}

TEST_F(ReplyMemory, QuickReplyCarriesThePidOnlyForAlive) {
  server.server_pid = 0x1234;
  reply_state.current_cid = 2;
  reply_state.session_checked = true;
  quick_reply('F', 4, 'B');
  Packet_t got{};
  ASSERT_EQ(receive_within(client_, &got, 2000), kPacketSize);
  EXPECT_EQ(got.b[kOffCode], 'F');
  EXPECT_EQ(got.b[kOffMarker], 'B');
  EXPECT_EQ(got.b[kOffPid], 0);
  EXPECT_EQ(clients::client_table.rec[2].last_seq, 4);
}

TEST_F(ReplyMemory, ResendOutsideTheTableSendsNothing) {
  send_for(0, 'G', 3);
  for (long cid : {0L, 50L}) {
    reply_state.current_cid = cid;
    resend_reply();
    Packet_t got{};
    EXPECT_EQ(receive_within(client_, &got, 200), -1) << "cid " << cid;
  }
}

TEST_F(ReplyMemory, RepliesAreSentWithoutATable) {
  clients::destroy_client_table();
  send_for(3, 'G', 1);
  resend_reply();
  Packet_t got{};
  EXPECT_EQ(receive_within(client_, &got, 200), -1);
}

}  // namespace
}  // namespace tlmd::net
