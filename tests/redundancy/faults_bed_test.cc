// A server group under faults, with clients of the library: three servers
// on separate hosts of the bed serve one pack of 50 tokens, 40 holders hold
// one each, and the master is killed outright, then comes back. Through both
// changes of master every holder keeps its token, the group never has more
// than 50 in use at once, and a newcomer that keeps asking for 20 never gets
// them (only 10 are free once the holders are back).
//
// The servers run with the initialization period and burial interval that
// `cmake --install` lays down, and the clients with the library's default
// options, so the figures recorded (tokens lost, double grants, seconds until
// every holder is served again) are those of a site run with the shipped
// settings. scripts/faults.sh collects them from the test properties.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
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
using net::Packet_t;

constexpr int kHosts = 3;  // h3 has the highest address: the master
constexpr int kTokens = 50;
constexpr int kHolders = 40;
constexpr int kWanted = 20;  // the newcomer's request: more than the 10 left

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The log without the lines every request writes (the sampler's ten a
// second would bury the rest).
std::string without_noise(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool sampler = line.find("sampler@monitor") != std::string::npos;
    if (line.find("bury_zombies: Too soon") != std::string::npos ||
        line.find(": Packet from ") != std::string::npos ||
        (sampler &&
         (line.find(" RQ i.") != std::string::npos || line.find(" RP K.") != std::string::npos)))
      continue;
    out += line + "\n";
  }
  return out;
}

// What one of the newcomer's checkouts returned, and when.
struct Attempt {
  Clock::time_point at;
  int rc = 0;
};

class GroupFaultsTest : public NetBedTest {
 protected:
  void SetUp() override {
    NetBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_time_ = installed_setting("StartTime");
    zombie_ = installed_setting("Zombie");
    ASSERT_FALSE(start_time_.empty()) << "the installed settings name an initialization period";
    init_period_ = std::chrono::seconds(std::stol(start_time_));
    for (int i = 1; i <= kHosts; ++i) servers_.push_back(bed_addr(i));
  }
  void TearDown() override {
    stop_newcomer();
    sampler_.stop();
    close_holders();
    if (!HasFailure()) return;
    for (int i = 1; i <= kHosts; ++i) {
      std::cerr << "--- standard error of " << bed_host(i) << ":\n"
                << read_file(srv_[i].proc.stderr_path);
      for (const std::string& log : {first_log(i), srv_[i].log}) {
        std::string text = read_file(log);
        if (!text.empty())
          std::cerr << "--- " << log << " of " << bed_host(i) << ":\n" << without_noise(text);
      }
    }
    print_history();
  }

  // Starts host i's server with the installed settings that matter, granting
  // pack f of 50 tokens served by the three.
  void start(int i) {
    write_file(srv_[i].dir.file("packs.txt"), "PACK f 1 1 " + std::to_string(kTokens) +
                                                  " servers=" + pack_servers({1, 2, 3}) + "\n");
    // Verbosity 8 puts the election's steps into the log that a failure
    // prints; it changes nothing else.
    std::vector<std::string> ini = {"StartTime=" + start_time_, "Verbosity=8",
                                    "PackFile=" + srv_[i].dir.file("packs.txt")};
    if (!zombie_.empty()) ini.push_back("Zombie=" + zombie_);
    ASSERT_TRUE(start_bed_server(&srv_[i], i, ini)) << read_file(srv_[i].proc.stderr_path);
    live_[i] = true;
    sampler_.set_live(i, true);
  }
  std::string first_log(int i) { return srv_[i].dir.file("tlmd-first.log"); }
  // Kills host i's server outright.
  void kill_server(int i) {
    live_[i] = false;
    sampler_.set_live(i, false);
    ASSERT_EQ(kill(srv_[i].proc.pid, SIGKILL), 0);
    ASSERT_EQ(wait_exit(&srv_[i].proc, 5s), 128 + SIGKILL);
  }
  // Starts host i's server again on the same settings; its first log is kept
  // aside, so that the wait for the banner sees the new one.
  void restart(int i) {
    ASSERT_EQ(std::rename(srv_[i].log.c_str(), first_log(i).c_str()), 0);
    start(i);
  }
  // Every live server still runs, and no server has reported a sanitizer
  // fault.
  void expect_running() {
    for (int i = 1; i <= kHosts; ++i) {
      std::string err = read_file(srv_[i].proc.stderr_path);
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << bed_host(i) << ":\n" << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << bed_host(i) << ":\n" << err;
      if (!live_[i]) continue;
      EXPECT_EQ(wait_exit(&srv_[i].proc, 0ms), -1) << bed_host(i) << " ended";
    }
  }
  bool logged_after(int i, size_t from, const std::string& text, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      std::string log = read_file(srv_[i].log);
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // f's tokens in use at host i in the latest sample (-1 when it did not
  // answer).
  long in_use(int i) { return sampler_.last().in_use[i]; }
  // The most the group had in use beyond the pack's tokens, from 'from' on.
  long excess_since(Clock::time_point from) {
    return std::max(0L, sampler_.most_since(from) - kTokens);
  }

  // The newcomer: opens when it is not open, then asks for 20 tokens about
  // once a second (the library waits out an initialization period itself).
  // Tokens it gets it keeps, as an application would, and asks no more: a
  // grant made while the holders are away stays visible to the sampler, and
  // the holders coming back find their tokens gone.
  void newcomer_loop() {
    tlm::CheckoutRequest want;
    want.feature = "f";
    want.tokens = kWanted;
    for (int rc = tlm::kError; rc != tlm::kOk && !stop_newcomer_;) {
      {
        std::lock_guard<std::mutex> hold(newcomer_mu_);
        if (stop_newcomer_) break;
        rc = newcomer_->is_open() ? tlm::kOk : newcomer_->open();
      }
      if (rc == tlm::kOk) rc = newcomer_->checkout(want);
      {
        std::lock_guard<std::mutex> hold(attempts_mu_);
        attempts_.push_back(Attempt{Clock::now(), rc});
      }
      if (rc != tlm::kOk) std::this_thread::sleep_for(1s);
    }
  }
  void stop_newcomer() {
    {
      std::lock_guard<std::mutex> hold(newcomer_mu_);
      stop_newcomer_ = true;
    }
    // Cuts short a wait for an initialization period.
    if (newcomer_ != nullptr) newcomer_->close();
    if (newcomer_thread_.joinable()) newcomer_thread_.join();
  }
  int newcomer_grants() {
    std::lock_guard<std::mutex> hold(attempts_mu_);
    int n = 0;
    for (const Attempt& a : attempts_) n += a.rc == tlm::kOk;
    return n;
  }
  // Waits, until the deadline, for a checkout of the newcomer refused for
  // want of tokens at or after 'after'.
  bool newcomer_refused_after(Clock::time_point after, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(attempts_mu_);
        for (const Attempt& a : attempts_)
          if (a.at >= after && a.rc == tlm::kNoLicenses) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Closes every holder at once: each close may wait out a dead server.
  void close_holders() {
    std::vector<std::future<void>> closing;
    for (auto& h : holders_)
      closing.push_back(std::async(std::launch::async, [&h] { h->close(); }));
    for (auto& f : closing) f.get();
  }
  // Every holder's belief: one token of f, held at host i, where its next
  // keep-alive goes on with no error.
  void expect_holders_at(int i) {
    std::string where = bed_addr(i) + ":" + std::to_string(kBedPort);
    for (size_t k = 0; k < holders_.size(); ++k) {
      EXPECT_EQ(holders_[k]->keep_alive(), tlm::kOk) << "holder " << k;
      std::vector<tlm::Holding> held = holders_[k]->holdings();
      EXPECT_EQ(held.size(), 1u) << "holder " << k;
      if (held.size() == 1) {
        EXPECT_EQ(held[0].tokens, 1) << "holder " << k;
      }
      EXPECT_EQ(holders_[k]->server(), where) << "holder " << k;
    }
  }

  // A change of master that began at 'since': waits, until the deadline,
  // for every holder to be served at host m and for m to grant new tokens,
  // records and prints the figures under name, then checks that no token
  // was lost or granted twice and that the newcomer was refused at m.
  void expect_holders_follow(int m, Clock::time_point since, Clock::time_point deadline,
                             const std::string& name, const std::string& what) {
    const int lost_before = lost_;
    Clock::time_point served{}, granting{};
    bool back = sampler_.wait_for(m, kHolders, since, deadline, &served);
    bool ready = bed_wait_granting(m, deadline, &granting);
    // A checkout asked during m's initialization period waits it out, and is
    // answered after it.
    bool refused = ready && newcomer_refused_after(granting, deadline);
    // 40 in use with the newcomer's 20 among them is not every holder.
    if (newcomer_grants() > 0) back = false;
    int lost = lost_ - lost_before;
    long excess = excess_since(since);
    char secs[32] = "-";
    if (back) std::snprintf(secs, sizeof secs, "%.1f", seconds_between(since, served));
    RecordProperty(name + "_tokens_lost", lost);
    RecordProperty(name + "_double_grants", static_cast<int>(excess));
    RecordProperty(name + "_seconds_until_served", secs);
    std::printf(
        "%s: %d of %d tokens lost, %ld double grants, every holder served again after %s s\n",
        what.c_str(), lost, kHolders, excess, secs);
    std::fflush(stdout);

    EXPECT_TRUE(back) << "every holder is served at " << bed_host(m);
    EXPECT_TRUE(ready) << bed_host(m) << " grants new tokens";
    EXPECT_TRUE(refused) << "past " << bed_host(m)
                         << "'s initialization period the newcomer is refused";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(excess, 0) << "the group had more than " << kTokens << " in use";
    EXPECT_EQ(newcomer_grants(), 0);
    EXPECT_EQ(in_use(m), kHolders);
    expect_holders_at(m);
    expect_running();
  }

  // What the sampler saw (each change) and what the newcomer was answered.
  void print_history() {
    std::vector<BooksSample> samples = sampler_.samples();
    if (samples.empty()) return;
    std::cerr << "--- in use (seconds: h1 h2 h3 = total), at each change:\n" << sampler_.history();
    std::lock_guard<std::mutex> hold_attempts(attempts_mu_);
    std::cerr << "--- the newcomer's checkouts (seconds: status):\n";
    for (const Attempt& a : attempts_)
      std::fprintf(stderr, "%7.1f: %d\n", seconds_between(samples[0].at, a.at), a.rc);
  }

  TestServer srv_[kHosts + 1];
  std::atomic<bool> live_[kHosts + 1] = {};
  std::string start_time_, zombie_;
  std::chrono::seconds init_period_{0};
  std::vector<std::string> servers_;  // the bed addresses, as the clients list them

  std::vector<std::unique_ptr<tlm::Connection>> holders_;
  std::atomic<int> lost_{0};

  // Every 100 ms, f's tokens in use at each live server.
  BooksSampler sampler_{"f", kHosts, std::chrono::milliseconds(100)};

  std::unique_ptr<tlm::Connection> newcomer_;
  std::thread newcomer_thread_;
  std::mutex newcomer_mu_;  // its open against its close
  std::atomic<bool> stop_newcomer_{false};
  std::mutex attempts_mu_;
  std::vector<Attempt> attempts_;
};

// The master dies while 40 holders hold 40 of 50 tokens: every holder finds
// the new master (h2) and gets its token back there before h2 makes a new
// grant. Then the old master comes back: h2 steps down at once, and every
// holder moves to h3 with its token. A newcomer asks for 20 throughout.
TEST_F(GroupFaultsTest, HoldersKeepTheirTokensThroughFailoverAndRejoin) {
  for (int i = 1; i <= kHosts; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
  for (int i = 1; i <= kHosts; ++i) {
    for (int j = 1; j <= kHosts; ++j) {
      if (i == j) continue;
      ASSERT_TRUE(wait_for_text(srv_[i].log, "Peer UP: \"" + bed_host(j) + "\"", 15s))
          << i << " heard " << j;
    }
  }
  {
    // Sockets made and threads started here live in the client host.
    InNetns client_host(bed_client_ns());
    ASSERT_TRUE(client_host.ok);
    sampler_.start();
    Clock::time_point ready;
    ASSERT_TRUE(bed_wait_granting(3, Clock::now() + init_period_ + 30s, &ready));
    tlm::CheckoutRequest one;
    one.feature = "f";
    for (int k = 0; k < kHolders; ++k) {
      tlm::Options o;
      o.servers = servers_;
      o.user = "holder" + std::to_string(k);
      o.host = "ws" + std::to_string(k);
      o.on_lost = [this](const tlm::LostGrant&) { ++lost_; };
      holders_.push_back(std::make_unique<tlm::Connection>(o));
      ASSERT_EQ(holders_.back()->open("f"), tlm::kOk) << "holder " << k;
      ASSERT_EQ(holders_.back()->checkout(one), tlm::kOk) << "holder " << k;
    }
    tlm::Options fresh;
    fresh.servers = servers_;
    fresh.user = "newcomer";
    fresh.host = "ws-new";
    newcomer_ = std::make_unique<tlm::Connection>(fresh);
    newcomer_thread_ = std::thread([this] { newcomer_loop(); });
  }
  Clock::time_point when;
  ASSERT_TRUE(sampler_.wait_for(3, kHolders, Clock::now(), Clock::now() + 10s, &when));
  ASSERT_TRUE(newcomer_refused_after(Clock::now(), Clock::now() + 15s))
      << "the newcomer asks the master, where 10 are free";

  // The master is killed. The others notice its silence within 30 to 40 s,
  // h2 takes over, and then grants new tokens after its initialization
  // period.
  auto killed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(kill_server(3));
  expect_holders_follow(2, killed, killed + 45s + init_period_ + 30s, "failover",
                        "failover (master killed)");
  ASSERT_FALSE(HasFailure()) << "the rejoin starts from a clean failover";

  // The old master comes back on the same settings: h2 steps down when it
  // hears from h3, which is master as soon as it has heard from a peer.
  size_t h2_log = read_file(srv_[2].log).size();
  auto restarted = Clock::now();
  ASSERT_NO_FATAL_FAILURE(restart(3));
  EXPECT_TRUE(logged_after(2, h2_log, "Shadow Server of 3", 15s)) << "h2 steps down";
  expect_holders_follow(3, restarted, restarted + 15s + init_period_ + 30s, "rejoin",
                        "rejoin (old master back)");
  EXPECT_EQ(in_use(2), 0) << "h2 released every holder";
}

}  // namespace
}  // namespace tlmd::testing
