// GETLICENSE refused because a pack of the feature is granted by another
// server, or by nobody: the answer is the last pack's status letter, and
// nothing is granted or queued. The peers are on loopback and never answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc/grant.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/addr.h"
#include "net/packet.h"
#include "redundancy/peers.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

// This server is 127.0.0.1; "other", 127.0.0.40, outranks it, and "third",
// 127.0.0.30, is down: with other down too, the group has no quorum.
class GrantElsewhereTest : public ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(redundancy::add_server("127.0.0.1", nullptr, 0, 0), nullptr);
    net::Addr_t a = net::addr_from(0x7F000028);
    other_ = redundancy::add_server("other", &a, htonl(0x7F000028), 1);
    ASSERT_NE(other_, nullptr);
    net::Addr_t b = net::addr_from(0x7F00001E);
    redundancy::Peer_t* third = redundancy::add_server("third", &b, htonl(0x7F00001E), 1);
    ASSERT_NE(third, nullptr);
    third->status = net::kPeerDown;
  }

  // Pack id of feature f with one token: granted here alone, or by the group
  // of the three servers.
  catalogue::Pack* add_pack(uint32_t id, bool group) {
    const char* names[] = {"127.0.0.40", "127.0.0.30", "127.0.0.1"};
    catalogue::PackSpec spec;
    spec.feature = "f";
    spec.number = static_cast<int32_t>(id);
    spec.id = id;
    spec.licenses = 1;
    if (group) {
      spec.servers = names;
      spec.nservers = 3;
    }
    EXPECT_EQ(catalogue::add_pack(spec), 0);
    for (catalogue::Pack* p = catalogue::first_pack("f"); p != nullptr; p = p->next)
      if (p->id == id) return p;
    return nullptr;
  }

  long join(const char* user, int32_t pid) {
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, pid, kHere, 1, 0, user, "host", ":0", &cid), 'K');
    return cid;
  }

  // A GETLICENSE of one token of f from cid; the reply's status letter.
  char ask(long cid, uint32_t flags) {
    net::Request r = request(cid, net::kGetLicense, ++seq_);
    std::strcpy(r.feature, "f");
    r.flags = flags;
    alloc::getlicense(r);
    net::Packet_t reply{};
    return receive(&reply) ? static_cast<char>(reply.b[net::kOffCode]) : 0;
  }

  redundancy::Peer_t* other_ = nullptr;
  unsigned char seq_ = 0;
};

// The local pack comes first and is full; the group's pack is the last one
// looked at, so its status answers, whatever the mode.
TEST_F(GrantElsewhereTest, LastPackGrantedElsewhereAnswersForTheFeature) {
  struct Case {
    char other_status;  // the other server up (its master), or down (no master)
    uint32_t mode;
    char reply;
    const char* log;
  };
  const Case cases[] = {
      {net::kPeerUp, net::kModeRefuse, 'm', "Server not master (other/M third/S 127.0.0.1/S)"},
      {net::kPeerUp, net::kModeQueue, 'm', "Server not master (other/M third/S 127.0.0.1/S)"},
      {net::kPeerDown, net::kModeRefuse, 'M',
       "Not enough servers active (other/D third/D 127.0.0.1/U)"},
      {net::kPeerDown, net::kModeQueue, 'M',
       "Not enough servers active (other/D third/D 127.0.0.1/U)"},
  };
  catalogue::Pack* local = add_pack(1, false);
  catalogue::Pack* group = add_pack(2, true);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(group, nullptr);
  give_test_token(join("holder", 7), local, kNow);
  long cid = join("asker", 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.other_status) + " mode " + std::to_string(c.mode));
    other_->status = c.other_status;
    size_t before = logged().size();
    EXPECT_EQ(ask(cid, c.mode), c.reply);
    EXPECT_NE(logged().find(c.log, before), std::string::npos) << logged().substr(before);
    EXPECT_EQ(clients::client_table.rec[cid].grants, nullptr);
    EXPECT_EQ(alloc::queue_position(catalogue::find_feature("f"), cid), -1) << "not queued";
    EXPECT_EQ(group->inuse_free, 0);
    EXPECT_EQ(local->inuse_free, 1);
  }
}

// With the group's pack first and the local pack full last, the local pack's
// status is 'K' and the mode decides.
TEST_F(GrantElsewhereTest, LastPackGrantedHereLetsTheModeDecide) {
  catalogue::Pack* group = add_pack(1, true);
  catalogue::Pack* local = add_pack(2, false);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(group, nullptr);
  give_test_token(join("holder", 7), local, kNow);
  long cid = join("asker", 8);
  other_->status = net::kPeerUp;
  EXPECT_EQ(ask(cid, net::kModeRefuse), 'N');
  EXPECT_NE(logged().find("No more licenses available"), std::string::npos);
  EXPECT_EQ(ask(cid, net::kModeQueue), 'q');
  EXPECT_EQ(alloc::queue_position(catalogue::find_feature("f"), cid), 1);
  EXPECT_EQ(clients::client_table.rec[cid].grants, nullptr);
  EXPECT_EQ(group->inuse_free, 0);
}

}  // namespace
}  // namespace tlmd::testing
