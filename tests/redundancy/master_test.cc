// The election: the quorum rule, the status check over time, the masters of
// server lists, the server-list report, the INIT transfer and WHERERU. All
// peer addresses are on loopback, so the PINGs that entering them causes
// stay on this host.
#include "redundancy/master.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc/info.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/addr.h"
#include "net/packet.h"
#include "redundancy/peers.h"
#include "support/proto.h"
#include "support/state.h"
#include "tlmd/tlmd.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

using catalogue::Servers_t;
using redundancy::election;
using redundancy::Peer_t;

uint32_t lo(int d) { return 0x7F000000u | static_cast<uint32_t>(d); }

// Enters 127.0.0.d as a peer that has not pinged yet, without pinging it.
Peer_t* peer(int d, const char* name) {
  net::Addr_t a = net::addr_from(lo(d));
  Peer_t* p = redundancy::add_server(name, &a, htonl(lo(d)), 1);
  EXPECT_NE(p, nullptr);
  return p;
}

// Adds pack 1 of feature f, 3 tokens, served by the named servers; the pack.
catalogue::Pack* add_served_pack(std::vector<const char*> names) {
  catalogue::PackSpec spec;
  spec.feature = "f";
  spec.id = 1;
  spec.licenses = 3;
  spec.servers = names.data();
  spec.nservers = static_cast<int>(names.size());
  EXPECT_EQ(catalogue::add_pack(spec), 0);
  return catalogue::first_pack("f");
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Quorum, UpServersNeededForEachListSize) {
  // Servers in the list, and the fewest up that elect a master.
  const int needed[] = {0, 1, 1, 2, 3, 3, 4, 4};
  for (int total = 1; total <= 7; ++total) {
    for (int up = 0; up <= total; ++up)
      EXPECT_EQ(redundancy::quorum(up, total), up >= needed[total]) << up << " of " << total;
  }
  EXPECT_FALSE(redundancy::quorum(0, 0)) << "a list whose first entry is empty has no master";
}

class ElectionTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    server.my_addr = net::addr_from(lo(30));
    server.hostname = "self";
  }
};

// Five servers, quorum three: which is up, who is master, and when this
// server restarts its initialization period, step by step over two minutes,
// with PINGs every 10 seconds and a peer dead after 30.
TEST_F(ElectionTest, StatusCheckOverTime) {
  server.ping_interval = 10;
  server.peer_dead_time = 30;
  Peer_t* h = peer(40, "h");
  Peer_t* self = peer(30, "self");
  Peer_t* a = peer(20, "a");
  Peer_t* b = peer(5, "b");
  Peer_t* c = peer(3, "c");
  ASSERT_EQ(self->status, 'U');
  struct Step {
    time_t at;                     // seconds after kNow
    std::vector<Peer_t*> pinging;  // PINGs arriving at that moment
    int changes;                   // what the check returns
    const Peer_t* master;          // group master after it
    int resets;                    // "RESET WRMD_STARTED" lines so far
  };
  const std::vector<Step> steps = {
      {0, {a}, 1, nullptr, 0},      // self and a: 2 of 5
      {5, {b}, 0, nullptr, 0},      // too soon for another check
      {10, {}, 1, self, 1},         // b counts now: this server takes over
      {15, {c}, 0, self, 1},        //
      {20, {}, 1, self, 1},         // c up; still master, no new period
      {25, {h}, 0, self, 1},        //
      {30, {}, 1, h, 1},            // a higher server is up
      {41, {a, b, c}, 0, h, 1},     // a's silence was never checked
      {56, {a, b, c}, 1, self, 2},  // h silent for 31 s: dead
      {66, {}, 0, self, 2},         // 10 s since the last PINGs
      {87, {a}, 2, nullptr, 2},     // b and c silent for 31 s
      {97, {b}, 1, self, 3},        // back to three
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    time_t now = kNow + s.at;
    util::set_test_clock(now);
    for (Peer_t* p : s.pinging) p->last_ping = now;
    EXPECT_EQ(redundancy::check_servers(now), s.changes);
    if (s.master == nullptr)
      EXPECT_TRUE(net::addr_is_null(election.group_master));
    else
      EXPECT_TRUE(net::addr_equal(election.group_master, s.master->address));
    EXPECT_EQ(count_of(logged(), "RESET WRMD_STARTED"), s.resets);
  }
  EXPECT_EQ(server.start_time, kNow + 97) << "the last take-over restarted the period";
  EXPECT_EQ(election.role, redundancy::kRoleMaster);
  EXPECT_EQ(h->status, 'D');
  EXPECT_EQ(h->up_since, 0);
  std::string log = logged();
  EXPECT_NE(log.find("h lastping=" + std::to_string(kNow + 25) + " *** DEAD DOG ***"),
            std::string::npos);
  EXPECT_NE(log.find("a lastping=" + std::to_string(kNow + 87) + " (UP)"), std::string::npos);
  EXPECT_EQ(count_of(log, "Master Server of 5"), 4);
  EXPECT_EQ(count_of(log, "Shadow Server of 5"), 3);
}

// The check runs once a PING interval, however often it is called (the
// receive loop's timer calls it every interval, each request as well), and a
// peer is down at the first check after PeerDeadTime seconds of silence.
// Taking over then holds new grants back for an interval and a second.
TEST_F(ElectionTest, DeadTimeAndIntervalFollowTheSettings) {
  struct Case {
    long interval, dead_time;
    time_t seen_dead;  // seconds after the last PING
  };
  const Case cases[] = {
      {1, 3, 4},     // the defaults
      {10, 30, 40},  // the intervals of earlier releases
      {5, 12, 15},   // a dead time that is no multiple of the interval
      {2, 4, 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.interval) + "/" + std::to_string(k.dead_time));
    reset_state();
    server.my_addr = net::addr_from(lo(30));
    server.hostname = "self";
    server.ping_interval = k.interval;
    server.peer_dead_time = k.dead_time;
    Peer_t* higher = peer(40, "higher");
    peer(30, "self");
    peer(20, "lower")->last_ping = kNow + 1000;  // never silent here
    higher->last_ping = kNow;
    util::set_test_clock(kNow);
    ASSERT_EQ(redundancy::check_servers(kNow), 2);
    ASSERT_TRUE(net::addr_equal(election.group_master, higher->address));
    time_t seen = 0;
    int checks_with_change = 0;
    for (time_t t = kNow + 1; t <= kNow + k.dead_time + 2 * k.interval && seen == 0; ++t) {
      util::set_test_clock(t);
      for (int call = 0; call < 3; ++call) checks_with_change += redundancy::check_servers(t);
      if (higher->status == 'D') seen = t - kNow;
    }
    EXPECT_EQ(seen, k.seen_dead);
    EXPECT_EQ(checks_with_change, 1);
    EXPECT_TRUE(net::addr_equal(election.group_master, server.my_addr));
    EXPECT_EQ(redundancy::takeover_wait(kNow + seen), k.interval + 1);
  }
}

TEST_F(ElectionTest, LoneServerIsItsOwnMasterWithoutARestart) {
  redundancy::add_server("127.0.0.30", nullptr, 0, 0);
  server.start_time = kNow - 100;
  EXPECT_EQ(redundancy::check_servers(kNow), 0) << "its own letter never changes";
  EXPECT_TRUE(net::addr_equal(election.group_master, server.my_addr));
  EXPECT_EQ(election.role, redundancy::kRoleStart);
  EXPECT_EQ(server.start_time, kNow - 100);
  EXPECT_EQ(logged().find("RESET"), std::string::npos);
}

TEST_F(ElectionTest, ChangeUpdatesThePackMasters) {
  Peer_t* other = peer(40, "other");
  redundancy::add_server("127.0.0.30", nullptr, 0, 0);
  catalogue::Pack* pack = add_served_pack({"127.0.0.40", "127.0.0.30"});
  ASSERT_NE(pack, nullptr);
  other->last_ping = kNow;
  ASSERT_EQ(redundancy::check_servers(kNow), 1);
  EXPECT_TRUE(net::addr_equal(pack->master, other->address));
  ASSERT_EQ(redundancy::check_servers(kNow + 31), 1);
  EXPECT_TRUE(net::addr_equal(pack->master, server.my_addr)) << "1 of 2 is enough";
}

TEST_F(ElectionTest, FindMasterWalksUpToTheFirstEmptyEntry) {
  Peer_t* a = peer(20, "a");
  Peer_t* b = peer(10, "b");
  Peer_t* c = peer(50, "c");
  a->status = 'U';
  c->status = 'U';
  struct Case {
    std::vector<Peer_t*> list;  // nullptr = an entry that could not be entered
    int count;
    const Peer_t* master;  // nullptr = none; &self_marker = this server
    const char* line;
  };
  Peer_t self_marker{};
  const std::vector<Case> cases = {
      {{a, nullptr, c}, 3, a, "find_master: up=1/1 top=a."},
      {{a, b, c}, 3, c, "find_master: up=2/3 top=c."},
      {{b, a}, 2, a, "find_master: up=1/2 top=a."},
      {{b}, 2, nullptr, "find_master: up=0/1 top=(null)."},
      {{nullptr, a}, 2, nullptr, "find_master: up=0/0 top=(null)."},
      {{b}, 1, &self_marker, nullptr},  // one server: always this one
      {{}, 0, &self_marker, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    std::vector<Servers_t> list;
    for (Peer_t* p : k.list) list.push_back(Servers_t{p});
    list.push_back(Servers_t{nullptr});
    net::Addr_t m = redundancy::find_master(list.data(), k.count);
    if (k.master == nullptr)
      EXPECT_TRUE(net::addr_is_null(m));
    else if (k.master == &self_marker)
      EXPECT_TRUE(net::addr_equal(m, server.my_addr));
    else
      EXPECT_TRUE(net::addr_equal(m, k.master->address));
    if (k.line != nullptr) {
      EXPECT_NE(logged().find(k.line), std::string::npos) << k.line;
    }
  }
  EXPECT_TRUE(net::addr_equal(redundancy::find_master(nullptr, 3), server.my_addr));
  EXPECT_NE(logged().find("find_master: (1) b is D."), std::string::npos);
}

TEST_F(ElectionTest, ReportServersNamesEachServerAndItsRole) {
  const catalogue::Pack* pack = add_served_pack({"127.0.0.20", "", "127.0.0.40"});
  ASSERT_NE(pack, nullptr);
  redundancy::find_peer(net::addr_from(lo(40)))->status = 'U';

  redundancy::report_servers(0, net::Addr_t{}, pack, false);
  EXPECT_NE(logged().find("Not enough servers active (127.0.0.20/D 127.0.0.40/U)."),
            std::string::npos);
  redundancy::report_servers(0, net::addr_from(lo(40)), pack, false);
  EXPECT_NE(logged().find("Server not master (127.0.0.20/S 127.0.0.40/M)."), std::string::npos);
  redundancy::report_servers(0, net::addr_from(lo(40)), nullptr, false);
  EXPECT_NE(logged().find("Server not master ()."), std::string::npos);

  server.verbosity = 3;
  int before = count_of(logged(), "Server not master");
  redundancy::report_servers(0, net::addr_from(lo(40)), pack, false);
  EXPECT_EQ(count_of(logged(), "Server not master"), before) << "below 4 only when always";
  redundancy::report_servers(0, net::addr_from(lo(40)), pack, true);
  EXPECT_EQ(count_of(logged(), "Server not master"), before + 1);
}

// A list too long for the report's 1023 characters is cut, not overrun.
TEST_F(ElectionTest, ReportOfAVeryLongListIsCut) {
  catalogue::Pack pack{};
  std::vector<Servers_t> list;
  for (int i = 0; i < 20; ++i) {
    std::string name = std::string(60, static_cast<char>('a' + i)) + "." + std::to_string(100 + i);
    list.push_back(Servers_t{peer(100 + i, name.c_str())});
  }
  list.push_back(Servers_t{nullptr});
  pack.servers = list.data();
  pack.nservers = 20;
  pack.name = const_cast<char*>("f");
  redundancy::report_servers(0, net::Addr_t{}, &pack, false);
  EXPECT_NE(logged().find("Not enough servers active (" + std::string(60, 'a') + ".100/D " +
                          std::string(60, 'b') + ".101/D "),
            std::string::npos);
}

// The INIT transfer and WHERERU answer from this server's socket to the
// requester.
class MasterAnswerTest : public ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    server.hostname = "self";
    redundancy::add_server("127.0.0.1", nullptr, 0, 0);  // this server: kHere
    other_ = peer(40, "other");
    pack_ = add_served_pack({"127.0.0.40", "127.0.0.1"});
    ASSERT_NE(pack_, nullptr);
    catalogue::Pack* lone = add_test_pack("lone", 1, 2);
    ASSERT_NE(lone, nullptr);
    lone->master = server.my_addr;  // no server list: always this server
  }
  // Master of pack f as the last election left it: the other server
  // ('U' and higher), this one, or nobody.
  void master_is(char who) {
    other_->status = who == 'o' ? 'U' : 'D';
    pack_->master = who == 'o' ? other_->address : who == 's' ? server.my_addr : net::Addr_t{};
  }
  // An INIT or WHERERU for feature from this host, without a session.
  net::Request ask(char code, const char* feature, unsigned char seq) {
    net::Request r = request(0, code, seq);
    std::snprintf(r.feature, sizeof r.feature, "%s", feature);
    return r;
  }
  Peer_t* other_ = nullptr;
  catalogue::Pack* pack_ = nullptr;
};

TEST_F(MasterAnswerTest, InitIsSentToTheFeaturesMaster) {
  master_is('o');
  ASSERT_TRUE(redundancy::transfer_to_master(ask(net::kInit, "f", 7)));
  net::Packet_t r;
  ASSERT_TRUE(receive(&r));
  EXPECT_EQ(r.b[net::kOffCode], 'T');
  EXPECT_EQ(r.b[net::kOffSequence], 7);
  EXPECT_EQ(r.b[net::kOffMarker], 'I');
  EXPECT_EQ(net::le_get(r.b + net::kOffMessage, 4), lo(40));
  EXPECT_NE(logged().find("Transfer to MASTER 127.0.0.40."), std::string::npos);

  // Not sent away: no feature, an unknown one, this server master, or none.
  for (const char* f : {"", "nosuch", "lone"})
    EXPECT_FALSE(redundancy::transfer_to_master(ask(net::kInit, f, 8)));
  other_->status = 'D';
  EXPECT_FALSE(redundancy::transfer_to_master(ask(net::kInit, "f", 9))) << "1 of 2 up: this server";
  redundancy::find_peer(server.my_addr)->status = 'D';
  EXPECT_FALSE(redundancy::transfer_to_master(ask(net::kInit, "f", 9))) << "no master";
  EXPECT_FALSE(receive(&r));
}

TEST_F(MasterAnswerTest, WhereruReplyFields) {
  struct Case {
    const char* feature;
    char who;     // master of f, and of the group: 'o'ther, 's'elf, '-' none
    char avail;   // byte 3
    char master;  // byte 5
    long count;   // hex(32) at 190
  };
  const Case cases[] = {
      {"", 's', 'L', 0, 0},       {"", 'o', 'L', 'm', 0},   {"", '-', 'L', 'M', 0},
      {"nosuch", 'o', 'N', 0, 0}, {"f", 's', 'L', 0, 3},    {"f", 'o', 'F', 'm', 0},
      {"f", '-', 'L', 'M', 3},    {"lone", 'o', 'L', 0, 2},
  };
  unsigned char seq = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.feature) + " " + k.who);
    master_is(k.who);
    election.group_master = pack_->master;
    net::Request req = ask(net::kWhereRU, k.feature, ++seq);
    req.version = 'F';
    req.remaining = 42;
    alloc::whereru_request(req);
    net::Packet_t r;
    ASSERT_TRUE(receive(&r));
    EXPECT_EQ(r.b[net::kOffCode], 'H');
    EXPECT_EQ(r.b[net::kOffSequence], seq);
    EXPECT_EQ(r.b[net::kOffMarker], 'w');
    EXPECT_EQ(r.b[net::kOffStatus2], k.avail);
    EXPECT_EQ(r.b[net::kOffMasterFlag], k.master);
    EXPECT_EQ(reply_text(r, net::kOffHost, net::kLenHost), "self");
    EXPECT_EQ(reply_hex(r, net::kOffRemaining, net::kLenRemaining), 42);
    EXPECT_EQ(reply_hex(r, net::kOffArg, net::kLenArg), k.count);
    EXPECT_EQ(net::le_get(r.b + 414, 2), 2u) << "this server and the other";
  }
  EXPECT_NE(logged().find("SEND [F] #5 RP w SAR L 3 TL 42."), std::string::npos);
  // Sent without being remembered as anyone's last reply.
  EXPECT_EQ(to_.memory, nullptr);
}

// With every token of f taken or kept from the requester, WHERERU says 'F'.
TEST_F(MasterAnswerTest, WhereruWithNothingFreeSaysF) {
  master_is('s');
  testing::FixtureWrite::set(pack_->inuse_free, 3);
  alloc::whereru_request(ask(net::kWhereRU, "f", 1));
  net::Packet_t r;
  ASSERT_TRUE(receive(&r));
  EXPECT_EQ(r.b[net::kOffStatus2], 'F');
  EXPECT_EQ(r.b[net::kOffMasterFlag], 0);
  EXPECT_EQ(reply_hex(r, net::kOffArg, net::kLenArg), 0);
  testing::FixtureWrite::set(pack_->inuse_free, 0);
}

}  // namespace
}  // namespace tlmd::testing
