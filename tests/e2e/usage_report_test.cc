// The usage history from end to end: a real server answers a scripted run
// of requests whose holdings, waits and refusals the test times itself, and
// `tlm report` over the database it wrote gives back exactly those figures.
//
// The run takes a little over a minute: a hold that runs out and a silent
// client are only ended by the server's clean-up pass, which comes once a
// minute from start-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"
#include "support/usage_db.h"

namespace tlmd::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The seconds from a to b.
double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A feature's rows of the hourly report folded into one: counts and times
// add up, peaks and the tokens owned take the most (a run that crosses the
// hour has two rows).
json fold_rows(const json& report, const std::string& feature, int* nrows) {
  json sum = {{"owned", 0},
              {"peak", 0},
              {"peak_demand", 0},
              {"token_seconds", 0.0},
              {"capacity_seconds", 0.0},
              {"checkouts", 0},
              {"denials", 0},
              {"queued", 0},
              {"users", 0},
              {"waits", 0},
              {"longest_wait", 0.0},
              {"denials_by_reason", json::object()}};
  *nrows = 0;
  for (const json& r : report["rows"]) {
    if (r["feature"] != feature) continue;
    ++*nrows;
    for (const char* most : {"owned", "peak", "peak_demand", "users"})
      sum[most] = std::max(sum[most].get<int>(), r[most].get<int>());
    sum["utilisation"] = r["utilisation"];
    for (const char* add : {"token_seconds", "capacity_seconds"})
      sum[add] = sum[add].get<double>() + r[add].get<double>();
    for (const char* add : {"checkouts", "denials", "queued"})
      sum[add] = sum[add].get<int>() + r[add].get<int>();
    for (const auto& [reason, n] : r["denials_by_reason"].items())
      sum["denials_by_reason"][reason] = sum["denials_by_reason"].value(reason, 0) + n.get<int>();
    if (r["waits"]["count"] != 0) {
      sum["waits"] = sum["waits"].get<int>() + r["waits"]["count"].get<int>();
      sum["longest_wait"] =
          std::max(sum["longest_wait"].get<double>(), r["waits"]["longest_seconds"].get<double>());
    }
  }
  return sum;
}

class UsageReportTest : public GrantServerTest {
 protected:
  // A request with a hex argument (SETHOLD, SETZOMBIE, BURY); its letter.
  char ask(ProtoClient* c, char code, long arg) { return simple_request(c, code, nullptr, arg); }
  // GETLICENSE of one token; the letter, and in *at when the reply came.
  char take(ProtoClient* c, const std::string& feature, uint32_t flags = 0,
            Clock::time_point* at = nullptr) {
    char got = status(get(c, feature, flags));
    if (at != nullptr) *at = Clock::now();
    return got;
  }
  Clock::time_point give(ProtoClient* c, const std::string& feature) {
    EXPECT_EQ(give_back(c, feature), 'K') << c->user << " gives back " << feature;
    return Clock::now();
  }
  // Waits for text in the log, looking every 20 ms; the time it was seen.
  Clock::time_point seen_in_log(const std::string& text, milliseconds timeout) {
    for (auto until = Clock::now() + timeout; Clock::now() < until;) {
      if (read_file(s.log).find(text) != std::string::npos) return Clock::now();
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "no \"" << text << "\" in the log";
    return Clock::now();
  }
};

// Four features, each showing other figures:
//   f (2 tokens): ann and bob hold one each, carl is refused and queues,
//     ann's token is set aside for him and he takes it, bob says goodbye,
//     dan's holding is removed by BURY, eve is excluded and ann was refused
//     in the initialization period;
//   s (1 token): two sessions of sam share one slot;
//   r (2 tokens, 1 reserved for ann): rita holds one, carl is refused the
//     reserved one;
//   h (2 tokens): hal's hold runs out and zed falls silent; the clean-up
//     pass ends both.
// The feature report, the user report and the events must say exactly what
// happened; each holding's seconds are the test's own measure of it, within
// 0.3 s.
TEST_F(UsageReportTest, ReportGivesBackTheRunsFigures) {
  constexpr double kSlack = 0.3;  // seconds per holding or wait
  write_file(s.dir.file("resv.txt"), "r:team:ann:1\nf:out:eve:E\n");
  Clock::time_point started = Clock::now();
  start("PACK f 1 1 2\nPACK s 1 1 1\nPACK r 1 1 2\nPACK h 1 1 2\n",
        {"StartTime=2", "UsageDB=" + s.dir.file("usage.db"),
         "ResourceFile=" + s.dir.file("resv.txt")});
  Clock::time_point up_from = Clock::now();
  ProtoClient ann, bob, carl, dan, eve, sam1, sam2, rita, hal, zed;
  for (auto [c, user] : {std::pair{&ann, "ann"},
                         {&bob, "bob"},
                         {&carl, "carl"},
                         {&dan, "dan"},
                         {&eve, "eve"},
                         {&sam1, "sam"},
                         {&sam2, "sam"},
                         {&rita, "rita"},
                         {&hal, "hal"},
                         {&zed, "zed"}})
    ASSERT_NO_FATAL_FAILURE(join(c, user));

  Packet_t early = get(&ann, "f", 0);
  ASSERT_EQ(status(early), net::kStWait) << "the initialization period refuses";
  long remaining = reply_hex(early, net::kOffRemaining, net::kLenRemaining);
  std::this_thread::sleep_for(milliseconds(1000 * remaining + 300));

  // The two that the clean-up pass ends, for as long as it takes to come.
  Clock::time_point hal0, zed0;
  ASSERT_EQ(ask(&hal, net::kSetHold, 1), 'K');
  ASSERT_EQ(ask(&hal, net::kSetZombie, 1), 'K');
  ASSERT_EQ(ask(&zed, net::kSetZombie, 1), 'K');
  ASSERT_EQ(take(&hal, "h", 0, &hal0), 'K');
  ASSERT_EQ(take(&zed, "h", 0, &zed0), 'K');

  EXPECT_EQ(take(&eve, "f"), 'N') << "excluded";
  Clock::time_point ann0, bob0, queued, carl0;
  ASSERT_EQ(take(&ann, "f", 0, &ann0), 'K');
  ASSERT_EQ(take(&bob, "f", 0, &bob0), 'K');
  EXPECT_EQ(take(&carl, "f"), 'N') << "none free";
  ASSERT_EQ(take(&carl, "f", kQueue, &queued), 'q');
  std::this_thread::sleep_for(milliseconds(1000));
  Clock::time_point ann1 = give(&ann, "f");
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(take(&carl, "f", 0, &carl0), 'K') << "the token set aside for carl";
  std::this_thread::sleep_for(milliseconds(700));
  ASSERT_EQ(simple_request(&bob, net::kBye), 'K');
  Clock::time_point bob1 = Clock::now();
  Clock::time_point dan0;
  ASSERT_EQ(take(&dan, "f", 0, &dan0), 'K');
  std::this_thread::sleep_for(milliseconds(800));
  ASSERT_EQ(ask(&ann, net::kBury, dan.cid), 'K');
  Clock::time_point dan1 = Clock::now();

  Clock::time_point sam0;
  ASSERT_EQ(take(&sam1, "s", kShared, &sam0), 'K');
  std::this_thread::sleep_for(milliseconds(400));
  ASSERT_EQ(take(&sam2, "s", kShared), 'K') << "joins the slot";
  std::this_thread::sleep_for(milliseconds(400));
  give(&sam1, "s");
  std::this_thread::sleep_for(milliseconds(400));
  Clock::time_point sam_end = give(&sam2, "s");

  Clock::time_point rita0;
  ASSERT_EQ(take(&rita, "r", 0, &rita0), 'K');
  EXPECT_NE(take(&carl, "r"), 'K') << "the free token is ann's";
  std::this_thread::sleep_for(milliseconds(600));
  Clock::time_point rita1 = give(&rita, "r");
  std::this_thread::sleep_for(milliseconds(300));
  Clock::time_point carl1 = give(&carl, "f");

  // The pass comes a minute after start-up.
  auto pass_due =
      milliseconds(90000) - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  Clock::time_point zed1 =
      seen_in_log(zed.user + "@testhost,:0 [" + std::to_string(zed.cid) + "]: Zombie.", pass_due);
  Clock::time_point hal1 = seen_in_log("Hold Period expired (Zombied)", milliseconds(2000));
  ASSERT_EQ(kill(s.proc.pid, SIGTERM), 0);
  ASSERT_EQ(wait_exit(&s.proc, milliseconds(5000)), 15);
  double up = secs(up_from, Clock::now());

  const std::string db = s.dir.file("usage.db");
  json features = json::parse(
      run_tool_utc(s.dir, {TLM_TOOL, "report", "--db", db, "--by", "hour", "--utc", "--json"}),
      nullptr, false);
  json users =
      json::parse(run_tool_utc(s.dir, {TLM_TOOL, "report", "users", "--db", db, "--utc", "--json"}),
                  nullptr, false);
  std::string events =
      run_tool_utc(s.dir, {TLM_TOOL, "report", "events", "--db", db, "--utc", "--json"});
  ASSERT_TRUE(features.is_object() && users.is_object());

  struct FeatureWant {
    std::string feature;
    int owned, peak, peak_demand, checkouts, queued, waits, users;
    double token_s, capacity_s, longest_wait;
    json denials;
    int holdings;  // the holdings and spans timed, each within kSlack
  };
  const FeatureWant feature_want[] = {
      {"f",
       2,
       2,
       3,
       4,
       1,
       1,
       5,
       secs(ann0, ann1) + secs(bob0, bob1) + secs(carl0, carl1) + secs(dan0, dan1),
       // Both tokens in use; not while ann's was set aside for carl.
       secs(bob0, ann1) + secs(carl0, bob1) + secs(dan0, dan1),
       secs(queued, ann1),
       {{"excluded", 1}, {"init-period", 1}, {"none-free", 1}},
       4},
      {"s", 1, 1, 1, 2, 0, 0, 1, secs(sam0, sam_end), secs(sam0, sam_end), 0, json::object(), 1},
      {"r", 2, 1, 1, 1, 0, 0, 2, secs(rita0, rita1), 0, 0, {{"reserved", 1}}, 1},
      {"h", 2, 2, 2, 2, 0, 0, 2, secs(hal0, hal1) + secs(zed0, zed1), secs(zed0, zed1), 0,
       json::object(), 2},
  };
  for (const FeatureWant& w : feature_want) {
    SCOPED_TRACE("feature " + w.feature);
    int nrows = 0;
    json got = fold_rows(features, w.feature, &nrows);
    ASSERT_GE(nrows, 1);
    EXPECT_EQ(got["owned"], w.owned);
    EXPECT_EQ(got["peak"], w.peak);
    EXPECT_EQ(got["peak_demand"], w.peak_demand);
    EXPECT_EQ(got["checkouts"], w.checkouts);
    EXPECT_EQ(got["queued"], w.queued);
    EXPECT_EQ(got["waits"], w.waits);
    EXPECT_EQ(got["denials"], w.denials.size());
    EXPECT_EQ(got["denials_by_reason"], w.denials);
    // Distinct users are per row: exact when the run fell in one hour.
    if (nrows == 1) {
      EXPECT_EQ(got["users"], w.users);
    }
    EXPECT_NEAR(got["token_seconds"].get<double>(), w.token_s, kSlack * w.holdings);
    EXPECT_NEAR(got["capacity_seconds"].get<double>(), w.capacity_s, kSlack * w.holdings);
    EXPECT_NEAR(got["longest_wait"].get<double>(), w.longest_wait, kSlack);
    // The tokens owned over the time the server ran, which the use is a
    // fraction of.
    if (nrows == 1) {
      EXPECT_NEAR(got["token_seconds"].get<double>() / got["utilisation"].get<double>(),
                  w.owned * up, w.owned * kSlack);
    }
  }

  struct UserWant {
    std::string user, feature;
    double token_s;
    int checkouts, denials, peak;
  };
  const UserWant user_want[] = {
      {"ann", "f", secs(ann0, ann1), 1, 1, 1},    {"bob", "f", secs(bob0, bob1), 1, 0, 1},
      {"carl", "f", secs(carl0, carl1), 1, 1, 1}, {"carl", "r", 0, 0, 1, 0},
      {"dan", "f", secs(dan0, dan1), 1, 0, 1},    {"eve", "f", 0, 0, 1, 0},
      {"sam", "s", secs(sam0, sam_end), 2, 0, 1}, {"rita", "r", secs(rita0, rita1), 1, 0, 1},
      {"hal", "h", secs(hal0, hal1), 1, 0, 1},    {"zed", "h", secs(zed0, zed1), 1, 0, 1},
  };
  std::map<std::string, json> user_rows;
  for (const json& r : users["rows"]) {
    EXPECT_EQ(r["host"], "testhost");
    std::string key = r["user"].get<std::string>() + "/" + r["feature"].get<std::string>();
    EXPECT_TRUE(user_rows.emplace(key, r).second) << "two rows of " << key;
  }
  EXPECT_EQ(user_rows.size(), std::size(user_want));
  for (const UserWant& w : user_want) {
    std::string key = w.user + "/" + w.feature;
    SCOPED_TRACE(key);
    ASSERT_EQ(user_rows.count(key), 1u);
    const json& got = user_rows[key];
    EXPECT_EQ(got["checkouts"], w.checkouts);
    EXPECT_EQ(got["denials"], w.denials);
    EXPECT_EQ(got["peak"], w.peak);
    EXPECT_NEAR(got["token_seconds"].get<double>(), w.token_s, kSlack);
  }

  // Every movement of the ledger once, with the reason it gives.
  std::map<std::string, int> kinds;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    std::string kind = e["kind"];
    if (kind == "pack" || kind == "server-start" || kind == "server-stop" ||
        kind == "master-change")
      continue;
    ++kinds[kind + " " + e["feature"].get<std::string>() + " " +
            (e["reason"].is_null() ? "-" : e["reason"].get<std::string>())];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"denial f excluded", 1},
                       {"denial f init-period", 1},
                       {"denial f none-free", 1},
                       {"denial r reserved", 1},
                       {"grant f GETLICENSE", 4},
                       {"grant h GETLICENSE", 2},
                       {"grant r GETLICENSE", 1},
                       {"shared-grant s GETLICENSE", 2},
                       {"queue-enter f -", 1},
                       {"queue-end f granted", 1},
                       {"set-aside f queue", 1},
                       {"return f RETURN", 2},
                       {"return r RETURN", 1},
                       {"return s RETURN", 2},
                       {"bury f Disconnected", 1},
                       {"remove f BURY", 1},
                       {"bury h Zombie", 1},
                       {"hold-expiry h Hold Period expired", 1},
                   }))
      << events;
}

}  // namespace
}  // namespace tlmd::testing
