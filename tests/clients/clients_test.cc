#include "clients/clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "log/log.h"
#include "net/addr.h"
#include "net/reply.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"
#include "util/util.h"

namespace tlmd::clients {
namespace {

using testing::kHere;
using testing::kNow;
const net::Addr_t kThere = net::addr_from(0x0A000002);

class ClientTableTest : public testing::StateTest {
 protected:
  void SetUp() override { StateTest::SetUp(); }

  // Registers a client and returns its CID.
  long init(int32_t pid, int32_t handle, const net::Addr_t& addr = kHere) {
    long cid = 0;
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(DO_INIT(kNow, pid, addr, handle, 0, "user", "host", "disp", &cid), 'K');
    return cid;
  }
};

TEST_F(ClientTableTest, LowestFreeCidFirstAndGrowthByFifty) {
  for (long want = 1; want <= 49; ++want) EXPECT_EQ(init(100 + want, 1), want);
  EXPECT_EQ(client_table.size, 50);
  // CID 0 is not handed out, so 49 clients fill the 50 records; the next one forces the growth and
  // gets the first new record, 50.
  EXPECT_EQ(init(500, 1), 50);
  EXPECT_EQ(client_table.size, 100);
  EXPECT_NE(logged().find("NEW_CLIENT: growing client list from 50 to 100"), std::string::npos);
  EXPECT_EQ(init(501, 1), 51);

  ASSERT_EQ(bury_client(3, kNow), 0);
  ASSERT_EQ(bury_client(40, kNow), 0);
  EXPECT_EQ(bury_client(40, kNow), -1) << "a free record is buried once";
  EXPECT_EQ(init(600, 1), 3);
  EXPECT_EQ(init(601, 1), 40);
}

// A CID travels as four hex digits: the table stops at 65536 records.
TEST_F(ClientTableTest, TableNeverGrowsPastSixtyFiveThousandFiveHundredThirtySix) {
  server.verbosity = 1;
  auto fill = [] {
    // Marking records active directly fills the table without a full registration for each one.
    for (long cid = 1; cid < client_table.size; ++cid)
      if (client_table.rec[cid].state == kFree) set_state(cid, kActive);
  };
  // Start from a full table of 65500 records, after 1309 growths.
  while (client_table.size < 65500) {
    fill();
    long old_size = client_table.size;
    // A full table hands out its old size as the next CID. ASSERT also ends the loop if growth
    // fails, which would otherwise never finish.
    ASSERT_EQ(NEW_CLIENT(), old_size);
  }
  fill();
  // A full step of 50 would give 65550, so this last growth adds only 36 records, up to CID 65535.
  EXPECT_EQ(NEW_CLIENT(), 65500);
  EXPECT_EQ(client_table.size, kMaxClients);
  fill();
  EXPECT_EQ(NEW_CLIENT(), -1);
  EXPECT_EQ(client_table.size, kMaxClients);
  long cid = 0;
  EXPECT_EQ(DO_INIT(kNow, 1, kHere, 1, 0, "u", "h", "d", &cid), 'e');
  EXPECT_NE(logged().find("Client list alloc failed"), std::string::npos);
}

TEST_F(ClientTableTest, DoInitFillsTheRecord) {
  server.zombie_period = 240;
  std::string long_user(20, 'u');
  std::string long_host(80, 'h');
  long cid = 0;
  // The user name is cut to 10 characters and the host to 64, both still terminated.
  ASSERT_EQ(DO_INIT(kNow, 4242, kHere, 7, 's', long_user.c_str(), long_host.c_str(), ":0", &cid),
            'K');
  const Client& rec = client_table.rec[cid];
  EXPECT_EQ(rec.pid, 4242);
  EXPECT_EQ(rec.handle, 7);
  EXPECT_TRUE(net::addr_equal(rec.addr, kHere));
  EXPECT_EQ(rec.state, kActive);
  EXPECT_EQ(rec.alive_time, kNow);
  EXPECT_EQ(rec.started_time, kNow);
  EXPECT_EQ(rec.check_time, kNow);
  EXPECT_EQ(rec.holdby, 3u);
  EXPECT_EQ(rec.zombie_secs, 240);
  EXPECT_EQ(rec.hold_secs, 0);
  EXPECT_EQ(std::string(rec.who.user), std::string(10, 'u'));
  EXPECT_EQ(std::string(rec.who.host), std::string(64, 'h'));
  EXPECT_NE(logged().find("Reconnected, pid=4242/127.0.0.1/7"), std::string::npos);
}

TEST_F(ClientTableTest, SessionCheck) {
  long cid = init(77, 5);
  // After the match, three rows each change one part of the identity. The rest try CID 0 with an
  // all-zero identity, one past the end, a negative CID and a record nobody registered.
  struct Case {
    long cid;
    int32_t pid;
    net::Addr_t addr;
    int32_t handle;
    bool valid;
  } cases[] = {
      {cid, 77, kHere, 5, true},       {cid, 78, kHere, 5, false},
      {cid, 77, kHere, 6, false},      {cid, 77, kThere, 5, false},
      {0, 0, net::Addr_t{}, 0, false}, {client_table.size, 77, kHere, 5, false},
      {-1, 77, kHere, 5, false},       {cid + 1, 77, kHere, 5, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valid_client(c.cid, c.pid, c.addr, c.handle), c.valid) << "cid " << c.cid;
  bury_client(cid, kNow);
  EXPECT_FALSE(valid_client(cid, 77, kHere, 5)) << "a buried session is gone";
}

TEST_F(ClientTableTest, TouchMovesAliveTimeAndHoldEnd) {
  long a = init(10, 1);
  long b = init(10, 2);
  long other_host = init(10, 3, kThere);
  long other_pid = init(11, 1);
  client_table.rec[a].hold_secs = 60;

  touch_client(a, 10, kHere, 9, kNow + 5);  // wrong handle: nothing
  EXPECT_EQ(client_table.rec[a].alive_time, kNow);
  touch_client(a, 10, kHere, 1, kNow + 5);
  EXPECT_EQ(client_table.rec[a].alive_time, kNow + 5);
  EXPECT_EQ(client_table.rec[a].hold_until, kNow + 65);

  touch_process(10, kHere, nullptr, kNow + 20);
  EXPECT_EQ(client_table.rec[a].alive_time, kNow + 20);
  EXPECT_EQ(client_table.rec[a].hold_until, kNow + 80);
  EXPECT_EQ(client_table.rec[b].alive_time, kNow + 20);
  EXPECT_EQ(client_table.rec[b].hold_until, 0) << "no hold, no hold end";
  EXPECT_EQ(client_table.rec[other_host].alive_time, kNow);
  EXPECT_EQ(client_table.rec[other_pid].alive_time, kNow);
}

TEST_F(ClientTableTest, BuryClearsTheRecordButKeepsTheLastReply) {
  long cid = init(10, 1);
  Client& rec = client_table.rec[cid];
  rec.last_reply.b[4] = 'K';
  rec.last_seq = 9;
  ASSERT_EQ(bury_client(cid, kNow), 0);
  EXPECT_EQ(rec.state, kFree);
  EXPECT_EQ(rec.pid, 0);
  // A free record has handle -1, not 0.
  EXPECT_EQ(rec.handle, -1);
  EXPECT_TRUE(net::addr_is_null(rec.addr));
  EXPECT_EQ(rec.last_seq, 0);
  EXPECT_EQ(rec.last_reply.b[4], 'K');
  EXPECT_EQ(rec.who.user[0], '\0');
  EXPECT_EQ(rec.alive_time, 0);
  std::string log = logged();
  EXPECT_LT(log.find("Burying client"), log.find("Disconnected"));
}

// A session secret binds the session to the client that was given it: the
// session check and the refresh of a whole process ask for it, a growth of
// the table keeps it, and a freed record forgets it, with the copy in the
// INIT reply kept for resends.
TEST_F(ClientTableTest, SessionSecretBindsTheSessionUntilItIsFreed) {
  long plain = init(10, 1);
  long owned = init(10, 2);
  unsigned char secret[net::kLenSecret];
  new_session_secret(owned, secret);
  Client* rec = &client_table.rec[owned];
  std::memcpy(rec->last_reply.b + net::kOffSecret, secret, net::kLenSecret);
  unsigned char wrong[net::kLenSecret];
  std::memcpy(wrong, secret, sizeof wrong);
  wrong[net::kLenSecret - 1] ^= 1;
  const unsigned char none[net::kLenSecret] = {};

  EXPECT_TRUE(session_secret_ok(plain, none)) << "a session without a secret needs none";
  EXPECT_TRUE(session_secret_ok(plain, nullptr));
  EXPECT_TRUE(session_secret_ok(owned, secret));
  EXPECT_FALSE(session_secret_ok(owned, none));
  EXPECT_FALSE(session_secret_ok(owned, wrong)) << "one bit off";
  EXPECT_FALSE(session_secret_ok(owned, nullptr));

  // ALIVE of all sessions of pid 10 at this address, without the secret,
  // then with it.
  touch_process(10, kHere, none, kNow + 20);
  EXPECT_EQ(client_table.rec[plain].alive_time, kNow + 20);
  EXPECT_EQ(client_table.rec[owned].alive_time, kNow) << "a forged ALIVE kept it alive";
  touch_process(10, kHere, secret, kNow + 30);
  EXPECT_EQ(client_table.rec[plain].alive_time, kNow + 30);
  EXPECT_EQ(client_table.rec[owned].alive_time, kNow + 30);

  // Enough clients to move the block: the secret moves with its record.
  for (int i = 0; i < 3 * kTableStep; ++i) init(1000 + i, 1);
  ASSERT_GT(client_table.size, 3 * kTableStep);
  EXPECT_TRUE(session_secret_ok(owned, secret));
  EXPECT_FALSE(session_secret_ok(owned, none));

  rec = &client_table.rec[owned];
  ASSERT_EQ(bury_client(owned, kNow), 0);
  const unsigned char* kept = rec->last_reply.b + net::kOffSecret;
  EXPECT_TRUE(std::all_of(kept, kept + net::kLenSecret, [](unsigned char c) { return c == 0; }))
      << "the INIT reply kept for resends still carries the secret";
  EXPECT_TRUE(std::all_of(rec->secret, rec->secret + net::kLenSecret,
                          [](unsigned char c) { return c == 0; }));
  // The record's next session, from an INIT that asked for no secret, is open
  // to its own requests without one.
  EXPECT_EQ(init(20, 1), owned);
  EXPECT_TRUE(session_secret_ok(owned, none));
}

}  // namespace
}  // namespace tlmd::clients
