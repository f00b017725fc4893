// tlm serve's pure part: the Prometheus text of fixed snapshots, and the
// history behind the page's chart and its denials of the last hour.

#include "serve.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/protocol.h"

namespace tlmd::tool {
namespace {

// Feeds hand-made server snapshots and sample lists to the functions behind tlm serve, with no
// server and no clock. The metrics tests turn one fixed group of three servers into text, split it
// into lines and look for whole lines in it. The history tests use fixed times in seconds to check
// which samples are kept, how denials are summed and how many points a chart gets.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a wrong value or an additional label makes the line count as absent.
bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines)
    if (l == want) return true;
  return false;
}

// The used count goes into in_use_free alone. With pack and sub left at 0 the record stands for
// the whole feature, otherwise for one of its packs.
tlm::FeatureRecord record(const std::string& feature, long licenses, long reserved, long used,
                          int pack = 0, int sub = 0) {
  tlm::FeatureRecord r;
  r.feature = feature;
  r.licenses = licenses;
  r.reserved_total = reserved;
  r.in_use_free = used;
  r.pack_number = pack;
  r.pack_subnumber = sub;
  return r;
}

tlm::UserRecord user(const std::string& name, const std::string& host, int tokens) {
  tlm::UserRecord u;
  u.user = name;
  u.host = host;
  u.tokens = tokens;
  return u;
}

// Two servers up (a master and a shadow) and one down, the down one with
// stale numbers left in its snapshot that must not be shown.
std::vector<ServerSnapshot> group() {
  ServerSnapshot master;
  master.server = "alpha:7371";
  master.up = true;
  master.stats.master = net::kMasterHere;
  master.stats.peers = 3;
  master.stats.peers_up = 2;
  master.stats.requests = {{net::kStatsOtherCode, 4}};
  // The third number, 5, is what the denials sample shows, and the fifth, 0, is the queue length.
  master.stats.features = {{"solver", 9, 7, 5, 1, 0, 12}};
  FeatureSnapshot solver{record("solver", 10, 3, 12), {record("solver", 10, 3, 12, 2, 1)}, {}};
  // Two grants of one user sum up; quote, backslash and newline are escaped.
  solver.users = {user("ann", "h1", 4), user("ann", "h1", 6), user("we\"ird\\", "a\nb", 2)};
  FeatureSnapshot viewer{record("viewer", net::kUnlimited, 0, 1), {}, {}};
  master.features = {solver, viewer};

  ServerSnapshot shadow;
  shadow.server = "beta:7371";
  shadow.up = true;
  shadow.stats.master = net::kMasterOther;

  ServerSnapshot down;
  down.server = "gamma:7371";
  down.up = false;
  down.stats.peers = 3;
  // With peers and a feature filled in here, output that skipped the check of up would show more
  // than one line for gamma.
  down.features = {viewer};
  return {master, shadow, down};
}

TEST(ServeMetrics, SamplesOfAFixedGroup) {
  std::vector<std::string> lines = lines_of(metrics_text(group()));
  // Ann's two grants on h1 give one sample of 4 + 6 = 10. Neighbouring string literals without a
  // comma between them join into one expected line.
  const char* expected[] = {
      "tlm_up{server=\"alpha:7371\"} 1",
      "tlm_up{server=\"gamma:7371\"} 0",
      "tlm_role{server=\"alpha:7371\",role=\"master\"} 1",
      "tlm_role{server=\"alpha:7371\",role=\"shadow\"} 0",
      "tlm_role{server=\"beta:7371\",role=\"shadow\"} 1",
      "tlm_role{server=\"beta:7371\",role=\"no_quorum\"} 0",
      "tlm_peers_up{server=\"alpha:7371\"} 2",
      "tlm_feature_tokens{server=\"alpha:7371\",feature=\"viewer\"} +Inf",
      "tlm_feature_tokens_available{server=\"alpha:7371\",feature=\"viewer\"} +Inf",
      // More in use than licensed (after a reread): none available, not -2.
      "tlm_feature_tokens_available{server=\"alpha:7371\",feature=\"solver\"} 0",
      "tlm_pack_tokens_reserved{server=\"alpha:7371\",feature=\"solver\",pack=\"2.1\"} 3",
      "tlm_feature_queue_length{server=\"alpha:7371\",feature=\"solver\"} 0",
      "tlm_feature_denials_total{server=\"alpha:7371\",feature=\"solver\"} 5",
      "tlm_user_tokens_in_use{server=\"alpha:7371\",feature=\"solver\",user=\"ann\",host=\"h1\"} "
      "10",
      "tlm_user_tokens_in_use{server=\"alpha:7371\",feature=\"solver\",user=\"we\\\"ird\\\\\","
      "host=\"a\\nb\"} 2",
      "tlm_requests_total{server=\"alpha:7371\",request=\"other\"} 4",
  };
  for (const char* want : expected) EXPECT_TRUE(has_line(lines, want)) << want;
}

TEST(ServeMetrics, EachFamilyOnceAndADownServerOnlyUp) {
  std::string text = metrics_text(group());
  std::map<std::string, int> help, type;
  std::vector<std::string> down;
  for (const std::string& l : lines_of(text)) {
    std::istringstream words(l);
    std::string hash, kind, name;
    words >> hash >> kind >> name;
    if (hash == "#" && kind == "HELP") ++help[name];
    if (hash == "#" && kind == "TYPE") ++type[name];
    if (l.find("gamma:7371") != std::string::npos) down.push_back(l);
    // Every sample belongs to a family declared before it.
    if (hash != "#") {
      std::string family = l.substr(0, l.find('{'));
      EXPECT_EQ(type.count(family), 1u) << l;
    }
  }
  EXPECT_EQ(help.size(), 31u);  // every family, also those without a sample
  for (const auto& [name, n] : type) {
    EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(help[name], 1) << name;
  }
  EXPECT_EQ(down, std::vector<std::string>{"tlm_up{server=\"gamma:7371\"} 0"});
}

// Samples at the given times with the given denial counters, in use 0.
std::deque<Sample> samples(const std::vector<std::pair<long, uint64_t>>& points) {
  std::deque<Sample> d;
  for (const auto& [t, denials] : points) d.push_back({t, 0, denials});
  return d;
}

// The result is the sum of the steps between neighbouring samples inside the hour. For 2, 5, 9
// that is 3 + 4 = 7. A sample one second too old is no base either: with 0 dropped, 6 and 8 give
// 2, not 8. Where the counter falls from 43 to 2, the step counts as 2.
TEST(ServeHistory, DenialsInTheLastHour) {
  const long now = 100000;
  struct Case {
    const char* what;
    std::vector<std::pair<long, uint64_t>> points;
    uint64_t want;
  } cases[] = {
      {"no samples", {}, 0},
      {"one sample: nothing seen to grow", {{now, 7}}, 0},
      {"growth over the hour", {{now - 3000, 2}, {now - 100, 5}, {now, 9}}, 7},
      {"a sample just inside the hour counts", {{now - kHistorySecs, 1}, {now, 4}}, 3},
      {"samples older than an hour do not",
       {{now - kHistorySecs - 1, 0}, {now - 10, 6}, {now, 8}},
       2},
      {"a counter reset (restart) counts from zero",
       {{now - 50, 40}, {now - 20, 43}, {now - 10, 2}, {now, 5}},
       3 + 2 + 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(denials_last_hour(samples(c.points), now), c.want) << c.what;
}

TEST(ServeHistory, AddTrimsToAnHourAndChartIsBounded) {
  History h;
  ServerSnapshot snap;
  snap.up = true;
  snap.features = {{record("solver", 10, 0, 3), {}, {}}, {record("gone", 1, 0, 0), {}, {}}};
  snap.stats.features = {{"solver", 0, 0, 11, 0, 0, 3}};
  const long start = 50000;
  // Seeded one second before the first poll, so this sample is past the hour well before the loop
  // ends, and the whole entry has to go with it.
  h.features["gone"].push_back({start - 1, 0, 0});
  snap.features.pop_back();  // "gone" is polled no more: its samples age out
  // One poll a second for two hours, so the second half must push out the first. The last poll is
  // at start + 2 * kHistorySecs - 1, the value of now.
  for (long t = start; t < start + 2 * kHistorySecs; ++t) history_add(&h, snap, t);
  long now = start + 2 * kHistorySecs - 1;

  ASSERT_EQ(h.features.size(), 1u);
  const std::deque<Sample>& d = h.features.at("solver");
  // Both ends of the hour are kept, from now - kHistorySecs to now, which makes one sample more
  // than the seconds between them.
  EXPECT_EQ(d.size(), static_cast<size_t>(kHistorySecs + 1));
  EXPECT_EQ(d.front().time, now - kHistorySecs);
  EXPECT_EQ(d.back().in_use, 3);
  EXPECT_EQ(d.back().denials, 11u);

  std::vector<std::pair<long, long>> points = chart_points(d, now);
  EXPECT_LE(points.size(), kMaxChartPoints);
  // The lower bound keeps the thinning from going too far: a full hour must still fill at least
  // half of the points allowed.
  EXPECT_GE(points.size(), kMaxChartPoints / 2);
  EXPECT_EQ(points.back().first, now);
  EXPECT_GE(points.front().first, now - kHistorySecs);
  // Times must rise strictly, so no sample is drawn twice, not even the last one.
  for (size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1].first, points[i].first);
  // A short history is shown whole.
  EXPECT_EQ(chart_points(samples({{now - 5, 0}, {now, 0}}), now).size(), 2u);
}

}  // namespace
}  // namespace tlmd::tool
