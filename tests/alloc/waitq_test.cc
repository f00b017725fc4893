/*
 * Exercises the queue of clients waiting for tokens of a feature, using one pack of three tokens.
 * A typical test registers clients, fills the pack with hold_tokens, queues the clients through
 * wait, then frees tokens and calls serve_queue or one of the purge functions. Results are read
 * back from the pack's slot array, the queue positions and the log. Freeing tokens in the fixture
 * does not serve the queue, so a test must ask for that itself. Time comes from a test clock,
 * which the tests move to tell one timestamp from another.
 */
#include "alloc/waitq.h"

#include <gtest/gtest.h>

#include <string>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/addr.h"
#include "net/packet.h"
#include "net/reply.h"
#include "policy/resvfile.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::alloc {
namespace {

using catalogue::Pack;
using catalogue::Slot_t;

using testing::kHere;
using testing::kNow;

class WaitQueueTest : public testing::StateTest {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so its failure is checked
  // here before the pack is added. The pack must exist before its feature is read.
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    pack = testing::add_test_pack("f", 1, 3);
    ASSERT_NE(pack, nullptr);
    feature = pack->feature;
  }

  // Registers a client named user@host:disp with pid and handle 1.
  long client(const char* user, int32_t pid) {
    // The host is derived from the user, "alice" giving "alice-host", and the dead-entry log lines
    // are matched against that form.
    std::string host = std::string(user) + "-host";
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, pid, kHere, 1, 0, user, host.c_str(), ":0", &cid), 'K');
    return cid;
  }

  // Queues the client with the identity its table record holds at this moment, so the entry
  // matches the record until a test changes one of them. Returns enqueue's result, the position
  // counted from 1.
  int wait(long cid, int32_t ntokens) {
    const clients::Client& rec = clients::client_table.rec[cid];
    return enqueue(feature, cid, rec.pid, rec.addr, rec.handle, rec.who.user, rec.who.host,
                   rec.who.display, ntokens, util::now_seconds());
  }

  // Takes n tokens in a slot of the pack, as a grant would.
  long hold_tokens(int32_t n) {
    int32_t hold = 0;
    long slot = find_slot(pack, "holder", "h", kHere, n, &hold);
    EXPECT_GE(slot, 1);
    // find_slot picks the slot but takes no tokens, so the use and the share count are entered
    // here by hand.
    testing::FixtureWrite::slot_use(pack, slot, n);
    catalogue::set_share_count(testing::FixtureWrite::key(), pack, slot,
                               pack->slots[slot].share_count + 1);
    return slot;
  }
  void free_tokens(long slot) {
    catalogue::set_share_count(testing::FixtureWrite::key(), pack, slot, 0);
    // The slot's own count is negated, so whatever hold_tokens took is given back in full.
    testing::FixtureWrite::slot_use(pack, slot, -pack->slots[slot].ntokens);
  }

  // The slot set aside for cid, or 0.
  long set_aside_for(long cid) {
    // Usable slots start at index 1, which leaves 0 free to mean that none was found.
    for (long i = 1; i < pack->numslots; ++i)
      if (pack->slots[i].resv_cid == cid) return i;
    return 0;
  }

  // The first log line that holds text, or "".
  std::string log_line(const std::string& text) {
    // Buffered lines must reach the file before it is read back.
    logging::log_flush();
    for (const std::string& line : testing::read_lines(server.log_file))
      if (line.find(text) != std::string::npos) return line;
    return "";
  }

  catalogue::Feature* feature = nullptr;
  Pack* pack = nullptr;
};

TEST_F(WaitQueueTest, AClientIsQueuedOnceAndKeepsItsPlace) {
  long a = client("alice", 10);
  long b = client("bob", 11);
  EXPECT_EQ(wait(a, 2), 1);
  EXPECT_EQ(wait(b, 1), 2);
  // With the clock moved, a renewed entry would show kNow + 30 in since instead of kNow.
  util::advance_test_clock(30);
  EXPECT_EQ(wait(a, 3), 1) << "asking again keeps the entry";
  EXPECT_EQ(queue_position(feature, a), 1);
  EXPECT_EQ(queue_position(feature, b), 2);
  EXPECT_EQ(queue_position(feature, b + 1), -1);

  const Waiter_t* w = feature->waitq;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ntokens, 2) << "the first request's count stays";
  EXPECT_EQ(w->since, kNow);
  ASSERT_NE(w->next, nullptr);
  EXPECT_EQ(w->next->next, nullptr);
}

TEST_F(WaitQueueTest, EntryCopiesTheNamesCutToTheirWidths) {
  std::string user(20, 'u'), host(80, 'h'), display(70, 'd');
  // Calls enqueue directly with a CID that was never registered; the strings of 20, 80 and 70
  // characters all exceed the widths kept.
  ASSERT_EQ(enqueue(feature, 5, 55, kHere, 7, user.c_str(), host.c_str(), display.c_str(), 1, kNow),
            1);
  const Waiter_t& w = *feature->waitq;
  EXPECT_EQ(std::string(w.who.user), std::string(10, 'u'));
  EXPECT_EQ(std::string(w.who.host), std::string(64, 'h'));
  EXPECT_EQ(std::string(w.who.display), std::string(64, 'd'));
  EXPECT_EQ(w.cid, 5);
  EXPECT_EQ(w.pid, 55);
  EXPECT_EQ(w.handle, 7);
  EXPECT_TRUE(net::addr_equal(w.addr, kHere));
}

TEST_F(WaitQueueTest, DequeueTellsThePositionThenZero) {
  long a = client("alice", 10);
  long b = client("bob", 11);
  long c = client("carol", 12);
  wait(a, 1);
  wait(b, 1);
  wait(c, 1);
  // The result is the place held before removal; a second call finds no entry and gives 0, as does
  // an unknown feature.
  EXPECT_EQ(dequeue("f", b), 2);
  EXPECT_EQ(dequeue("f", b), 0);
  EXPECT_EQ(dequeue("nosuch", a), 0);
  EXPECT_EQ(queue_position(feature, c), 2);
  EXPECT_EQ(dequeue("f", a), 1);
  EXPECT_EQ(dequeue("f", c), 1);
  EXPECT_EQ(feature->waitq, nullptr);
}

// A waiter for 3 tokens does not block a waiter for 1 behind it, and each
// call sets aside at most one slot.
TEST_F(WaitQueueTest, ServingSetsAsideOneSlotForTheFirstWaiterThatFits) {
  long a = client("alice", 10);
  long b = client("bob", 11);
  long c = client("carol", 12);
  // Three one-token slots fill the pack. Freeing two leaves room for bob's 1 but not for alice's
  // 3, though she is first in line.
  long s1 = hold_tokens(1);
  long s2 = hold_tokens(1);
  hold_tokens(1);
  wait(a, 3);
  wait(b, 1);
  wait(c, 1);

  free_tokens(s1);
  free_tokens(s2);
  util::advance_test_clock(5);
  serve_queue("f", util::now_seconds());
  long slot = set_aside_for(b);
  ASSERT_GE(slot, 1);
  const Slot_t& s = pack->slots[slot];
  EXPECT_EQ(s.resv_pid, 11);
  EXPECT_EQ(s.resv_handle, 1);
  EXPECT_TRUE(net::addr_equal(s.resv_addr, kHere));
  EXPECT_EQ(s.resv_since, kNow + 5);
  EXPECT_EQ(s.ntokens, 1);
  EXPECT_EQ(s.share_count, 0);
  // One token is still held and one is set aside: a slot set aside counts as used even though its
  // share count is 0.
  EXPECT_EQ(pack->inuse_free, 2);
  std::string line = log_line("LID " + std::to_string(s.lid) + " available");
  std::string cid = std::to_string(b);
  EXPECT_NE(line.find('[' + cid + ']'), std::string::npos) << line;
  EXPECT_EQ(queue_position(feature, a), 1);
  EXPECT_EQ(queue_position(feature, b), -1);
  EXPECT_EQ(queue_position(feature, c), 2);

  serve_queue("f", util::now_seconds());
  EXPECT_GE(set_aside_for(c), 1);
  EXPECT_EQ(queue_position(feature, a), 1);
  EXPECT_EQ(queue_position(feature, c), -1);
  EXPECT_EQ(pack->inuse_free, 3);

  serve_queue("f", util::now_seconds());
  EXPECT_EQ(queue_position(feature, a), 1) << "no room: the queue stays as it was";
  serve_queue("nosuch", util::now_seconds());
}

// The position counts every entry looked at, the removed ones too.
TEST_F(WaitQueueTest, DeadWaitersAreRemovedAndLogged) {
  long a = client("alice", 10);
  long b = client("bob", 11);
  long c = client("carol", 12);
  wait(a, 1);
  wait(b, 1);
  wait(c, 1);
  clients::bury_client(a, kNow);
  // The entry was queued with handle 1, so it no longer matches the record although the CID is
  // still in use.
  clients::client_table.rec[b].handle = 2;  // the CID now stands for another session

  purge_dead_waiters(feature);
  // A null feature must be accepted.
  purge_dead_waiters(nullptr);
  std::string log = logged();
  EXPECT_NE(log.find("dead queue entry 1 (alice@alice-host :0) removed"), std::string::npos) << log;
  EXPECT_NE(log.find("dead queue entry 2 (bob@bob-host :0) removed"), std::string::npos) << log;
  EXPECT_EQ(queue_position(feature, a), -1);
  EXPECT_EQ(queue_position(feature, b), -1);
  EXPECT_EQ(queue_position(feature, c), 1);
}

// A slot set aside and not collected is cleared once more than 180 seconds
// have passed, and goes to the next waiter.
TEST_F(WaitQueueTest, SetAsideSlotGoesStaleAfterOneHundredEightySeconds) {
  long a = client("alice", 10);
  long b = client("bob", 11);
  // Two of the three tokens stay held, so serving alice uses the last one and bob has to wait.
  hold_tokens(2);
  wait(a, 1);
  serve_queue("f", kNow);
  long slot = set_aside_for(a);
  ASSERT_GE(slot, 1);
  wait(b, 1);

  // The limit itself is included: at exactly 180 seconds the slot is still alice's.
  for (time_t age : {170, 180}) {
    util::set_test_clock(kNow + age);
    purge_stale(pack, util::now_seconds());
    EXPECT_EQ(pack->slots[slot].resv_cid, a) << "still kept at " << age << " seconds";
    EXPECT_EQ(queue_position(feature, b), 1);
  }
  EXPECT_EQ(logged().find("stale reserved slot"), std::string::npos);

  util::set_test_clock(kNow + 181);
  purge_stale(pack, util::now_seconds());
  std::string log = logged();
  EXPECT_NE(log.find("stale reserved slot " + std::to_string(slot) + " removed"), std::string::npos)
      << log;
  EXPECT_EQ(set_aside_for(a), 0);
  // No serve_queue call stands between, so purge_stale itself passes the token on to bob, stamped
  // with the time it was given.
  long again = set_aside_for(b);
  ASSERT_GE(again, 1) << "the cleared slot is offered to the queue again";
  EXPECT_EQ(pack->slots[again].resv_since, kNow + 181);
  EXPECT_EQ(queue_position(feature, b), -1);
  EXPECT_EQ(pack->inuse_free, 3);
}

TEST_F(WaitQueueTest, SetAsideSlotOfAGoneClientIsCleared) {
  long a = client("alice", 10);
  hold_tokens(2);
  wait(a, 1);
  serve_queue("f", kNow);
  long slot = set_aside_for(a);
  ASSERT_GE(slot, 1);
  clients::bury_client(a, kNow);

  // After one second the slot is far from stale, so only the client's absence can clear it. Nobody
  // is queued, so the token returns to the free pool and use drops from 3 to 2.
  purge_stale(pack, kNow + 1);
  EXPECT_EQ(pack->slots[slot].resv_cid, 0);
  EXPECT_EQ(pack->slots[slot].resv_since, 0);
  EXPECT_EQ(pack->slots[slot].ntokens, 0);
  EXPECT_EQ(pack->slots[slot].lid, 0);
  EXPECT_EQ(pack->inuse_free, 2);
  EXPECT_TRUE(catalogue::slot_is_free(pack->slots[slot]));
}

}  // namespace
}  // namespace tlmd::alloc
