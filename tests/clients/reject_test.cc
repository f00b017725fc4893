// ALIVE from a client holding tokens of a pack that this server no longer
// grants: another server is master ('m', and the client is buried, its
// tokens given back) or nobody is ('M', and the client keeps them).
#include <gtest/gtest.h>

#include <string>

#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/addr.h"
#include "net/packet.h"
#include "support/proto.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

class AliveElsewhereTest : public ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    server.server_pid = 0x4242;
    here_ = add_test_pack("here", 1, 2);
    gone_ = add_test_pack("gone", 1, 2);
    ASSERT_NE(here_, nullptr);
    ASSERT_NE(gone_, nullptr);
    here_->master = server.my_addr;
    gone_->master = server.my_addr;
    ASSERT_EQ(clients::DO_INIT(kNow, 42, kHere, 1, 0, "alice", "host", ":0", &cid_), 'K');
    // Grants in this order: a pack still granted here comes first.
    give_test_token(cid_, here_, kNow);
    give_test_token(cid_, gone_, kNow);
  }

  // ALIVE from the client; the reply.
  net::Packet_t alive() {
    net::Packet_t reply{};
    clients::alive_request(request(cid_, net::kAlive, 2));
    EXPECT_TRUE(receive(&reply));
    return reply;
  }

  catalogue::Pack* here_ = nullptr;
  catalogue::Pack* gone_ = nullptr;
  long cid_ = 0;
};

TEST_F(AliveElsewhereTest, AnotherMasterBuriesTheClientAndNamesTheFeature) {
  gone_->master = net::addr_from(0x7F000028);
  net::Packet_t r = alive();
  EXPECT_EQ(r.b[net::kOffCode], net::kStNotMaster);
  EXPECT_EQ(r.b[net::kOffMarker], net::kAlive);
  EXPECT_EQ(reply_text(r, net::kOffFeature, net::kLenFeature), "gone");
  EXPECT_EQ(reply_hex(r, net::kOffPid, net::kLenPid), 0x4242);
  EXPECT_NE(logged().find("No longer valid master"), std::string::npos);
  EXPECT_NE(logged().find("Disconnected"), std::string::npos);
  // Every token goes back, the one of the pack still granted here too.
  EXPECT_EQ(clients::client_table.rec[cid_].state, clients::kFree);
  EXPECT_EQ(clients::client_table.rec[cid_].grants, nullptr);
  EXPECT_EQ(here_->inuse_free, 0);
  EXPECT_EQ(gone_->inuse_free, 0);
}

TEST_F(AliveElsewhereTest, NoMasterKeepsTheClientAndItsTokens) {
  gone_->master = net::Addr_t{};
  net::Packet_t r = alive();
  EXPECT_EQ(r.b[net::kOffCode], net::kStNoMaster);
  EXPECT_EQ(r.b[net::kOffMarker], net::kAlive);
  EXPECT_EQ(reply_text(r, net::kOffFeature, net::kLenFeature), "gone");
  EXPECT_EQ(reply_hex(r, net::kOffPid, net::kLenPid), 0x4242);
  EXPECT_NE(logged().find("Not enough servers up (no master)"), std::string::npos);
  EXPECT_EQ(clients::client_table.rec[cid_].state, clients::kActive);
  EXPECT_NE(clients::client_table.rec[cid_].grants, nullptr);
  EXPECT_EQ(here_->inuse_free, 1);
  EXPECT_EQ(gone_->inuse_free, 1);

  // Once the pack is granted here again, ALIVE is plain 'K'.
  gone_->master = server.my_addr;
  clients::alive_request(request(cid_, net::kAlive, 3));
  ASSERT_TRUE(receive(&r));
  EXPECT_EQ(r.b[net::kOffCode], net::kStOk);
  EXPECT_EQ(reply_text(r, net::kOffFeature, net::kLenFeature), "");
}

}  // namespace
}  // namespace tlmd::testing
