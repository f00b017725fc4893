// The token ledger's observer: a scripted run through the real request
// handlers and clean-up passes tells every movement, in order, with the
// client, pack, slot and tokens it moved; with no observer nothing is told.
#include "alloc/ledger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc/grant.h"
#include "alloc/release.h"
#include "alloc/slots.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "net/packet.h"
#include "support/state.h"
#include "util/clock.h"

namespace tlmd::alloc {
namespace {

using testing::kHere;
using testing::kNow;

std::vector<std::string> seen;
std::vector<Movement> moves;

void record(const Movement& m) {
  seen.push_back(std::string(move_kind_name(m.kind)) + " cid " + std::to_string(m.cid) + " " +
                 m.who.user + " slot " + std::to_string(m.slot) + " tokens " +
                 std::to_string(m.tokens));
  moves.push_back(m);
}

class LedgerTest : public testing::ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    const char* servers[] = {"here"};
    catalogue::PackSpec spec;
    spec.feature = "f";
    spec.number = 7;
    spec.id = 9;
    spec.licenses = 3;
    spec.servers = servers;
    spec.nservers = 1;
    ASSERT_EQ(catalogue::add_pack(spec), 0);
    pack_ = catalogue::first_pack("f");
    seen.clear();
    moves.clear();
    set_ledger_observer(record);
  }
  void TearDown() override {
    set_ledger_observer(nullptr);
    ReplySocketTest::TearDown();
  }

  long join(const char* user, int32_t handle) {
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(now_, 42, kHere, handle, 0, user, "host", "disp", &cid), 'K');
    return cid;
  }
  net::Request make(long cid, char code) {
    net::Request r = request(cid, code, ++seq_);
    r.now = now_;
    std::strcpy(r.feature, "f");
    return r;
  }
  // A GETLICENSE of one token; the reply's status letter.
  char ask(long cid, uint32_t flags, char marker = 0) {
    net::Request r = make(cid, net::kGetLicense);
    r.flags = flags;
    r.marker = marker;
    getlicense(r);
    return reply_code();
  }
  char reply_code() {
    net::Packet_t reply{};
    if (!receive(&reply)) return 0;
    return static_cast<char>(reply.b[net::kOffCode]);
  }
  // Takes what was told since the last call.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
  std::string c(const char* kind, long cid, const char* user, long slot, int tokens) {
    return std::string(kind) + " cid " + std::to_string(cid) + " " + user + " slot " +
           std::to_string(slot) + " tokens " + std::to_string(tokens);
  }

  catalogue::Pack* pack_ = nullptr;
  time_t now_ = kNow;
  unsigned char seq_ = 0;
};

using Told = std::vector<std::string>;

TEST_F(LedgerTest, EveryMovementIsToldInOrder) {
  // Grants: a plain one, a shared slot opened and joined, a third token.
  long alice = join("alice", 1);
  ASSERT_EQ(ask(alice, 0), 'K');
  long bob = join("bob", 2), bob2 = join("bob", 3);
  ASSERT_EQ(ask(bob, net::kFlagShared), 'K');
  ASSERT_EQ(ask(bob2, net::kFlagShared), 'K');
  long carol = join("carol", 4);
  ASSERT_EQ(ask(carol, 0), 'K');
  EXPECT_EQ(told(), (Told{c("grant", alice, "alice", 1, 1), c("shared grant", bob, "bob", 2, 1),
                          c("shared grant", bob2, "bob", 2, 0), c("grant", carol, "carol", 3, 1)}));
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_STREQ(moves[0].feature, "f");
  EXPECT_EQ(moves[0].number, 7);
  EXPECT_EQ(moves[0].pack_id, 9u);
  EXPECT_EQ(moves[0].pid, 42);
  EXPECT_TRUE(net::addr_equal(moves[0].addr, kHere));
  EXPECT_EQ(moves[0].time, kNow);

  // A queued client: the return sets the token aside for it; it goes away
  // and the set-aside ends.
  long dan = join("dan", 5);
  ASSERT_EQ(ask(dan, net::kModeQueue), 'q');
  EXPECT_EQ(told(), Told{}) << "queueing moves no token";
  ASSERT_EQ(release_grant(carol, pack_, now_, true), 3);
  clients::bury_client(dan, now_);
  purge_stale(pack_, now_);
  EXPECT_EQ(told(), (Told{c("return", carol, "carol", 3, 1), c("set aside", dan, "dan", 3, 1),
                          c("set-aside end", dan, "", 3, 1)}));

  // A hold, and its take-over by a new session of the same user.
  clients::set_hold(alice, 600, now_, true);
  clients::bye_request(make(alice, net::kBye));
  ASSERT_EQ(reply_code(), 'K');
  long alice2 = join("alice", 6);
  ASSERT_EQ(ask(alice2, 0), 'K');
  EXPECT_EQ(told(),
            (Told{c("hold start", alice, "alice", 1, 1), c("take-over", alice, "alice", 1, 1),
                  c("grant", alice2, "alice", 1, 1)}));

  // A hold that runs out gives back only the share of the slot.
  clients::set_hold(bob2, 60, now_, true);
  clients::bye_request(make(bob2, net::kBye));
  ASSERT_EQ(reply_code(), 'K');
  now_ += 3600;
  util::set_test_clock(now_);
  clients::zombie_state.last_cleanup = 0;
  clients::set_zombie(alice2, 7200);
  clients::set_zombie(bob, 7200);
  clients::bury_zombies();
  EXPECT_EQ(told(),
            (Told{c("hold start", bob2, "bob", 2, 1), c("hold expiry", bob2, "bob", 2, 0)}));

  // A reconnecting client reclaims; an administrative BURY removes it; a
  // BYE without a hold buries the session.
  long erin = join("erin", 7);
  ASSERT_EQ(ask(erin, 0, net::kMarkerRestore), 'K');
  net::Request bury = make(alice2, net::kBury);
  bury.arg = erin;
  clients::bury_request(bury);
  ASSERT_EQ(reply_code(), 'K');
  clients::set_hold(alice2, 0, now_, true);
  clients::bye_request(make(alice2, net::kBye));
  ASSERT_EQ(reply_code(), 'K');
  EXPECT_EQ(told(), (Told{c("reclaim", erin, "erin", 3, 1), c("remove", erin, "erin", 3, 1),
                          c("bury", alice2, "alice", 1, 1)}));

  // A pack that leaves the catalogue: its holder is buried and the tokens
  // set aside in it go back.
  long fay = join("fay", 8);
  ASSERT_EQ(enqueue(pack_->feature, fay, 42, kHere, 8, "fay", "host", "disp", 1, now_), 1);
  serve_queue("f", now_);
  catalogue::retire_pack(pack_);
  remove_pack(pack_, now_);
  pack_ = nullptr;
  EXPECT_EQ(told(), (Told{c("set aside", fay, "fay", 1, 1), c("bury", bob, "bob", 2, 1),
                          c("retired", fay, "", 1, 1)}));
  EXPECT_EQ(bookkeeping_faults(), "");
}

TEST_F(LedgerTest, NothingIsToldWithoutAnObserver) {
  set_ledger_observer(nullptr);
  long alice = join("alice", 1);
  ASSERT_EQ(ask(alice, 0), 'K');
  ASSERT_EQ(release_grant(alice, pack_, now_, true), 1);
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(pack_->inuse_free, 0);
  EXPECT_EQ(bookkeeping_faults(), "");
}

}  // namespace
}  // namespace tlmd::alloc
