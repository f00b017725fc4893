// The clean-up pass over silent clients, holds and burial, on in-process
// state: clients registered at kNow, one pack whose tokens they hold, and
// the clock moved to each pass.
#include "clients/zombies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/packet.h"
#include "net/reply.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::clients {
namespace {

using testing::kHere;
using testing::kNow;

const std::vector<std::string> kEmptyPass = {"BURY_ZOMBIES: Start.", "BURY_ZOMBIES: Done."};

class ZombieTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    zombie_state = ZombieState{};
    pack = testing::add_test_pack("f", 1, 5);
    ASSERT_NE(pack, nullptr);
  }
  void TearDown() override {
    zombie_state = ZombieState{};
    StateTest::TearDown();
  }

  // Registers a client at kNow.
  long join(int32_t pid) {
    long cid = 0;
    EXPECT_EQ(DO_INIT(kNow, pid, kHere, 1, 0, "user", "host", "disp", &cid), 'K');
    return cid;
  }
  // Gives cid one token of the pack, as a grant does.
  void give_token(long cid) { testing::give_test_token(cid, pack, kNow); }

  long in_use() const { return static_cast<long>(pack->in_use_resv) + pack->inuse_free; }

  // Runs a pass at kNow + at; returns the messages it logged.
  std::vector<std::string> pass_at(time_t at) {
    util::set_test_clock(kNow + at);
    logging::log_flush();
    size_t before = testing::read_lines(server.log_file).size();
    bury_zombies();
    logging::log_flush();
    std::vector<std::string> lines = testing::read_lines(server.log_file);
    std::vector<std::string> out;
    for (size_t i = before; i < lines.size(); ++i) out.push_back(testing::dated_message(lines[i]));
    return out;
  }
  static std::string tagged(long cid, const std::string& message) {
    return "user@host,disp [" + std::to_string(cid) + "]: " + message;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

  catalogue::Pack* pack = nullptr;
};

// A client with one token goes silent at kNow with the given zombie
// interval and hold (hold 0: none; buried: a BURY request at kNow), and
// meets one pass.
TEST_F(ZombieTest, OnePassAfterSilence) {
  struct Case {
    int32_t zombie;
    int32_t hold;
    bool buried;
    time_t pass;  // seconds after kNow
    int32_t state;
    const char* logged;  // the client's line, or nullptr
  } cases[] = {
      {180, 0, false, 180, kActive, nullptr},
      {180, 0, false, 181, kFree, "Zombie."},
      {10, 0, false, 10, kActive, nullptr},  // below the server-wide minimum
      {10, 0, false, 11, kFree, "Zombie."},
      {180, 600, false, 181, kHeld, nullptr},  // waits out its hold with its token
      {180, 182, false, 181, kHeld, nullptr},
      {180, 181, false, 181, kFree, "Hold Period expired (Zombied).."},
      {180, 100, false, 400, kFree, "Hold Period expired (Zombied).."},
      {180, 0, true, 180, kDead, nullptr},
      {180, 0, true, 181, kFree, "Zombie."},
      {180, 600, true, 181, kHeld, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("zombie " + std::to_string(c.zombie) + " hold " + std::to_string(c.hold) +
                 (c.buried ? " buried" : "") + " pass +" + std::to_string(c.pass));
    zombie_state = ZombieState{};
    util::set_test_clock(kNow);
    long cid = join(50);
    ASSERT_TRUE(set_zombie(cid, c.zombie));
    if (c.hold != 0) {
      ASSERT_TRUE(set_hold(cid, c.hold, kNow, false));
    }
    ASSERT_NO_FATAL_FAILURE(give_token(cid));
    if (c.buried) {
      net::ReplyTo nowhere;  // the reply is not looked at
      net::Request r;
      r.code = net::kBury;
      r.cid = cid;
      r.arg = cid;
      r.now = kNow;
      r.reply = &nowhere;
      bury_request(r);
      EXPECT_EQ(client_table.rec[cid].state, kDead);
      EXPECT_EQ(in_use(), 0) << "BURY gives the tokens back at once";
      EXPECT_EQ(client_table.rec[cid].grants, nullptr);
    }

    uint64_t zombies = counters.zombies_buried, holds = counters.holds_expired;
    std::vector<std::string> lines = pass_at(c.pass);
    // The statistics count a burial as a zombie's or as a hold's end.
    bool zombie = c.logged != nullptr && std::string(c.logged) == "Zombie.";
    EXPECT_EQ(counters.zombies_buried - zombies, zombie ? 1u : 0u);
    EXPECT_EQ(counters.holds_expired - holds, c.logged != nullptr && !zombie ? 1u : 0u);
    EXPECT_EQ(client_table.rec[cid].state, c.state);
    EXPECT_EQ(in_use(), c.state == kFree || c.buried ? 0 : 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "BURY_ZOMBIES: Start.");
    EXPECT_EQ(lines.back(), "BURY_ZOMBIES: Done.");
    if (c.logged != nullptr) {
      EXPECT_TRUE(has(lines, tagged(cid, c.logged))) << ::testing::PrintToString(lines);
      EXPECT_TRUE(has(lines, tagged(cid, "Disconnected."))) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines, kEmptyPass);
    }
    bury_client(cid, kNow + c.pass);
  }
}

TEST_F(ZombieTest, APassWorksAtMostOnceEverySixtySeconds) {
  long cid = join(50);
  ASSERT_TRUE(set_zombie(cid, 10));
  EXPECT_EQ(pass_at(0), kEmptyPass);
  EXPECT_EQ(zombie_state.last_cleanup, kNow);

  std::vector<std::string> want = {"bury_zombies: Too soon for next cleanup."};
  EXPECT_EQ(pass_at(59), want);
  EXPECT_EQ(client_table.rec[cid].state, kActive) << "silent for 59 s, but no pass ran";
  EXPECT_EQ(zombie_state.last_cleanup, kNow);

  EXPECT_TRUE(has(pass_at(60), tagged(cid, "Zombie.")));
  EXPECT_EQ(client_table.rec[cid].state, kFree);
  EXPECT_EQ(zombie_state.last_cleanup, kNow + 60);
}

// A pass over many zombies ends at most kSliceBurials sessions a call and
// goes on at the next; a session that speaks between two slices is not
// buried, and the pass logs its start and end once.
TEST_F(ZombieTest, APassGoesInSlicesAndFinishesWhereItLeftOff) {
  constexpr long kZombies = kSliceBurials * 2 + 10;
  std::vector<long> cids;
  for (long i = 0; i < kZombies; ++i) cids.push_back(join(static_cast<int32_t>(1000 + i)));
  ASSERT_EQ(client_table.in_use, kZombies);
  util::set_test_clock(kNow + 200);
  bury_zombies();
  EXPECT_TRUE(zombie_pass_pending());
  EXPECT_EQ(counters.zombies_buried, static_cast<uint64_t>(kSliceBurials));
  // The last one speaks before the pass reaches it.
  touch_client(cids.back(), 1000 + static_cast<int32_t>(kZombies - 1), kHere, 1, kNow + 200);
  std::vector<std::string> rest = pass_at(201);
  EXPECT_TRUE(zombie_pass_pending());
  rest = pass_at(201);
  EXPECT_FALSE(zombie_pass_pending());
  EXPECT_EQ(rest.back(), "BURY_ZOMBIES: Done.");
  EXPECT_EQ(counters.zombies_buried, static_cast<uint64_t>(kZombies - 1));
  EXPECT_EQ(client_table.in_use, 1);
  EXPECT_EQ(client_table.rec[cids.back()].state, kActive);
  EXPECT_EQ(zombie_state.last_cleanup, kNow + 200) << "the pass counts from when it began";
}

TEST_F(ZombieTest, AZombieHeldForLaterIsFreedByThePassAfterItsHoldEnds) {
  long cid = join(50);
  ASSERT_TRUE(set_hold(cid, 600, kNow, false));
  ASSERT_NO_FATAL_FAILURE(give_token(cid));

  EXPECT_EQ(pass_at(181), kEmptyPass);
  EXPECT_EQ(client_table.rec[cid].state, kHeld);
  EXPECT_NE(client_table.rec[cid].grants, nullptr);
  EXPECT_EQ(pass_at(540), kEmptyPass);
  EXPECT_EQ(client_table.rec[cid].state, kHeld);
  EXPECT_EQ(in_use(), 1);

  std::vector<std::string> lines = pass_at(600);
  EXPECT_EQ(client_table.rec[cid].state, kFree);
  EXPECT_EQ(in_use(), 0);
  EXPECT_TRUE(has(lines, tagged(cid, "Hold Period expired."))) << ::testing::PrintToString(lines);
  EXPECT_FALSE(has(lines, tagged(cid, "Hold Period expired (Zombied)..")));
}

TEST_F(ZombieTest, AMissingOrEmptyTableIsNotACleanup) {
  destroy_client_table();
  std::vector<std::string> want = {"BURY_ZOMBIES: None to check."};
  EXPECT_EQ(pass_at(100), want);
  EXPECT_EQ(zombie_state.last_cleanup, 0);
}

// One client's hold through a row of calls: a grant (may_clear unset) can
// only lengthen it, SETHOLD (may_clear set) can also clear it.
TEST_F(ZombieTest, AHoldIsOnlyLengthenedUnlessTheClientClearsIt) {
  long cid = join(50);
  struct Step {
    time_t at;  // seconds after kNow
    long secs;
    bool may_clear;
    bool taken;
    int32_t hold_secs;
    time_t hold_until;  // seconds after kNow, or -1 for none
  } steps[] = {
      {0, 0, false, false, 0, -1},      //
      {0, 600, false, true, 600, 600},  // a grant's hold on a client with none
      {5, 60, false, false, 600, 600},  // a grant's shorter hold
      {5, 0, false, false, 600, 600},   // a grant without hold does not clear it
      {5, 600, true, false, 600, 600},  // the same value is no lengthening
      {5, 300, true, false, 600, 600},  //
      {5, -5, true, false, 600, 600},   //
      {10, 601, true, true, 601, 611},  // counts from now
      {20, 0, true, true, 0, -1},       //
  };
  for (const Step& st : steps) {
    SCOPED_TRACE("set_hold " + std::to_string(st.secs) + (st.may_clear ? " may_clear" : ""));
    EXPECT_EQ(set_hold(cid, st.secs, kNow + st.at, st.may_clear), st.taken);
    EXPECT_EQ(client_table.rec[cid].hold_secs, st.hold_secs);
    EXPECT_EQ(client_table.rec[cid].hold_until, st.hold_until < 0 ? 0 : kNow + st.hold_until);
  }
  EXPECT_NE(logged().find("Setting hold to 601 seconds."), std::string::npos);

  EXPECT_FALSE(set_hold(-1, 600, kNow, true));
  EXPECT_FALSE(set_hold(client_table.size, 600, kNow, true));
  EXPECT_FALSE(set_zombie(-1, 10));
  EXPECT_FALSE(set_zombie(client_table.size, 10));
  for (long secs : {10L, 0L, -5L}) {
    EXPECT_TRUE(set_zombie(cid, secs));
    EXPECT_EQ(client_table.rec[cid].zombie_secs, secs);
  }
  EXPECT_NE(logged().find("Setting zombie time to -5 seconds."), std::string::npos);
}

}  // namespace
}  // namespace tlmd::clients
