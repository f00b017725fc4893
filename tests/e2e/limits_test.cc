// The limits of one host, against a real server: clients on loopback
// addresses other than 127.0.0.1 (127.0.0.2 and up) count as other hosts,
// since only 127.0.0.1 stands for the server's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Counts = std::map<char, uint64_t>;

char status_of(const Packet_t& p) { return static_cast<char>(p.b[net::kOffCode]); }

class LimitsTest : public GrantServerTest {
 protected:
  // The server page of STATS, asked by a session of this host.
  Counts server_counts() {
    ProtoClient c;
    join(&c, "stats");
    Packet_t req = request(&c, net::kStats);
    put_arg_hex(&req, net::kStatsPageServer);
    Packet_t reply{};
    EXPECT_TRUE(transact(&c, req, &reply));
    Counts out;
    for (int i = 0; i < reply.b[net::kOffStatsCount]; ++i) {
      const unsigned char* e = reply.b + net::kOffStatsEntries + i * net::kLenStatsEntry;
      out[static_cast<char>(e[0])] = net::le_get64(e + 1);
    }
    return out;
  }
  // INITs of distinct processes from one client socket, each waited for;
  // the count of each reply letter (0 = no reply).
  std::map<char, int> inits(ProtoClient* c, int n) {
    std::map<char, int> seen;
    c->tries = 1;
    for (int i = 0; i < n; ++i) {
      c->pid = 10000 + i;
      ++seen[client_init(c)];
    }
    return seen;
  }
};

// One host takes no more sessions than its limit; another host, and this
// one, still register; the log says so once for the whole flood.
TEST_F(LimitsTest, SessionsPerHostHoldAndOthersStillRegister) {
  start("PACK f 1 1 4\n",
        {"Verbosity=3", "MaxSessionsPerHost=50", "HostRequestRate=0", "ReplyRate=0"});
  ProtoClient flood;
  ASSERT_TRUE(client_open(&flood, s.port, "127.0.0.2"));
  std::map<char, int> seen = inits(&flood, 200);
  EXPECT_EQ(seen['K'], 50);
  EXPECT_EQ(seen['O'], 150);

  ProtoClient other, local;
  join(&other, "other", "127.0.0.3");
  join(&local, "local");
  EXPECT_EQ(status_of(get(&other, "f", 0)), 'K');

  Counts counts = server_counts();
  EXPECT_EQ(counts[net::kStatLimitSessions], 150u);
  expect_log("Host 127.0.0.2 has 50 sessions");
  EXPECT_EQ(count_log("Host 127.0.0.2 has 50 sessions, its most (MaxSessionsPerHost)"), 1)
      << read_file(s.log);
  EXPECT_EQ(count_log("Host 127.0.0.2"), 1) << "one line for the episode, none per datagram";
}

// INITs and PUTDATAs of one host share its request rate: a burst passes,
// what follows at once is refused 'O' until the bucket fills again.
TEST_F(LimitsTest, InitsAndPutDataShareTheHostRequestRate) {
  start("PACK f 1 1 4\n",
        {"Verbosity=3", "HostRequestRate=5", "HostRequestBurst=20", "ReplyRate=0"});
  ProtoClient flood;
  ASSERT_TRUE(client_open(&flood, s.port, "127.0.0.2"));
  Clock::time_point t0 = Clock::now();
  std::map<char, int> seen = inits(&flood, 60);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The burst, and what the rate gave back while the flood ran.
  EXPECT_GE(seen['K'], 20);
  EXPECT_LE(seen['K'], 20 + static_cast<int>(5 * secs) + 1);
  EXPECT_EQ(seen['K'] + seen['O'], 60);

  // The last INIT registered nothing; a fresh one after a second does, and
  // its PUTDATAs come out of the same bucket.
  usleep(1100 * 1000);
  ProtoClient c;
  ASSERT_TRUE(client_open(&c, s.port, "127.0.0.2"));
  ASSERT_EQ(client_init(&c), 'K');
  std::map<char, int> puts;
  for (int i = 0; i < 20; ++i) {
    Packet_t req = request(&c, net::kPutData);
    std::string name(1, 'n');
    name += std::to_string(i);
    put_feature(&req, name);
    put_text(&req, net::kOffData, "x", 1);
    Packet_t reply{};
    ASSERT_TRUE(transact(&c, req, &reply));
    ++puts[status_of(reply)];
  }
  EXPECT_GE(puts['O'], 10) << "a second refills 5 of 20";
  EXPECT_GE(20 - puts['O'], 1) << "those within the rate reach the data store";
  EXPECT_EQ(server_counts()[net::kStatLimitRate], static_cast<uint64_t>(seen['O'] + puts['O']));
}

// A client may not keep its session, or its tokens, for ever.
TEST_F(LimitsTest, ZombieAndHoldAboveTheBoundAreRefused) {
  start("PACK f 1 1 4\n", {"Verbosity=3", "MaxHold=3600"});
  ProtoClient c;
  join(&c);
  struct Case {
    char code;
    long secs;
    char want;
  };
  const Case cases[] = {
      {net::kSetZombie, 0x7fffffff, 'O'},  // the default bound: a week
      {net::kSetZombie, 7L * 24 * 3600 + 1, 'O'},
      {net::kSetZombie, 7L * 24 * 3600, 'K'},
      {net::kSetZombie, 10, 'K'},
      {net::kSetHold, 3601, 'O'},  // MaxHold from the INI file
      {net::kSetHold, 3600, 'K'},
  };
  for (const Case& k : cases)
    EXPECT_EQ(simple_request(&c, k.code, nullptr, k.secs), k.want) << k.code << " " << k.secs;
  Packet_t reply{};
  ASSERT_EQ(simple_request(&c, net::kGetHold, &reply), 'K');
  EXPECT_EQ(net::le_get(reply.b + net::kOffValue32, 4), 3600u);
  EXPECT_EQ(server_counts()[net::kStatLimitTimers], 3u);
}

// Datagrams of no session from one address (true or forged: the server
// cannot tell) draw at most the burst and the rate of replies, whatever
// their length; a session of that address is still served.
TEST_F(LimitsTest, RepliesToAForgedVictimStayUnderTheRate) {
  start("PACK f 1 1 4\n", {"Verbosity=3"});
  ProtoClient victim;
  ASSERT_TRUE(client_open(&victim, s.port, "127.0.0.5"));
  ASSERT_EQ(client_init(&victim), 'K');  // a session of the victim's own: one reply spent

  struct Flood {
    std::string bytes;
  };
  const Flood floods[] = {{"G"}, {"GABCD"}};
  size_t sent = 0, answered_bytes = 0;
  Clock::time_point t0 = Clock::now();
  for (const Flood& f : floods) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(send_raw(&victim, f.bytes.data(), f.bytes.size()));
      sent += f.bytes.size();
    }
  }
  Packet_t reply{};
  int answers = 0;
  while (receive_any(&victim, &reply, 300)) {
    ++answers;
    answered_bytes += sizeof reply.b;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The burst (100, less the INIT's reply) and 20 a second since.
  EXPECT_LE(answers, 100 + static_cast<int>(20 * secs) + 1) << secs << " s";
  EXPECT_GE(answers, 90);
  std::printf("2000 short datagrams (%zu bytes) drew %d replies (%zu bytes) in %.2f s\n", sent,
              answers, answered_bytes, secs);

  // The victim's own session still gets its token: its requests are its
  // session's, not limited.
  EXPECT_EQ(status_of(get(&victim, "f", 0)), 'K');
  // What the server dropped unanswered; a slow server (a sanitizer build)
  // sees fewer of the datagrams, the socket's buffer having dropped some.
  EXPECT_GT(server_counts()[net::kStatLimitReplies], 0u);
  expect_log("Host 127.0.0.5 sends");
  EXPECT_EQ(count_log("Host 127.0.0.5 sends more than 20 datagrams a second that belong to no "
                      "session (ReplyRate)"),
            1)
      << read_file(s.log);
}

// The clean-up pass that buries a flood of silent sessions goes in slices:
// a holder's ALIVE is answered at once while it runs. (Burying 54,000 at
// once held an ALIVE for 85 ms.)
TEST_F(LimitsTest, BurialOfAFloodDoesNotHoldAHoldersAlive) {
  start("PACK f 1 1 4\n", {"Verbosity=3"});
  ProtoClient holder;
  join(&holder, "holder");
  ASSERT_EQ(status_of(get(&holder, "f", 0)), 'K');
  Clock::time_point started = Clock::now();

  // 60,000 sessions of this host (not limited), each silent after 1 s.
#ifdef TLMD_SANITIZE_BUILD
  constexpr int kFlood = 15000;  // a sanitizer build answers slower: the test's time is bounded
#else
  constexpr int kFlood = 60000;
#endif
  ProtoClient flood;
  ASSERT_TRUE(client_open(&flood, s.port));
  for (int i = 0; i < kFlood; ++i) {
    flood.pid = 100000 + i;
    ASSERT_EQ(client_init(&flood), 'K') << i;
    ASSERT_EQ(simple_request(&flood, net::kSetZombie, nullptr, 1), 'K') << i;
  }

  // The next pass begins a minute after the one at start-up. The holder
  // asks every millisecond until the flood is buried.
  std::this_thread::sleep_until(started + std::chrono::seconds(55));
  double longest_ms = 0;
  uint64_t buried = 0;
  Clock::time_point deadline = started + std::chrono::seconds(100);
  Clock::time_point next_count = Clock::now();
  while (buried < kFlood && Clock::now() < deadline) {
    Clock::time_point t0 = Clock::now();
    ASSERT_EQ(simple_request(&holder, net::kAlive), 'K');
    longest_ms =
        std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (Clock::now() >= next_count) {
      buried = server_counts()[net::kStatZombies];
      next_count = Clock::now() + std::chrono::milliseconds(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(buried, static_cast<uint64_t>(kFlood));
  // The log names the first 1,000 and sums up the rest.
  expect_log("BURY_ZOMBIES: " + std::to_string(kFlood - 1000) +
             " more sessions ended, not logged one by one");
  EXPECT_EQ(count_log(": Zombie."), 1000);
  std::printf("longest ALIVE while %d sessions were buried: %.2f ms\n", kFlood, longest_ms);
#ifdef TLMD_SANITIZE_BUILD
  EXPECT_LT(longest_ms, 50.0);
#else
  EXPECT_LT(longest_ms, 10.0);
#endif
}

}  // namespace
}  // namespace tlmd::testing
