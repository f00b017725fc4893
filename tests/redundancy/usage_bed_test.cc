// The usage history of a group across a failover: h1, h2 and h3 serve pack
// f, each recording into a usage database of its own; h3 has the highest
// address and is master. Four holders take tokens there, h3 is killed
// (kill -9), h2 takes the replicated books over whole (its ledger lists the
// grants it carries on as reclaims), and the holders give their tokens back
// at h2. `tlm report` over the three databases must count each holding
// once: one checkout per holder, the peak not doubled, and the token time
// the parts the two masters recorded.
//
// What neither server records: from h3's last commit before the kill (at
// most a second before it: the recorder commits once a second) until h2
// takes over, nobody is master, and those seconds are in no database. The
// test measures the kill and the take-over, and takes the loss before the
// kill, one span common to every holding, from h3's own figure, which must
// be within a second; every holder's time must then agree with that same
// span.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "support/netbed.h"
#include "support/proto.h"
#include "support/usage_db.h"

namespace tlmd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using net::Packet_t;

constexpr int kHosts = 3;
constexpr int kMaster = 3;     // the highest address
constexpr int kTakesOver = 2;  // the next highest
constexpr int kTokens = 20;
constexpr int kHolders = 4;     // holder k takes k + 1 tokens: 10 in all
constexpr int kStartTime = 4;   // the initialization period, in seconds
constexpr double kSlack = 0.3;  // seconds of timing per holding
// The most of the last second before the kill that h3 may not have
// committed.
constexpr double kUncommitted = 1.0;

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The figures of feature f in a report: its rows (one per hour) folded,
// counts and times added up, peaks taking the most.
struct Figures {
  int rows = 0, peak = 0, checkouts = 0, denials = 0, users = 0;
  double token_s = 0;
};
Figures figures_of(const json& report) {
  Figures f;
  for (const json& r : report["rows"]) {
    if (r["feature"] != "f") continue;
    ++f.rows;
    f.peak = std::max(f.peak, r["peak"].get<int>());
    f.users = std::max(f.users, r["users"].get<int>());
    f.checkouts += r["checkouts"].get<int>();
    f.denials += r["denials"].get<int>();
    f.token_s += r["token_seconds"].get<double>();
  }
  return f;
}

struct Holder {
  std::unique_ptr<tlm::Connection> conn;
  std::thread keeper;  // keep_alive() about every 2 s
  int tokens = 0;
  Clock::time_point granted, returned;
};

class UsageBedTest : public NetBedTest {
 protected:
  void TearDown() override {
    stop_keepers();
    std::vector<std::future<void>> closing;
    for (Holder& h : holders_)
      if (h.conn != nullptr)
        closing.push_back(std::async(std::launch::async, [&h] { h.conn->close(); }));
    for (auto& f : closing) f.get();
    if (!HasFailure()) return;
    for (int i = 1; i <= kHosts; ++i)
      std::cerr << "--- log of " << bed_host(i) << ":\n" << read_file(srv_[i].log);
  }

  std::string db(int i) const { return srv_[i].dir.file("usage.db"); }
  void start(int i) {
    write_file(srv_[i].dir.file("packs.txt"), "PACK f 1 1 " + std::to_string(kTokens) +
                                                  " servers=" + pack_servers({1, 2, 3}) + "\n");
    std::vector<std::string> ini = {"StartTime=" + std::to_string(kStartTime), "Verbosity=4",
                                    "PackFile=" + srv_[i].dir.file("packs.txt"),
                                    "UsageDB=" + db(i)};
    ASSERT_TRUE(start_bed_server(&srv_[i], i, ini)) << read_file(srv_[i].proc.stderr_path);
  }
  // The master first, so that it is master from the start; returns once the
  // shadows follow its books and it grants.
  void start_group() {
    ASSERT_NO_FATAL_FAILURE(start(kMaster));
    for (int i = 1; i < kMaster; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    for (int i = 1; i < kMaster; ++i)
      ASSERT_TRUE(wait_for_text(srv_[i].log, "Following the books of " + bed_addr(kMaster), 20s))
          << bed_host(i);
    ASSERT_TRUE(bed_wait_granting(kMaster, Clock::now() + std::chrono::seconds(kStartTime + 15)));
  }
  // Holder k: k + 1 tokens of f, the servers listed h1 first; call from the
  // client namespace.
  void take(int k) {
    Holder& h = holders_[k];
    tlm::Options o;
    for (int i = 1; i <= kHosts; ++i) o.servers.push_back(bed_addr(i));
    o.user = "holder" + std::to_string(k);
    o.host = "ws-" + o.user;
    o.keepalive_thread = false;
    h.conn = std::make_unique<tlm::Connection>(o);
    h.tokens = k + 1;
    tlm::CheckoutRequest want;
    want.feature = "f";
    want.tokens = h.tokens;
    ASSERT_EQ(h.conn->open("f"), tlm::kOk) << o.user;
    ASSERT_EQ(h.conn->checkout(want), tlm::kOk) << o.user;
    h.granted = Clock::now();
    h.keeper = std::thread([this, &h] {
      while (!stop_) {
        for (int tick = 0; tick < 20 && !stop_; ++tick) std::this_thread::sleep_for(100ms);
        if (!stop_) h.conn->keep_alive();
      }
    });
  }
  void stop_keepers() {
    stop_ = true;
    for (Holder& h : holders_)
      if (h.keeper.joinable()) h.keeper.join();
  }
  json report(const std::vector<int>& hosts, const std::string& what = "") {
    std::vector<std::string> args = {TLM_TOOL, "report"};
    if (!what.empty()) args.push_back(what);
    for (int i : hosts) args.insert(args.end(), {"--db", db(i)});
    args.insert(args.end(), {"--by", "hour", "--utc", "--json"});
    return json::parse(run_tool_utc(srv_[1].dir, args), nullptr, false);
  }
  // The events of host i's database, each as "kind user tokens", in order,
  // those of the ledger only.
  std::vector<std::string> movements(int i) {
    std::vector<std::string> out;
    std::istringstream lines(run_tool_utc(
        srv_[1].dir, {TLM_TOOL, "report", "events", "--db", db(i), "--json", "--kind", "grant",
                      "--kind", "reclaim", "--kind", "return", "--kind", "bury"}));
    for (std::string line; std::getline(lines, line);) {
      json e = json::parse(line, nullptr, false);
      out.push_back(e.value("kind", "?") + " " + e.value("user", "?") + " " +
                    std::to_string(e.value("tokens", -1)));
    }
    return out;
  }

  TestServer srv_[kHosts + 1];
  Holder holders_[kHolders];
  std::atomic<bool> stop_{false};
};

TEST_F(UsageBedTest, MergedReportCountsAHoldingCarriedOverOnce) {
  ASSERT_NO_FATAL_FAILURE(start_group());
  Clock::time_point killed, took;
  {
    InNetns client_host(bed_client_ns());
    ASSERT_TRUE(client_host.ok);
    for (int k = 0; k < kHolders; ++k) {
      ASSERT_NO_FATAL_FAILURE(take(k));
      std::this_thread::sleep_for(300ms);
    }
    // Every grant well committed before the kill.
    std::this_thread::sleep_for(2500ms);
    size_t h2_log = read_file(srv_[kTakesOver].log).size();
    ASSERT_EQ(kill(srv_[kMaster].proc.pid, SIGKILL), 0);
    killed = Clock::now();
    ASSERT_EQ(wait_exit(&srv_[kMaster].proc, 5s), 128 + SIGKILL);
    const std::string took_text = "Took over the books of " + bed_addr(kMaster);
    for (auto until = killed + 30s;; std::this_thread::sleep_for(20ms)) {
      std::string log = read_file(srv_[kTakesOver].log);
      if (log.find(took_text, h2_log) != std::string::npos) {
        took = Clock::now();
        EXPECT_NE(log.find(std::to_string(kHolders) + " grants, 0 left out", h2_log),
                  std::string::npos);
        break;
      }
      ASSERT_LT(Clock::now(), until) << "h2 took the books over";
    }
    // A keep-alive period, for every holder to have found h2; then they
    // give their tokens back there, one by one.
    std::this_thread::sleep_for(3s);
    stop_keepers();
    for (Holder& h : holders_) {
      ASSERT_EQ(h.conn->checkin("f"), tlm::kOk);
      h.returned = Clock::now();
      EXPECT_EQ(h.conn->server(), bed_addr(kTakesOver) + ":" + std::to_string(kBedPort));
      std::this_thread::sleep_for(300ms);
    }
  }
  for (int i = 1; i < kMaster; ++i) {
    ASSERT_EQ(kill(srv_[i].proc.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&srv_[i].proc, 5s), 15) << bed_host(i);
  }

  // What each server recorded: h3 the grants, h2 the same holdings carried
  // on and given back, h1 nothing.
  std::vector<std::string> at_master, at_successor;
  for (const char* kind : {"grant ", "reclaim ", "return "}) {
    for (int k = 0; k < kHolders; ++k) {
      std::string line =
          kind + ("holder" + std::to_string(k)) + " " + std::to_string(holders_[k].tokens);
      (kind[0] == 'g' ? at_master : at_successor).push_back(line);
    }
  }
  EXPECT_EQ(movements(kMaster), at_master);
  EXPECT_EQ(movements(kTakesOver), at_successor);
  EXPECT_EQ(movements(1), std::vector<std::string>{});

  // Each holding's two parts: at h3 until the kill, less what h3 had not
  // committed; at h2 from the take-over to its return.
  double before_kill = 0, after = 0;
  for (const Holder& h : holders_) {
    before_kill += h.tokens * secs(h.granted, killed);
    after += h.tokens * secs(took, h.returned);
  }
  constexpr int kInUse = kHolders * (kHolders + 1) / 2;
  Figures master = figures_of(report({kMaster}));
  Figures successor = figures_of(report({kTakesOver}));
  Figures merged = figures_of(report({1, 2, 3}));
  double lost = (before_kill - master.token_s) / kInUse;  // seconds not committed
  std::printf("kill to take-over %.3f s; h3 had not committed the last %.3f s\n",
              secs(killed, took), lost);
  EXPECT_GE(lost, -kSlack);
  EXPECT_LE(lost, kUncommitted + kSlack);

  struct Want {
    const char* what;
    const Figures& got;
    int checkouts;
    double token_s;  // < 0: h3's own, checked by the span above
  };
  const Want want[] = {
      {"h3 alone", master, kHolders, -1},
      {"h2 alone: its reclaims are no checkouts", successor, 0, after},
      {"merged", merged, kHolders, master.token_s + after},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.what);
    EXPECT_GE(w.got.rows, 1);
    EXPECT_EQ(w.got.checkouts, w.checkouts);
    EXPECT_EQ(w.got.peak, kInUse) << "the servers' peaks are not added";
    EXPECT_EQ(w.got.denials, 0);
    // Distinct users are per row: exact when the run fell in one hour.
    if (w.got.rows == 1) {
      EXPECT_EQ(w.got.users, kHolders);
    }
    if (w.token_s >= 0) {
      EXPECT_NEAR(w.got.token_s, w.token_s, kSlack * kHolders);
    }
  }

  // Per holder: one checkout, its own tokens as its peak, and its two parts
  // with the same uncommitted span as every other's.
  json users = report({1, 2, 3}, "users");
  std::map<std::string, json> rows;
  for (const json& r : users["rows"]) rows[r["user"].get<std::string>()] = r;
  ASSERT_EQ(rows.size(), static_cast<size_t>(kHolders)) << users.dump(1);
  for (int k = 0; k < kHolders; ++k) {
    const Holder& h = holders_[k];
    const json& r = rows["holder" + std::to_string(k)];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["host"], "ws-holder" + std::to_string(k));
    EXPECT_EQ(r["checkouts"], 1);
    EXPECT_EQ(r["peak"], h.tokens);
    EXPECT_NEAR(r["token_seconds"].get<double>(),
                h.tokens * (secs(h.granted, killed) - lost + secs(took, h.returned)),
                h.tokens * kSlack);
  }
}

}  // namespace
}  // namespace tlmd::testing
