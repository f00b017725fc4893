// The indexes of the client table (free CIDs, held CIDs, sessions of a
// process) against walks over the table, on random sequences of the
// operations that change a record's state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "log/log.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::clients {
namespace {

using testing::kHere;
using testing::kNow;

const net::Addr_t kAddrs[] = {kHere, net::addr_from(0x0A000002), net::Addr_t{}};

class ClientIndexTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    server.verbosity = 7;
    zombie_state = ZombieState{};
    pack = testing::add_test_pack("f", 1, 2000);
    ASSERT_NE(pack, nullptr);
  }
  void TearDown() override {
    zombie_state = ZombieState{};
    StateTest::TearDown();
  }

  // The walks the indexes stand in for.
  static long lowest_free_by_walk() {
    for (long cid = 1; cid < client_table.size; ++cid)
      if (client_table.rec[cid].state == kFree) return cid;
    return -1;
  }
  static std::vector<long> held_by_walk() {
    std::vector<long> held;
    for (long cid = 1; cid < client_table.size; ++cid)
      if (client_table.rec[cid].state == kHeld) held.push_back(cid);
    return held;
  }
  static std::vector<long> held_by_index() {
    std::vector<long> held;
    for (long cid = next_held(0); cid > 0; cid = next_held(cid)) held.push_back(cid);
    return held;
  }
  static std::vector<long> in_use() {
    std::vector<long> cids;
    for (long cid = 1; cid < client_table.size; ++cid)
      if (client_table.rec[cid].state != kFree) cids.push_back(cid);
    return cids;
  }

  // Gives cid one token of the pack, as a grant does.
  void give_token(long cid) { testing::give_test_token(cid, pack, now); }

  net::Request request_of(long cid, char code) {
    net::Request r;
    r.code = code;
    r.cid = cid;
    r.arg = cid;
    r.now = now;
    r.reply = &nowhere;  // the reply is not looked at
    return r;
  }

  // INIT of a random session: it gets the lowest free CID, or the table
  // grows by 50 and it gets the first new one.
  void init(std::mt19937& rng) {
    long want = lowest_free_by_walk();
    long size = client_table.size;
    int32_t pid = static_cast<int32_t>(rng() % 4);
    long cid = 0;
    ASSERT_EQ(DO_INIT(now, pid, kAddrs[rng() % 3], static_cast<int32_t>(rng() % 3), 0, "u", "h",
                      "d", &cid),
              'K');
    if (want > 0) {
      EXPECT_EQ(cid, want);
      EXPECT_EQ(client_table.size, size);
      return;
    }
    EXPECT_EQ(cid, size);
    EXPECT_EQ(client_table.size, size + kTableStep);
    EXPECT_NE(logged().find("NEW_CLIENT: growing client list from " + std::to_string(size) +
                            " to " + std::to_string(size + kTableStep)),
              std::string::npos);
  }
  // touch_process of a random process marks exactly the records a walk
  // finds with its pid and address.
  void touch(std::mt19937& rng) {
    int32_t pid = static_cast<int32_t>(rng() % 4);
    const net::Addr_t& addr = kAddrs[rng() % 3];
    for (long cid = 1; cid < client_table.size; ++cid) client_table.rec[cid].alive_time = 1;
    touch_process(pid, addr, nullptr, now);
    for (long cid = 1; cid < client_table.size; ++cid) {
      const Client& rec = client_table.rec[cid];
      bool same = rec.pid == pid && net::addr_equal(rec.addr, addr);
      EXPECT_EQ(rec.alive_time, same ? now : 1) << "CID " << cid << " pid " << pid;
      if (rec.state != kFree) client_table.rec[cid].alive_time = now;
    }
  }
  // One random operation on a random record in use.
  void step(std::mt19937& rng) {
    std::vector<long> used = in_use();
    unsigned op = rng() % 14;
    if (used.empty() || op < 8) return init(rng);
    long cid = used[rng() % used.size()];
    switch (op) {
      case 8:  // BYE with a hold and a token: held
        set_hold(cid, 60 + static_cast<long>(rng() % 600), now, true);
        ASSERT_NO_FATAL_FAILURE(give_token(cid));
        [[fallthrough]];
      case 9:  // BYE without: buried
        bye_request(request_of(cid, net::kBye));
        return;
      case 10:
        bury_client(cid, now);
        return;
      case 11:
        bury_request(request_of(cid, net::kBury));
        return;
      case 12:  // a clean-up pass: zombies and ended holds
        if (rng() % 2 == 0) set_hold(cid, 30, now, false);
        now += 61 + static_cast<time_t>(rng() % 300);
        util::set_test_clock(now);
        bury_zombies();
        return;
      default:  // any state that is not free, as tests set them
        set_state(cid, static_cast<int32_t>(1 + rng() % 3));
        return;
    }
  }

  catalogue::Pack* pack = nullptr;
  net::ReplyTo nowhere;
  time_t now = kNow;
};

TEST_F(ClientIndexTest, IndexesAgreeWithWalksOnRandomOperations) {
  for (unsigned seed : {1u, 2u, 3u, 17u, 99u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    server.zombie_period = 3600;
    for (int i = 0; i < 800 && !HasFatalFailure(); ++i) {
      step(rng);
      ASSERT_EQ(index_faults(), "") << "after step " << i;
      ASSERT_EQ(held_by_index(), held_by_walk()) << "after step " << i;
      if (i % 50 == 0) touch(rng);
    }
    EXPECT_GE(client_table.size, 4 * kTableStep) << "the table grew past several steps";
    EXPECT_EQ(client_table.size % kTableStep, 0);
    for (long cid = 1; cid < client_table.size; ++cid) bury_client(cid, now);
    EXPECT_EQ(index_faults(), "");
  }
}

// The check finds an index that a state written behind set_state's back
// would leave wrong.
TEST_F(ClientIndexTest, TheCheckNamesEachWrongIndex) {
  long cid = 0;
  ASSERT_EQ(DO_INIT(now, 5, kHere, 1, 0, "u", "h", "d", &cid), 'K');
  set_state(cid, kHeld);
  ASSERT_EQ(index_faults(), "");
  util::bits_remove(client_table.held_cids, cid);
  util::bits_add(client_table.free_cids, cid);
  client_table.processes.clear();
  std::string at = "CID " + std::to_string(cid);
  EXPECT_EQ(index_faults(), at + " is in the free set but not free\n" + at +
                                " is held but not in the held set\n" + at +
                                " is in use but in no process list\n");
}

}  // namespace
}  // namespace tlmd::clients
