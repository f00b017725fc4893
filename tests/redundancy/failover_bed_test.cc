// A group of three on the bed loses its master to kill -9 while five
// library clients hold tokens and a newcomer starts asking right after the
// kill. The servers run with the default PING interval and dead time; the
// clients with the library's default tries and time-out, and a short
// keep-alive. The survivors see the master dead within about PeerDeadTime +
// PingInterval, the holders follow the new master with no error and no lost
// grant, and the newcomer's first open and checkout succeed: the library
// looks for the master within its retry window.
//
// The initialization period is 2 s unless TLMD_FAILOVER_START_TIME names
// another (30 is what the installed settings use); the seconds from the kill
// to the newcomer's grant include the new master's period, and are recorded
// as test properties with the seconds until the survivors saw the master
// dead.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "support/netbed.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 3;  // h3 has the highest address: the master
constexpr int kHolders = 5;
constexpr int kTokens = 10;
// The servers' defaults.
constexpr double kPingInterval = 1, kPeerDeadTime = 3;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int start_time() {
  const char* env = std::getenv("TLMD_FAILOVER_START_TIME");
  return env != nullptr && *env != '\0' ? std::atoi(env) : 2;
}

class FailoverTest : public NetBedTest {
 protected:
  void TearDown() override {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    for (auto& h : holders_) h->close();
    if (newcomer_ != nullptr) newcomer_->close();
    if (!HasFailure()) return;
    for (int i = 1; i <= kHosts; ++i)
      std::cerr << "--- log of " << bed_host(i) << ":\n" << read_file(srv_[i].log);
  }

  void start(int i) {
    write_file(srv_[i].dir.file("packs.txt"), "PACK f 1 1 " + std::to_string(kTokens) +
                                                  " servers=" + pack_servers({1, 2, 3}) + "\n");
    std::vector<std::string> ini = {"StartTime=" + std::to_string(start_time()), "Verbosity=4",
                                    "PackFile=" + srv_[i].dir.file("packs.txt")};
    ASSERT_TRUE(start_bed_server(&srv_[i], i, ini)) << read_file(srv_[i].proc.stderr_path);
  }

  // The first time text appears in host i's log past from, or nothing by
  // the deadline.
  bool logged_after(int i, size_t from, const std::string& text, Clock::time_point deadline,
                    Clock::time_point* when) {
    for (;;) {
      std::string log = read_file(srv_[i].log);
      if (log.size() > from && log.find(text, from) != std::string::npos) {
        *when = Clock::now();
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // f's tokens in use at host i (FEATUREINFO from a session of its own), -1
  // when it did not answer.
  long in_use(int i) {
    ProtoClient c;
    c.user = "sampler";
    c.handle = 0xf001;
    if (!bed_client_open(&c, i) || client_init(&c) != net::kStOk) return -1;
    net::Packet_t req = request(&c, net::kFeatureInfo);
    put_feature(&req, "f");
    net::Packet_t r{};
    if (!transact(&c, req, &r) || r.b[net::kOffCode] != net::kStOk) return -1;
    return reply_hex(r, net::kOffInUseResv, net::kLenCount) +
           reply_hex(r, net::kOffInUseFree, net::kLenCount);
  }

  tlm::Options options(const std::string& user) {
    tlm::Options o;
    // The master first: the worst order for a client that starts after the
    // kill.
    for (int i = kHosts; i >= 1; --i) o.servers.push_back(bed_addr(i));
    o.user = user;
    o.host = "ws-" + user;
    o.keepalive_thread = false;  // the test's threads call keep_alive, and see its status
    o.on_lost = [this](const tlm::LostGrant&) { ++lost_; };
    return o;
  }

  TestServer srv_[kHosts + 1];
  std::vector<std::unique_ptr<tlm::Connection>> holders_;
  std::unique_ptr<tlm::Connection> newcomer_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lost_{0};
  std::mutex mu_;
  std::vector<std::string> errors_;  // "who: status" of every call that failed
};

TEST_F(FailoverTest, MasterKilledHoldersFollowAndNewcomerIsServedWithoutError) {
  for (int i = 1; i <= kHosts; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
  for (int i = 1; i <= kHosts; ++i) {
    for (int j = 1; j <= kHosts; ++j) {
      if (i == j) continue;
      ASSERT_TRUE(wait_for_text(srv_[i].log, "Peer UP: \"" + bed_host(j) + "\"", 15s));
    }
  }
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  std::this_thread::sleep_for(std::chrono::seconds(start_time() + 1));
  tlm::CheckoutRequest one;
  one.feature = "f";
  for (int k = 0; k < kHolders; ++k) {
    holders_.push_back(std::make_unique<tlm::Connection>(options("holder" + std::to_string(k))));
    ASSERT_EQ(holders_.back()->open("f"), tlm::kOk) << k;
    ASSERT_EQ(holders_.back()->checkout(one), tlm::kOk) << k;
  }
  ASSERT_EQ(in_use(3), kHolders);
  // Each holder's keep-alive, about every 2 s, as the thread would.
  for (int k = 0; k < kHolders; ++k)
    threads_.emplace_back([this, k] {
      while (!stop_) {
        for (int tick = 0; tick < 20 && !stop_; ++tick) std::this_thread::sleep_for(100ms);
        if (stop_) break;
        int rc = holders_[k]->keep_alive();
        if (rc != tlm::kOk) {
          std::lock_guard<std::mutex> hold(mu_);
          errors_.push_back("holder" + std::to_string(k) + ": " + std::to_string(rc));
        }
      }
    });

  size_t h2_log = read_file(srv_[2].log).size();
  size_t h1_log = read_file(srv_[1].log).size();
  ASSERT_EQ(kill(srv_[3].proc.pid, SIGKILL), 0);
  Clock::time_point killed = Clock::now();
  ASSERT_EQ(wait_exit(&srv_[3].proc, 5s), 128 + SIGKILL);

  // The newcomer starts at once, and its first open and checkout succeed.
  std::atomic<bool> served{false};
  std::atomic<double> served_after{-1};
  newcomer_ = std::make_unique<tlm::Connection>(options("newcomer"));
  threads_.emplace_back([&] {
    int rc = newcomer_->open("f");
    if (rc == tlm::kOk) rc = newcomer_->checkout(one);
    served_after = seconds_between(killed, Clock::now());
    if (rc != tlm::kOk) {
      std::lock_guard<std::mutex> hold(mu_);
      errors_.push_back("newcomer: " + std::to_string(rc));
    }
    served = true;
  });

  // No request is needed for the survivors to see the master gone.
  Clock::time_point h2_saw{}, h1_saw{};
  ASSERT_TRUE(logged_after(2, h2_log, "Master Server of 3", killed + 20s, &h2_saw));
  ASSERT_TRUE(logged_after(1, h1_log, "Shadow Server of 3", killed + 20s, &h1_saw));
  double seen_dead = seconds_between(killed, std::max(h2_saw, h1_saw));
  auto deadline = Clock::now() + std::chrono::seconds(start_time() + 30);
  while (!served && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(served);
  // Every holder has been to the new master by now, or is on its way: give
  // each one more keep-alive period.
  std::this_thread::sleep_for(3s);
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();

  char seen_text[32], served_text[32];
  std::snprintf(seen_text, sizeof seen_text, "%.1f", seen_dead);
  std::snprintf(served_text, sizeof served_text, "%.1f", served_after.load());
  RecordProperty("seconds_until_master_seen_dead", seen_text);
  RecordProperty("seconds_until_newcomer_served", served_text);
  RecordProperty("start_time", start_time());
  std::printf("master seen dead after %s s; newcomer served after %s s (StartTime=%d)\n", seen_text,
              served_text, start_time());
  std::fflush(stdout);

  // PINGs stop at the kill; the last one may have come up to an interval
  // before it, and the check runs once an interval, on whole seconds.
  EXPECT_LE(seen_dead, kPeerDeadTime + kPingInterval + 1.5);
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const std::string& e : errors_) ADD_FAILURE() << "failed: " << e;
  }
  EXPECT_EQ(lost_, 0);
  std::string where = bed_addr(2) + ":" + std::to_string(kBedPort);
  for (int k = 0; k < kHolders; ++k) {
    std::vector<tlm::Holding> held = holders_[k]->holdings();
    EXPECT_EQ(held.size(), 1u) << k;
    EXPECT_EQ(holders_[k]->server(), where) << k;
  }
  EXPECT_EQ(newcomer_->server(), where);
  EXPECT_EQ(in_use(2), kHolders + 1);
  EXPECT_EQ(in_use(1), 0);
}

}  // namespace
}  // namespace tlmd::testing
