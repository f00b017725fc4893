// A higher server rejoining a group whose master holds a pack's every token:
// it takes the master's books before it grants anything, the master hands
// it the role once its copy is complete, and the tokens its holders held
// are off the old master's books as they enter the new one's. A sampler
// reads every server's books through the whole change; the group never
// lists more tokens than the pack has.
//
// Host i is at 10.213.0.(10+i): of any set of hosts, the highest-numbered one
// has the highest address and is the master when a quorum is up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/netbed.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::Packet_t;

constexpr int kHosts = 3;
constexpr int kTokens = 10;  // the pack's count, every one held
constexpr int kInitPeriod = 3;

char status(const Packet_t& p) { return static_cast<char>(p.b[net::kOffCode]); }

class RejoinTest : public NetBedTest {
 protected:
  void TearDown() override {
    sampler_.stop();
    if (!HasFailure()) return;
    for (int i = 1; i <= kHosts; ++i) {
      if (live_[i]) std::cerr << "--- log of " << bed_host(i) << ":\n" << read_file(srv_[i].log);
    }
    std::cerr << "--- in use (seconds: h1 h2 h3 = total), at each change:\n" << sampler_.history();
  }

  void start(int i) {
    write_file(srv_[i].dir.file("packs.txt"), "PACK f 1 1 " + std::to_string(kTokens) +
                                                  " servers=" + pack_servers({1, 2, 3}) + "\n");
    std::vector<std::string> ini = {"StartTime=" + std::to_string(kInitPeriod), "Verbosity=8",
                                    "PackFile=" + srv_[i].dir.file("packs.txt")};
    ASSERT_TRUE(start_bed_server(&srv_[i], i, ini)) << read_file(srv_[i].proc.stderr_path);
    live_[i] = true;
    sampler_.set_live(i, true);
  }

  // A request of code naming feature f, with the reconnect marker when
  // restore is set; false when no answer came.
  bool ask(ProtoClient* c, char code, Packet_t* reply, bool restore = false) {
    Packet_t req = request(c, code);
    put_feature(&req, "f");
    if (restore) req.b[net::kOffMarker] = static_cast<unsigned char>(net::kMarkerRestore);
    return transact(c, req, reply);
  }

  TestServer srv_[kHosts + 1];
  std::atomic<bool> live_[kHosts + 1] = {};
  // Every 20 ms, f's tokens in use at each running server.
  BooksSampler sampler_{"f", kHosts, std::chrono::milliseconds(20)};
};

// h1 and h2 are up (2 of 3: h2 is master) and 10 clients hold the pack's 10
// tokens at h2. h3 comes back, takes h2's books, and h2 hands it the role.
// Each client asks h2 where the master is, and the moment h2 names another
// server it goes on with its session at h3: its ALIVE is answered there,
// with its token in h3's books. The group lists 10 at most throughout, and
// ends with the 10 at h3 and none at h2, whose sessions are told at their
// next ALIVE that their tokens are at the master.
TEST_F(RejoinTest, RejoiningServerTakesTheBooksAndTheRoleWithoutARegrant) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_NO_FATAL_FAILURE(start(2));
  ASSERT_TRUE(wait_for_text(srv_[1].log, "Peer UP: \"" + bed_host(2) + "\"", 15s));
  ASSERT_TRUE(wait_for_text(srv_[2].log, "Peer UP: \"" + bed_host(1) + "\"", 15s));

  std::vector<std::unique_ptr<ProtoClient>> at_h2, at_h3;
  for (int k = 0; k < kTokens; ++k) {
    at_h2.push_back(std::make_unique<ProtoClient>());
    at_h3.push_back(std::make_unique<ProtoClient>());
    ProtoClient& c = *at_h2.back();
    c.handle = static_cast<uint16_t>(k + 1);
    c.user = "holder" + std::to_string(k);
    ASSERT_TRUE(bed_client_open(&c, 2));
    ASSERT_EQ(client_init(&c), net::kStOk) << k;
    Packet_t r{};
    auto deadline = Clock::now() + std::chrono::seconds(kInitPeriod + 16);
    while (ask(&c, net::kGetLicense, &r) && status(r) == net::kStWait && Clock::now() < deadline)
      std::this_thread::sleep_for(250ms);
    ASSERT_EQ(status(r), net::kStOk) << "holder " << k << " at h2";
  }
  sampler_.start();
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(sampler_.last().in_use[2], kTokens);

  ASSERT_NO_FATAL_FAILURE(start(3));
  // Each holder follows the master as soon as h2 names another one.
  std::vector<bool> moved(kTokens, false);
  int left = kTokens;
  auto deadline = Clock::now() + 30s;
  while (left > 0 && Clock::now() < deadline) {
    for (int k = 0; k < kTokens; ++k) {
      if (moved[k]) continue;
      Packet_t w{};
      if (!ask(at_h2[k].get(), net::kWhereRU, &w) || w.b[net::kOffMasterFlag] != 'm') continue;
      ProtoClient& c = *at_h3[k];
      if (c.sock < 0) {
        ASSERT_TRUE(bed_client_open(&c, 3));
        c.handle = at_h2[k]->handle;
        c.user = at_h2[k]->user;
        c.pid = at_h2[k]->pid;
        c.cid = at_h2[k]->cid;
        c.seq = at_h2[k]->seq;
      }
      Packet_t r{};
      if (ask(&c, net::kAlive, &r) && status(r) == net::kStOk) {
        moved[k] = true;
        --left;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(left, 0) << "every holder went on with its session at h3";
  EXPECT_NE(read_file(srv_[3].log).find("Took over the books of " + bed_addr(2)), std::string::npos)
      << "h3 carried h2's books on";
  std::this_thread::sleep_for(200ms);
  sampler_.stop();

  EXPECT_LE(sampler_.most_since({}), kTokens) << "the group listed more tokens than the pack has";
  BooksSample end = sampler_.last();
  EXPECT_EQ(end.in_use[3], kTokens);
  EXPECT_EQ(end.in_use[2], 0) << "h2 gave up what it no longer grants";
  // The sessions left at h2 hold nothing there, and are told where their
  // tokens went.
  Packet_t alive{};
  ASSERT_TRUE(ask(at_h2[0].get(), net::kAlive, &alive));
  EXPECT_EQ(status(alive), net::kStNotMaster);
  EXPECT_EQ(reply_text(alive, net::kOffFeature, net::kLenFeature), "f");
  Packet_t again{};
  ASSERT_TRUE(ask(at_h2[0].get(), net::kAlive, &again));
  EXPECT_EQ(status(again), net::kStWalkingDead) << "the session ended with that answer";
}

}  // namespace
}  // namespace tlmd::testing
