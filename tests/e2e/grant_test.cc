// Token grant, return and the wait queue, seen from outside: a real server
// with a pack file made by the test, clients on loopback asking for tokens,
// and the replies and log lines that come back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;

// The fixture's name in this file's test names.
class GrantTest : public GrantServerTest {};

TEST_F(GrantTest, GrantsUpToTheCountThenAnswersByMode) {
  start("PACK f 1 1 2\n");
  ProtoClient a, b;
  join(&a);
  join(&b, "other");

  Packet_t r = get(&a, "f", 0);
  EXPECT_EQ(status(r), 'K');
  EXPECT_EQ(r.b[net::kOffVersion], 'G') << "a grant carries the request's version letter";
  EXPECT_EQ(reply_hex(r, net::kOffCid, 4), 1) << "slot index in place of the CID";
  EXPECT_EQ(reply_hex(r, kOffServers, 8), 1);
  EXPECT_EQ(reply_hex(get(&a, "f", 0), net::kOffCid, 4), 2);
  expect_log("LID 2 issued, 2 in use.");

  r = get(&a, "f", 0);
  EXPECT_EQ(status(r), 'N');
  EXPECT_EQ(value_at_190(r), 0);
  expect_log("No more licenses available.");

  struct Step {
    ProtoClient* who;
    uint32_t flags;
    char want;
    long value;
  };
  const Step steps[] = {
      {&a, kPosition, 'q', -1},          // not queued
      {&a, kQueue, 'q', 1},              //
      {&a, kQueue, 'q', 1},              // asked again keeps its place
      {&a, kPosition, 'q', 1},           //
      {&b, kQueue | kCount, 'q', 2},     // 0x59: the count bit does not change the mode
      {&a, kWithdraw, 'q', 1},           // the position it had
      {&a, kWithdraw, 'q', 0},           // no longer queued
      {&b, kPosition, 'q', 1},           //
      {&a, kWithdraw | kCount, 'q', 2},  // 0x5D is no withdrawal: it queues
      {&a, 0x41, 'e', 0},                // an unknown mode
  };
  for (const Step& st : steps) {
    r = get(st.who, "f", st.flags, 1);
    EXPECT_EQ(status(r), st.want) << "flags " << std::hex << st.flags;
    EXPECT_EQ(value_at_190(r), st.value) << "flags " << std::hex << st.flags;
  }
  EXPECT_EQ(count_log("Queued; position 1."), 2);
  EXPECT_EQ(count_log("Queued; position 2."), 2);
  EXPECT_EQ(reply_text(get(&a, "f", kPosition), kOffFlags, 8), "2");
  EXPECT_EQ(reply_text(get(&b, "f", kPosition), kOffFlags, 8), "1");

  EXPECT_EQ(status(get(&a, "nosuch", 0)), 'N');
  EXPECT_EQ(status(get(&a, "nosuch", kQueue)), 'N');
}

TEST_F(GrantTest, AReturnSetsASlotAsideForTheFirstWaiterThatFits) {
  start("PACK f 1 1 3\n");
  ProtoClient holder, big, small;
  join(&holder, "holder");
  join(&big, "big");
  join(&small, "small");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status(get(&holder, "f", 0)), 'K');
  EXPECT_EQ(value_at_190(get(&big, "f", kQueue | kCount, 3)), 1);
  EXPECT_EQ(value_at_190(get(&small, "f", kQueue)), 2);

  // The oldest grant goes back; the waiter for 3 cannot be served, the one
  // for 1 behind it is, in the same request.
  EXPECT_EQ(give_back(&holder, "f"), 'K');
  expect_log("LID 1 returned, 2 in use (used: 0:00:00:0");
  expect_log("LID 1 available.");
  EXPECT_EQ(value_at_190(get(&big, "f", kPosition)), 1) << "the big waiter stays first";

  // The set-aside slot is not free for anyone else.
  ProtoClient other;
  join(&other, "other");
  EXPECT_EQ(status(get(&other, "f", 0)), 'N');

  // The served waiter's next GETLICENSE, whatever its mode, collects it.
  Packet_t r = get(&small, "f", kPosition);
  EXPECT_EQ(status(r), 'K');
  EXPECT_EQ(reply_hex(r, net::kOffCid, 4), 1);
  expect_log("queued slot 1 found.");
  expect_log("LID 1 issued, 3 in use.");

  // Two grants come back oldest first, then there is nothing to return.
  EXPECT_EQ(give_back(&holder, "f"), 'K');
  expect_log("LID 2 returned, 2 in use");
  EXPECT_EQ(give_back(&holder, "f"), 'K');
  expect_log("LID 3 returned, 1 in use");
  EXPECT_EQ(give_back(&holder, "f"), 't');

  // Now 2 are free but the big waiter needs 3: a goodbye of the small
  // client gives back its token, and the big waiter's slot is set aside.
  EXPECT_EQ(simple_request(&small, net::kBye), 'K');
  expect_log("LID 1 returned, 0 in use");
  expect_log("LID 1 available.");
  r = get(&big, "f", kCount, 3);
  EXPECT_EQ(status(r), 'K');
  expect_log("LID 1 issued, 3 tokens, 3 in use.");
  EXPECT_EQ(count_log("LID 1 available."), 2);
}

TEST_F(GrantTest, SharedSlotsAreJoinedWithoutTokensAndFreedByTheLastSharer) {
  start("PACK s 1 1 1\n");
  ProtoClient one, two, three, outsider, plain;
  join(&one);
  join(&two);
  join(&three);
  join(&outsider, "outsider");
  join(&plain, "plain");

  EXPECT_EQ(reply_hex(get(&one, "s", kShared), net::kOffCid, 4), 1);
  expect_log("SLID-1 1 issued, 1 in use.");
  EXPECT_EQ(reply_hex(get(&two, "s", kShared), net::kOffCid, 4), 1);
  expect_log("SLID-2 1 issued, 1 in use.");
  three.display = ":9";  // only the user has to match
  EXPECT_EQ(status(get(&three, "s", kShared | kByUser)), 'K');
  expect_log("SLID-3 1 issued, 1 in use.");
  EXPECT_EQ(status(get(&outsider, "s", kShared | kByUser)), 'N');
  EXPECT_EQ(status(get(&plain, "s", 0)), 'N');

  EXPECT_EQ(give_back(&one, "s"), 'K');
  expect_log("SLID-3 1 returned, 1 in use (used: ");
  EXPECT_EQ(give_back(&two, "s"), 'K');
  expect_log("SLID-2 1 returned, 1 in use (used: ");
  EXPECT_EQ(status(get(&plain, "s", 0)), 'N') << "the slot is still in use";
  EXPECT_EQ(give_back(&three, "s"), 'K');
  expect_log("SLID-1 1 returned, 0 in use (used: ");
  EXPECT_EQ(status(get(&plain, "s", 0)), 'K');
  expect_log("LID 1 issued, 1 in use.");
}

TEST_F(GrantTest, SoftLimitTokenCountsAndServerCount) {
  std::string host = host_name();
  start("PACK soft 1 1 10 softlimit=5 servers=" + host + "," + host + "\n");
  ProtoClient c;
  join(&c);
  Packet_t r = get(&c, "soft", kCount, 3);
  EXPECT_EQ(status(r), 'K');
  EXPECT_EQ(reply_hex(r, kOffServers, 8), 2);
  expect_log("LID 1 issued, 3 tokens, 3 in use.");
  get(&c, "soft", 0);
  r = get(&c, "soft", 0);
  expect_log("LID 3 issued, 5 in use.");
  EXPECT_EQ(net::le_get(r.b + kOffOver, 4), 0u) << "at the soft limit, not over it";
  r = get(&c, "soft", 0);
  expect_log("LID 4 issued, over softlimit by 1, 6 in use.");
  EXPECT_EQ(net::le_get(r.b + kOffOver, 4), 1u);
  r = get(&c, "soft", kCount, 5);
  EXPECT_EQ(status(r), 'N') << "6 + 5 is more than 10";
}

TEST_F(GrantTest, PacksAreTriedInIdOrderAndCriteriaChooseAmongThem) {
  // Listed with the higher id first; vendor data "01" "02" / "01" "03".
  start("PACK f 1 0x20 1 vendordata=0102\nPACK f 2 0x10 1 vendordata=0103\n");
  ProtoClient c;
  join(&c);
  const Criterion major01{129, 3, "01"}, minor02{130, 3, "02"}, minor03{130, 3, "03"};
  const Criterion none{131, 3, "99"};

  EXPECT_EQ(status(get(&c, "f", 0, 0, {major01})), 'K');  // takes id 0x10, the 0103 pack
  EXPECT_EQ(status(get(&c, "f", 0, 0, {minor03})), 'N');
  EXPECT_EQ(status(get(&c, "f", 0, 0, {minor02})), 'K');
  Packet_t r = get(&c, "f", kQueue, 0, {none});
  EXPECT_EQ(status(r), 'N') << "no pack satisfies the criteria: refused even when queueing";
  EXPECT_EQ(value_at_190(get(&c, "f", kPosition)), -1);
  EXPECT_EQ(value_at_190(get(&c, "f", kQueue)), 1) << "every pack is full: the mode decides";
}

TEST_F(GrantTest, TokenCountsBelowOneAreRefused) {
  start("PACK f 1 1 2\n");
  ProtoClient c;
  join(&c);
  for (int32_t count : {0, -1, -5}) {
    Packet_t r = get(&c, "f", kCount | kQueue, count);
    EXPECT_EQ(status(r), 'e') << count;
    EXPECT_EQ(value_at_190(r), 0) << count;
    expect_log("Invalid token count " + std::to_string(count) + ".");
  }
  EXPECT_EQ(value_at_190(get(&c, "f", kWithdraw)), 0) << "nothing was queued";
  EXPECT_EQ(status(get(&c, "f", kCount, 2)), 'K') << "nothing was counted either";
  expect_log("LID 1 issued, 2 tokens, 2 in use.");
}

TEST_F(GrantTest, InitTellsWhetherTokensAreAvailable) {
  start("PACK f 1 1 1\n");
  ProtoClient a, b, c;
  ASSERT_TRUE(client_open(&a, s.port));
  ASSERT_TRUE(client_open(&b, s.port));
  ASSERT_TRUE(client_open(&c, s.port));
  Packet_t r;
  ASSERT_EQ(client_init(&a, &r, "f"), 'K');
  EXPECT_EQ(r.b[net::kOffStatus2], 'L');
  ASSERT_EQ(status(get(&a, "f", 0)), 'K');
  ASSERT_EQ(client_init(&b, &r, "f"), 'K');
  EXPECT_EQ(r.b[net::kOffStatus2], 'F') << "served here, none free";
  ASSERT_EQ(client_init(&c, &r, "nosuch"), 'K');
  EXPECT_EQ(r.b[net::kOffStatus2], 'N');
}

TEST(PackFile, BadLinesAreSkippedAndTheRestLoaded) {
  TestServer s;
  write_file(s.dir.file("packs.txt"),
             "# packs\n\nPACK good 1 1 1\nPACK bad 1 1 0\nPACK good2 1 2 1 servrs=x\n");
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "PackFile=" + s.dir.file("packs.txt")}));
  EXPECT_TRUE(
      wait_for_text(s.log, "packs.txt, line 4: count must be 1 to 268435454 or U.", kLogWait))
      << read_file(s.log);
  EXPECT_TRUE(wait_for_text(s.log, "packs.txt, line 5: unknown keyword \"servrs\".", kLogWait))
      << read_file(s.log);
  ProtoClient c;
  ASSERT_TRUE(client_open(&c, s.port));
  Packet_t r;
  ASSERT_EQ(client_init(&c, &r, "good"), 'K');
  EXPECT_EQ(r.b[net::kOffStatus2], 'L');
  ASSERT_EQ(client_init(&c, &r, "bad"), 'K');
  EXPECT_EQ(r.b[net::kOffStatus2], 'N');
}

TEST(PackFile, AnUnreadablePackFileStopsTheServer) {
  TempDir dir;
  write_ini(dir, {"Port=" + std::to_string(free_udp_port()), "PackFile=" + dir.file("missing")});
  ServerProcess proc;
  start_server(&proc, dir);
  EXPECT_EQ(wait_exit(&proc, milliseconds(5000)), 255);
  std::vector<std::string> lines = log_messages(proc.stderr_path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Can't open pack file \"" + dir.file("missing") + "\": No such file or directory.");
  EXPECT_EQ(lines.back(), "Pack file failure. ORVA LM Terminated.");
}

}  // namespace
}  // namespace tlmd::testing
