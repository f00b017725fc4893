// The held pass of the grant: a departed client's token taken over by a
// requester with the same identity. Held records are made directly in the
// client table; replies travel over a loopback socket pair.
#include "alloc/grant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::alloc {
namespace {

using testing::kHere;
using testing::kNow;

class HeldPassTest : public testing::ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    const char* servers[] = {"here"};
    catalogue::PackSpec spec;
    spec.feature = "f";
    spec.number = 1;
    spec.id = 1;
    spec.licenses = 1;
    spec.servers = servers;
    spec.nservers = 1;
    ASSERT_EQ(catalogue::add_pack(spec), 0);
  }

  long join(const char* user, int32_t handle) {
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, 42, kHere, handle, 0, user, "host", "disp", &cid), 'K');
    return cid;
  }
  // A GETLICENSE of one token from cid; returns the reply's status letter and
  // the value at 190 in *value.
  char ask(long cid, uint32_t flags, long* value = nullptr) {
    net::Request r = request(cid, net::kGetLicense, ++seq_);
    std::strcpy(r.feature, "f");
    r.flags = flags;
    getlicense(r);
    net::Packet_t reply{};
    if (!receive(&reply)) return 0;
    if (value != nullptr) *value = net::hex_get(reply.b + net::kOffArg, 8);
    return static_cast<char>(reply.b[net::kOffCode]);
  }
  // Turns cid into a departed client held for hold seconds.
  void hold(long cid, uint32_t holdby, int32_t secs) {
    clients::Client& rec = clients::client_table.rec[cid];
    clients::set_state(cid, clients::kHeld);
    rec.holdby = holdby;
    rec.hold_secs = secs;
    rec.hold_until = kNow + secs;
  }

  unsigned char seq_ = 0;
};

TEST_F(HeldPassTest, TheSameUserTakesOverAHeldTokenBeforeAnyWaiter) {
  long departed = join("alice", 1);
  ASSERT_EQ(ask(departed, 0), 'K');
  hold(departed, 1, 600);
  long waiter = join("bob", 2);
  long pos = 0;
  ASSERT_EQ(ask(waiter, net::kModeQueue, &pos), 'q');
  EXPECT_EQ(pos, 1);

  long other = join("carol", 3);
  EXPECT_EQ(ask(other, 0), 'N') << "another user may not take the held token";

  long newcomer = join("alice", 4);
  EXPECT_EQ(ask(newcomer, 0), 'K');
  std::string log = logged();
  size_t returned = log.find("LID 1 returned, 0 in use");
  size_t released = log.find("Release held client");
  size_t issued = log.find("LID 1 issued, 1 in use", released);
  ASSERT_NE(returned, std::string::npos) << log;
  ASSERT_NE(released, std::string::npos) << log;
  ASSERT_NE(issued, std::string::npos) << log;
  EXPECT_LT(returned, released);
  EXPECT_LT(released, issued);
  EXPECT_EQ(clients::client_table.rec[departed].state, clients::kFree) << "buried without grants";
  EXPECT_EQ(clients::client_table.rec[newcomer].hold_secs, 600) << "the hold is inherited";
  EXPECT_EQ(ask(waiter, net::kModePosition, &pos), 'q');
  EXPECT_EQ(pos, 1) << "the take-over did not serve the queue";
}

// A held client that asks again (a zombie whose process came back, say)
// never takes over its own held token: that would bury its record under
// the new grant.
TEST_F(HeldPassTest, AHeldClientDoesNotTakeOverItsOwnToken) {
  long departed = join("alice", 1);
  ASSERT_EQ(ask(departed, 0), 'K');
  hold(departed, 3, 600);
  EXPECT_EQ(ask(departed, 0), 'N') << "the pack's one token is its own held one";
  const clients::Client& rec = clients::client_table.rec[departed];
  EXPECT_EQ(rec.state, clients::kHeld);
  ASSERT_NE(rec.grants, nullptr);
  EXPECT_EQ(rec.grants->next, nullptr);
  EXPECT_EQ(bookkeeping_faults(), "");
  EXPECT_EQ(logged().find("Release held client"), std::string::npos);
}

TEST_F(HeldPassTest, HoldbyMaskDecidesWhoMayTakeOver) {
  struct Case {
    uint32_t holdby;
    const char* user;
    char want;
  };
  const Case cases[] = {{0, "anyone", 'K'}, {1, "alice", 'K'}, {1, "bob", 'N'}, {2, "bob", 'K'}};
  int32_t handle = 1;
  for (const Case& c : cases) {
    long departed = join("alice", handle++);
    ASSERT_EQ(ask(departed, 0), 'K');
    hold(departed, c.holdby, 60);
    long newcomer = join(c.user, handle++);
    EXPECT_EQ(ask(newcomer, 0), c.want) << "holdby " << c.holdby << " user " << c.user;
    // Leave the pack empty for the next case.
    clients::bury_client(newcomer, kNow);
    clients::bury_client(departed, kNow);
  }
}

}  // namespace
}  // namespace tlmd::alloc
