// tlm report on usage databases made here as a server's recorder leaves
// them after a short scripted run: its figures per feature and period, per
// user and per hour, the periods in a time zone, two servers of a failover
// merged, the events exported, and the errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "usage/schema.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

using nlohmann::json;

// Builds small SQLite usage databases, runs tlm report on them as a child process and compares its
// output with figures that can be worked out by hand. UsageFile creates the tables and inserts
// rows, and scripted_run tells one story twice, as hourly sums and as single events, which have to
// agree. ReportTest holds that database open and offers tlm() for raw output and report() for
// parsed JSON. The databases count in milliseconds since 1970 in UTC, while the reports print
// seconds and ISO times.
constexpr int64_t kMin = 60 * 1000;
constexpr int64_t kHour = 60 * kMin;
// Monday 2026-03-02, 10:00 UTC.
constexpr int64_t kH10 = 1772445600000;
constexpr int64_t kH11 = kH10 + kHour;
constexpr int64_t kH12 = kH10 + 2 * kHour;
// Spans exactly the three hours that scripted_run fills, so averages over the range divide by 3
// hours.
const std::vector<std::string> kRange = {"--since", "2026-03-02T10:00Z", "--until",
                                         "2026-03-02T13:00Z", "--utc"};

// For example, at(12, 30) is kH10 plus two hours and 30 minutes, which is 9000000 ms after it.
int64_t at(int hour, int minute) { return kH10 + (hour - 10) * kHour + minute * kMin; }

// One hourly row: a feature's hour at a server.
struct Hour {
  int64_t hour_ms;
  std::string feature;
  std::optional<int64_t> owned;  // none: unlimited
  // token_ms is tokens times the time they were held: 2 tokens for 30 minutes make 60 minutes.
  // capacity_ms is plain time, the part of the hour in which all owned tokens were in use.
  int64_t peak, token_ms, capacity_ms, demand, checkouts, denials, queued, waits, wait_total,
      wait_max, users;
};

// One event; texts empty and numbers negative stand for NULL.
struct Event {
  int64_t time_ms;
  std::string kind, feature;
  int64_t tokens;
  int64_t cid;
  std::string user, host, reason;
  int64_t wait_ms = -1;
};

// A usage database written the way the recorder writes one.
class UsageFile {
 public:
  UsageFile(const std::string& path, const std::string& server, int version = usage::kSchemaVersion)
      : server_(server) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // In WAL mode the tool can read while this connection stays open. New rows may then sit in a
    // separate file beside the database until a checkpoint, which matters when the file is copied.
    exec("PRAGMA journal_mode = WAL");
    exec(usage::kSchemaSql);
    // The tool compares this number with the layout it knows; the error test passes one higher to
    // be refused.
    exec("INSERT INTO schema VALUES (" + std::to_string(version) + ")");
    // events() looks a code up by its name here, so a kind missing from this list would give NULL
    // as its code.
    const std::pair<int, const char*> kinds[] = {
        {1, "grant"},         {2, "shared-grant"},   {3, "reclaim"},     {4, "take-over"},
        {5, "return"},        {6, "hold-start"},     {7, "hold-expiry"}, {8, "set-aside"},
        {9, "set-aside-end"}, {10, "retired"},       {11, "bury"},       {12, "remove"},
        {20, "denial"},       {21, "queue-enter"},   {22, "queue-end"},  {30, "server-start"},
        {31, "server-stop"},  {32, "master-change"}, {33, "reread"},     {34, "pack"},
        {35, "lost"}};
    for (const auto& [code, name] : kinds)
      exec("INSERT INTO kinds VALUES (" + std::to_string(code) + ", '" + name + "')");
  }
  // Tests that make a second database wrap the object in a block, so that the file is closed
  // before the tool runs.
  ~UsageFile() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    // SQLite allocates the message, so SQLite has to free it; after a success it is null and this
    // does nothing.
    sqlite3_free(err);
  }
  // The names id of text ("NULL" for an empty one).
  std::string name(const std::string& text) {
    if (text.empty()) return "NULL";
    // A text already present is skipped, and the lookup below then finds its first id, so one text
    // has one id within a database.
    exec("INSERT OR IGNORE INTO names (text) VALUES ('" + text + "')");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, ("SELECT id FROM names WHERE text = '" + text + "'").c_str(), -1, &s,
                       nullptr);
    sqlite3_step(s);
    std::string id = std::to_string(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return id;
  }
  void hours(const std::vector<Hour>& rows) {
    for (const Hour& h : rows) {
      std::string owned = h.owned ? std::to_string(*h.owned) : "NULL";
      // Assumes the server ran the whole hour: 4 tokens give 4 * kHour. An unlimited feature has
      // NULL in both columns, not 0, which would mean that nothing is owned.
      std::string owned_ms = h.owned ? std::to_string(*h.owned * kHour) : "NULL";
      // No columns are named, so the values must stand in the order of the table. name() runs its
      // own inserts while this text is put together, so the names exist before the row that refers
      // to them.
      exec("INSERT INTO hourly VALUES (" + join({h.hour_ms}) + name(server_) + "," +
           name(h.feature) + "," + owned + "," + owned_ms + "," +
           join({h.peak, h.token_ms, h.capacity_ms, h.demand, h.checkouts, h.denials, h.queued,
                 h.waits, h.wait_total, h.wait_max}) +
           std::to_string(h.users) + ")");
    }
  }
  void denials(int64_t hour, const std::string& feature, const std::string& reason, int count) {
    exec("INSERT INTO hourly_denials VALUES (" + std::to_string(hour) + "," + name(server_) + "," +
         name(feature) + "," + name(reason) + "," + std::to_string(count) + ")");
  }
  void user_hour(int64_t hour, const std::string& feature, const std::string& user,
                 const std::string& host, int64_t token_ms, int checkouts, int denials, int peak) {
    exec("INSERT INTO user_hourly VALUES (" + std::to_string(hour) + "," + name(server_) + "," +
         name(feature) + "," + name(user) + "," + name(host) + "," +
         join({token_ms, checkouts, denials}) + std::to_string(peak) + ")");
  }
  void events(const std::vector<Event>& list) {
    for (const Event& e : list) {
      // A count that is not known, such as the tokens of an unlimited pack or the wait of an event
      // that has none, has to be NULL; a stored -1 would be read as a figure.
      auto num = [](int64_t v) { return v < 0 ? std::string("NULL") : std::to_string(v); };
      exec(
          "INSERT INTO events (time_ms, kind, server, feature, tokens, cid, user, host, reason, "
          "wait_ms) VALUES (" +
          std::to_string(e.time_ms) + ", (SELECT code FROM kinds WHERE name = '" + e.kind + "')," +
          name(server_) + "," + name(e.feature) + "," + num(e.tokens) + "," + num(e.cid) + "," +
          name(e.user) + "," + name(e.host) + "," + name(e.reason) + "," + num(e.wait_ms) + ")");
    }
  }

 private:
  // The numbers, each followed by a comma.
  static std::string join(std::initializer_list<int64_t> v) {
    std::string s;
    // The comma after the last number too means that callers must append one more value, which is
    // why they add the final column on their own.
    for (int64_t x : v) s += std::to_string(x) + ",";
    return s;
  }
  sqlite3* db_ = nullptr;
  std::string server_;
};

// The one-server run: cad (4 tokens) filled by alice and bob, carol denied
// then queued, dave and erin queued; sim unlimited (frank); viz, 10 tokens,
// 3 of them used by grace for an hour. The server runs 10:00 to 13:00.
void scripted_run(UsageFile& f) {
  // In the first hour of cad, alice holds 2 for 30 minutes, bob 2 for 35, carol 1 for 30 and dave
  // 2 for 10: 60 + 70 + 30 + 20 = 180 token-minutes. All 4 are out only from 10:15 to 10:30, hence
  // 15 minutes at capacity, and carol's request on top of them makes the demand 5.
  f.hours({
      {kH10, "cad", 4, 4, 180 * kMin, 15 * kMin, 5, 4, 1, 2, 2, 15 * kMin, 10 * kMin, 4},
      {kH11, "cad", 4, 4, 195 * kMin, 15 * kMin, 5, 1, 0, 1, 1, 15 * kMin, 15 * kMin, 1},
      {kH12, "cad", 4, 4, 120 * kMin, 30 * kMin, 4, 0, 0, 0, 0, 0, 0, 0},
      {kH10, "sim", std::nullopt, 1, 30 * kMin, 0, 1, 1, 0, 0, 0, 0, 0, 1},
      {kH11, "sim", std::nullopt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {kH12, "sim", std::nullopt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {kH10, "viz", 10, 3, 180 * kMin, 0, 3, 1, 0, 0, 0, 0, 0, 1},
      {kH11, "viz", 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {kH12, "viz", 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  });
  f.denials(kH10, "cad", usage::kReasonNoneFree, 1);
  // The rows of an hour have to add up to the feature's hourly row: these four give its 180
  // token-minutes.
  f.user_hour(kH10, "cad", "alice", "ws1", 60 * kMin, 1, 0, 2);
  f.user_hour(kH10, "cad", "bob", "ws2", 70 * kMin, 1, 0, 2);
  f.user_hour(kH10, "cad", "carol", "ws3", 30 * kMin, 1, 1, 1);
  f.user_hour(kH10, "cad", "dave", "ws4", 20 * kMin, 1, 0, 2);
  // Someone who keeps tokens from the hour before has a row with time but no checkout, like carol
  // and dave here.
  f.user_hour(kH11, "cad", "carol", "ws3", 45 * kMin, 0, 0, 1);
  f.user_hour(kH11, "cad", "dave", "ws4", 120 * kMin, 0, 0, 2);
  f.user_hour(kH11, "cad", "erin", "ws5", 30 * kMin, 1, 0, 2);
  f.user_hour(kH12, "cad", "dave", "ws4", 60 * kMin, 0, 0, 2);
  f.user_hour(kH12, "cad", "erin", "ws5", 60 * kMin, 0, 0, 2);
  f.user_hour(kH10, "sim", "frank", "ws6", 30 * kMin, 1, 0, 1);
  f.user_hour(kH10, "viz", "grace", "ws7", 180 * kMin, 1, 0, 3);
  // The cid ties a request together: carol's 3 is denied at 10:20, queued at 10:25 and granted at
  // 10:30, when alice's return frees tokens, which is the 5 minutes of wait in queue-end. Events
  // of the same minute are listed in the order they happened, and the export test relies on that
  // order.
  f.events({
      {at(10, 0), "server-start", "", -1, -1, "", "", ""},
      {at(10, 0), "pack", "cad", 4, -1, "", "", ""},
      {at(10, 0), "pack", "sim", -1, -1, "", "", ""},
      {at(10, 0), "pack", "viz", 10, -1, "", "", ""},
      {at(10, 0), "grant", "cad", 2, 1, "alice", "ws1", ""},
      {at(10, 0), "grant", "sim", 1, 6, "frank", "ws6", ""},
      {at(10, 0), "grant", "viz", 3, 7, "grace", "ws7", ""},
      {at(10, 15), "grant", "cad", 2, 2, "bob", "ws2", ""},
      {at(10, 20), "denial", "cad", 1, 3, "carol", "ws3", usage::kReasonNoneFree},
      {at(10, 25), "queue-enter", "cad", 1, 3, "carol", "ws3", ""},
      {at(10, 30), "return", "cad", 2, 1, "alice", "ws1", "RETURN"},
      {at(10, 30), "queue-end", "cad", 1, 3, "carol", "ws3", "granted", 5 * kMin},
      {at(10, 30), "grant", "cad", 1, 3, "carol", "ws3", ""},
      {at(10, 30), "return", "sim", 1, 6, "frank", "ws6", "RETURN"},
      {at(10, 40), "queue-enter", "cad", 2, 4, "dave", "ws4", ""},
      {at(10, 50), "return", "cad", 2, 2, "bob", "ws2", "RETURN"},
      {at(10, 50), "queue-end", "cad", 2, 4, "dave", "ws4", "granted", 10 * kMin},
      {at(10, 50), "grant", "cad", 2, 4, "dave", "ws4", ""},
      {at(11, 0), "return", "viz", 3, 7, "grace", "ws7", "RETURN"},
      {at(11, 30), "queue-enter", "cad", 2, 5, "erin", "ws5", ""},
      {at(11, 45), "return", "cad", 1, 3, "carol", "ws3", "RETURN"},
      {at(11, 45), "queue-end", "cad", 2, 5, "erin", "ws5", "granted", 15 * kMin},
      {at(11, 45), "grant", "cad", 2, 5, "erin", "ws5", ""},
      {at(12, 30), "return", "cad", 2, 4, "dave", "ws4", "RETURN"},
      {at(12, 30), "return", "cad", 2, 5, "erin", "ws5", "RETURN"},
      {at(13, 0), "server-stop", "", -1, -1, "", "", ""},
  });
}

struct Outcome {
  // Stays -1 for a tool that died by a signal, which no expected status matches.
  int status = -1;
  std::string out, err;
};

class ReportTest : public ::testing::Test {
 protected:
  // The server's database stays open while the tool reads it, as it does
  // while the server runs.
  void SetUp() override {
    file = std::make_unique<UsageFile>(db, "lm1");
    scripted_run(*file);
  }
  // build/tlm with args; env entries NAME=value on top of TZ=UTC and no
  // configuration directory.
  Outcome tlm(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // The names are the same for each run, so a run overwrites the output of the one before; an
    // Outcome keeps its own copy.
    std::string out = dir.file("out"), err = dir.file("err");
    args.insert(args.begin(), TLM_TOOL);
    std::vector<char*> argv = c_strings(args);
    pid_t pid = fork();
    if (pid == 0) {
      // Set in the child only, so the test program keeps its own zone. The env entries come
      // afterwards and can therefore replace TZ or bring back TLMD_CONFIG_DIR.
      setenv("TZ", "UTC", 1);
      unsetenv("TLMD_CONFIG_DIR");
      // putenv keeps the pointer instead of a copy; env outlives the execv that hands the values
      // to the tool.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
  }
  // The report's JSON; args after the database and --json.
  json report(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // The fixed options go in front, so a subcommand in args, such as "users", reaches the tool
    // after them.
    args.insert(args.begin(), {"report", "--db", db, "--json"});
    Outcome r = tlm(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsing without exceptions turns bad output into a discarded value, which the callers'
    // checks then reject. EXPECT is used above because ASSERT cannot leave a function that returns
    // a value.
    return json::parse(r.out, nullptr, false);
  }
  // The rows of one feature.
  static std::vector<json> rows_of(const json& report, const std::string& feature) {
    std::vector<json> out;
    for (const json& r : report["rows"])
      if (r["feature"] == feature) out.push_back(r);
    return out;
  }

  // Members are built in this order and destroyed in reverse: db needs the path of dir, and file
  // closes the database before dir goes.
  TempDir dir;
  std::string db = dir.file("usage.db");
  std::unique_ptr<UsageFile> file;
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  // a is a copy, so a shared list such as kRange is not changed by adding to it.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ReportTest, FiguresPerFeatureAndDay) {
  json j = report(kRange);
  ASSERT_EQ(j["rows"].size(), 3u) << j.dump(2);
  // at() throws when the feature has no row, which fails the test instead of reading past the end
  // of the vector.
  json cad = rows_of(j, "cad").at(0);
  // The period is a day, but its start and end are those of the range asked for, not midnight.
  EXPECT_EQ(cad["start"], "2026-03-02T10:00:00+00:00");
  EXPECT_EQ(cad["end"], "2026-03-02T13:00:00+00:00");
  EXPECT_EQ(cad["owned"], 4);
  EXPECT_EQ(cad["peak"], 4);
  EXPECT_EQ(cad["average"], 2.75);  // 495 token-minutes over 3 hours
  // The average over what is owned: 2.75 / 4.
  EXPECT_EQ(cad["utilisation"], 0.6875);
  EXPECT_EQ(cad["token_seconds"], 29700);
  // The hours at capacity add up: 15 + 15 + 30 minutes are 3600 seconds.
  EXPECT_EQ(cad["capacity_seconds"], 3600);
  EXPECT_EQ(cad["peak_demand"], 5);
  EXPECT_EQ(cad["checkouts"], 5);
  EXPECT_EQ(cad["denials"], 1);
  EXPECT_EQ(cad["denials_by_reason"], json({{"none-free", 1}}));
  EXPECT_EQ(cad["queued"], 3);
  // The three waits are 5, 10 and 15 minutes, so the median is 600 seconds and the 95th percentile
  // is the longest one. The hourly rows hold only totals and a maximum; the middle value has to
  // come from the queue-end events.
  EXPECT_EQ(
      cad["waits"],
      json(
          {{"count", 3}, {"median_seconds", 600}, {"p95_seconds", 900}, {"longest_seconds", 900}}));
  EXPECT_EQ(cad["users"], 5);
  // Owned less peak, 4 - 4 here; for viz below it is 10 - 3 = 7.
  EXPECT_EQ(cad["never_used"], 0);

  // Unlimited: nothing owned to compare with.
  json sim = rows_of(j, "sim").at(0);
  EXPECT_TRUE(sim["owned"].is_null());
  EXPECT_TRUE(sim["utilisation"].is_null());
  EXPECT_TRUE(sim["never_used"].is_null());
  // One token for 30 minutes in 3 hours. A sixth has no exact binary form, so this allows for
  // rounding, while 2.75 can be compared exactly.
  EXPECT_DOUBLE_EQ(sim["average"].get<double>(), 1.0 / 6);
  EXPECT_EQ(sim["users"], 1);
  json viz = rows_of(j, "viz").at(0);
  EXPECT_EQ(viz["average"], 1.0);
  EXPECT_DOUBLE_EQ(viz["utilisation"].get<double>(), 0.1);
  EXPECT_EQ(viz["never_used"], 7);

  // Only the features asked for.
  json two = report(with(kRange, {"--feature", "viz", "--feature", "sim"}));
  ASSERT_EQ(two["rows"].size(), 2u);
  // The rows do not follow the order of the options, as viz was asked for first.
  EXPECT_EQ(two["rows"][0]["feature"], "sim");
  EXPECT_EQ(two["rows"][1]["token_seconds"], 10800);

  // The table and the CSV: a line per row, the figures as above.
  Outcome table = tlm(with({"report", "--db", db}, kRange));
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // One heading and three features; the first row is cad, whose 0.6875 is printed as 68.8%.
  ASSERT_EQ(got.size(), 4u) << table.out;
  EXPECT_EQ(got[0].rfind("FEATURE  PERIOD", 0), 0u);
  EXPECT_NE(got[1].find("2026-03-02"), std::string::npos);
  EXPECT_NE(got[1].find("68.8%"), std::string::npos);
  Outcome csv = tlm(with({"report", "--db", db, "--csv", "--feature", "cad"}, kRange));
  ASSERT_EQ(csv.status, 0) << csv.err;
  // Found at the first newline, so the row comes straight after the heading line.
  EXPECT_EQ(csv.out.find("\ncad,2026-03-02T10:00:00+00:00,2026-03-02T13:00:00+00:00,4,4,2.75,"
                         "0.6875,29700,3600,5,5,1,1,0,"),
            csv.out.find('\n'))
      << csv.out;
}

TEST_F(ReportTest, FiguresPerHour) {
  json j = report(with(kRange, {"--by", "hour", "--feature", "cad"}));
  struct Want {
    const char* start;
    int token_seconds;
    double average;
    int capacity_seconds;
    json waits;
    int users;  // everyone with a row of theirs in the hour, holders included
  };
  // In the first hour the waits are 300 and 600 seconds: the median is their mean, 450, but the
  // 95th percentile is a wait that occurred, 600. An hour without waits has a count of 0 and null
  // for the rest, since 0 seconds would read as an immediate grant.
  const Want want[] = {
      {"2026-03-02T10:00:00+00:00",
       10800,
       3.0,
       900,
       {{"count", 2}, {"median_seconds", 450}, {"p95_seconds", 600}, {"longest_seconds", 600}},
       4},
      {"2026-03-02T11:00:00+00:00",
       11700,
       3.25,
       900,
       {{"count", 1}, {"median_seconds", 900}, {"p95_seconds", 900}, {"longest_seconds", 900}},
       3},
      {"2026-03-02T12:00:00+00:00",
       7200,
       2.0,
       1800,
       {{"count", 0},
        {"median_seconds", nullptr},
        {"p95_seconds", nullptr},
        {"longest_seconds", nullptr}},
       2},
  };
  ASSERT_EQ(j["rows"].size(), std::size(want)) << j.dump(2);
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& r = j["rows"][i];
    SCOPED_TRACE(want[i].start);
    EXPECT_EQ(r["start"], want[i].start);
    EXPECT_EQ(r["token_seconds"], want[i].token_seconds);
    EXPECT_EQ(r["average"], want[i].average);
    EXPECT_EQ(r["capacity_seconds"], want[i].capacity_seconds);
    EXPECT_EQ(r["waits"], want[i].waits);
    // The stored hourly rows say 4, 1 and 0 users, but 4, 3 and 2 are wanted, so the figure has to
    // be counted from the per-user rows: in the second hour carol and dave still hold tokens and
    // erin joins them.
    EXPECT_EQ(r["users"], want[i].users);
  }
}

TEST_F(ReportTest, OneUsersFiguresAndTheUsersReport) {
  // carol: denied, queued, then held one token for 75 minutes. The waits
  // and what is owned stay everyone's.
  json j = report(with(kRange, {"--user", "carol"}));
  ASSERT_EQ(j["rows"].size(), 1u) << j.dump(2);
  const json& r = j["rows"][0];
  EXPECT_EQ(r["feature"], "cad");
  // 30 minutes in the first hour and 45 in the second, with one token: 75 * 60.
  EXPECT_EQ(r["token_seconds"], 4500);
  EXPECT_EQ(r["peak"], 1);
  EXPECT_EQ(r["checkouts"], 1);
  EXPECT_EQ(r["denials"], 1);
  EXPECT_EQ(r["denials_by_reason"], json({{"none-free", 1}}));
  EXPECT_EQ(r["queued"], 1);
  EXPECT_EQ(r["users"], 1);
  EXPECT_EQ(r["owned"], 4);
  EXPECT_EQ(r["waits"]["count"], 3);
  // Her own use is set against everything owned, 4 tokens for 3 hours or 43200 token-seconds,
  // which gives about 0.104.
  EXPECT_DOUBLE_EQ(r["utilisation"].get<double>(), 4500.0 / (3 * 4 * 3600));

  json users = report(with({"users"}, kRange));
  std::vector<std::string> got;
  for (const json& u : users["rows"])
    got.push_back(u["user"].get<std::string>() + "@" + u["host"].get<std::string>() + " " +
                  u["feature"].get<std::string>() + " " + u["token_seconds"].dump() + " " +
                  u["checkouts"].dump() + " " + u["denials"].dump() + " " + u["peak"].dump());
  // Time and checkouts are summed over the hours but the peak is the highest: dave has 20 + 120 +
  // 60 = 200 minutes, or 12000 seconds, 1 checkout and a peak of 2.
  EXPECT_EQ(got, (std::vector<std::string>{"alice@ws1 cad 3600 1 0 2", "bob@ws2 cad 4200 1 0 2",
                                           "carol@ws3 cad 4500 1 1 1", "dave@ws4 cad 12000 1 0 2",
                                           "erin@ws5 cad 5400 1 0 2", "frank@ws6 sim 1800 1 0 1",
                                           "grace@ws7 viz 10800 1 0 3"}));
}

TEST_F(ReportTest, SameWithoutTheReportIndexes) {
  // A database made before the indexes the reports look things up with
  // gives the same reports, read row by row.
  const std::vector<std::vector<std::string>> runs = {
      kRange,
      with(kRange, {"--by", "hour", "--feature", "cad"}),
      with(kRange, {"--user", "carol"}),
      with({"users", "--user", "dave"}, kRange),
  };
  // These runs must come before the indexes are dropped; the same database then answers again, so
  // only the way of looking rows up differs.
  std::vector<json> with_indexes;
  for (const auto& args : runs) with_indexes.push_back(report(args));
  file->exec(
      "DROP INDEX user_hourly_feature_user; DROP INDEX events_queue_end; DROP INDEX "
      "events_user_requests");
  for (size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(report(runs[i]), with_indexes[i]) << ::testing::PrintToString(runs[i]);
}

TEST_F(ReportTest, PeriodsInTheLocalTimeZone) {
  // cad held by 1, 2 and 4 tokens in the hours from 21:00 UTC on Saturday
  // 2026-02-28: in UTC+2, the first is in February and the others in
  // March.
  TempDir other;
  std::string late = other.file("late.db");
  {
    // The inner block closes the database before the first report is asked for.
    UsageFile f(late, "lm1");
    const int64_t h21 = 1772312400000;
    // The hours hold 3600, 7200 and 14400 token-seconds. Any choice of them has a sum of its own,
    // so a total shows which hours a period took in: 21600 is the last two, 25200 all three.
    f.hours({{h21, "cad", 4, 1, 1 * kHour, 0, 1, 1, 0, 0, 0, 0, 0, 1},
             {h21 + kHour, "cad", 4, 2, 2 * kHour, 0, 2, 1, 0, 0, 0, 0, 0, 1},
             {h21 + 2 * kHour, "cad", 4, 4, 4 * kHour, kHour, 4, 2, 0, 0, 0, 0, 0, 1}});
  }
  // POSIX counts zones westwards, so the minus sign puts this one two hours east of UTC.
  const std::string plus2 = "TZ=XST-2";
  struct Case {
    std::vector<std::string> args;
    std::string tz;
    std::vector<std::string> want;  // start end token_seconds, a row each
  };
  // Without --since the first period starts at the first recorded hour, 21:00 UTC, which is 23:00
  // in the zone two hours east.
  const std::vector<std::string> to = {"--until", "2026-03-01T00:00Z"};
  // In the hourly case 22:30 goes down to 22:00 and 23:10 up to midnight, so two full hours are
  // reported. The same --by day yields two rows in local time but one with --utc, because 22:00
  // UTC is local midnight.
  const Case cases[] = {
      {with({"--by", "day"}, to),
       plus2,
       {"2026-02-28T23:00:00+02:00 2026-03-01T00:00:00+02:00 3600",
        "2026-03-01T00:00:00+02:00 2026-03-01T02:00:00+02:00 21600"}},
      {with({"--by", "month"}, to),
       plus2,
       {"2026-02-28T23:00:00+02:00 2026-03-01T00:00:00+02:00 3600",
        "2026-03-01T00:00:00+02:00 2026-03-01T02:00:00+02:00 21600"}},
      // Monday 2026-02-23 to Sunday 2026-03-01.
      {with({"--by", "week"}, to),
       plus2,
       {"2026-02-28T23:00:00+02:00 2026-03-01T02:00:00+02:00 25200"}},
      {with({"--by", "day", "--utc"}, to),
       plus2,
       {"2026-02-28T21:00:00+00:00 2026-03-01T00:00:00+00:00 25200"}},
      // A date without a zone is local midnight.
      {with({"--since", "2026-03-01"}, to),
       plus2,
       {"2026-03-01T00:00:00+02:00 2026-03-01T02:00:00+02:00 21600"}},
      // Times round out to whole hours.
      {{"--since", "2026-02-28T22:30Z", "--until", "2026-02-28T23:10Z", "--by", "hour"},
       "TZ=UTC",
       {"2026-02-28T22:00:00+00:00 2026-02-28T23:00:00+00:00 7200",
        "2026-02-28T23:00:00+00:00 2026-03-01T00:00:00+00:00 14400"}},
      // The last 7 days: nothing recorded.
      {{"--since", "7d"}, "TZ=UTC", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = with({"report", "--db", late, "--json"}, c.args);
    // The entry for TZ replaces the UTC that tlm() sets first.
    Outcome r = tlm(args, {c.tz});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    std::vector<std::string> got;
    for (const json& row : j["rows"])
      got.push_back(row["start"].get<std::string>() + " " + row["end"].get<std::string>() + " " +
                    row["token_seconds"].dump());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ReportTest, MergesTheServersOfAFailover) {
  // lm1 is master until it stops at 10:30; lm2 takes over and reclaims
  // alice's 2 tokens (granted by lm1 at 10:00, returned at lm2 at 11:30);
  // bob holds 1 at lm2 from 10:45 to 11:15. Each database numbers its
  // names in its own order.
  TempDir other;
  std::string a = other.file("lm1.db"), b = other.file("lm2.db");
  {
    UsageFile f(a, "lm1");
    f.hours({{kH10, "cad", 4, 2, 60 * kMin, 0, 2, 1, 0, 0, 0, 0, 0, 1}});
    // Half an hour of 4 tokens, in place of the full hour that hours() writes.
    f.exec("UPDATE hourly SET owned_ms = " + std::to_string(4 * 30 * kMin));  // ran 30 minutes
    f.user_hour(kH10, "cad", "alice", "ws1", 60 * kMin, 1, 0, 2);
  }
  {
    UsageFile f(b, "lm2");
    // bob goes in first, so alice gets another id here than in lm1's database; a merge that
    // compared ids instead of texts would mix up the two users.
    f.user_hour(kH10, "cad", "bob", "ws2", 15 * kMin, 1, 0, 1);
    f.user_hour(kH10, "cad", "alice", "ws1", 60 * kMin, 0, 0, 2);
    f.user_hour(kH11, "cad", "alice", "ws1", 60 * kMin, 0, 0, 2);
    f.user_hour(kH11, "cad", "bob", "ws2", 15 * kMin, 0, 0, 1);
    f.hours({{kH10, "cad", 4, 3, 75 * kMin, 0, 3, 1, 0, 0, 0, 0, 0, 2},
             {kH11, "cad", 4, 3, 75 * kMin, 0, 3, 0, 0, 0, 0, 0, 0, 0}});
  }
  std::vector<std::string> args = {
      "report",           "--db", a, "--db", b, "--json", "--since", "2026-03-02T10:00Z", "--until",
      "2026-03-02T12:00Z"};
  Outcome r = tlm(args);
  ASSERT_EQ(r.status, 0) << r.err;
  json rows = json::parse(r.out)["rows"];
  ASSERT_EQ(rows.size(), 1u) << r.out;
  // alice's checkout at lm1 and bob's at lm2; her hours at lm2 carry 0 checkouts.
  EXPECT_EQ(rows[0]["checkouts"], 2);  // the reclaim carries alice's grant on
  EXPECT_EQ(rows[0]["peak"], 3);       // not lm1's 2 plus lm2's 3
  // Use is added across the servers: 60 + 75 + 75 = 210 minutes. What is owned is not, as both
  // serve the same 4 tokens: 2 hours of them make 480 token-minutes, and 210 / 480 is 0.4375.
  EXPECT_EQ(rows[0]["token_seconds"], 12600);
  EXPECT_EQ(rows[0]["utilisation"], 0.4375);  // over 8 token-hours owned, not 10
  EXPECT_EQ(rows[0]["average"], 1.75);
  EXPECT_EQ(rows[0]["users"], 2);

  // Over two days, which are read in parts at once: hour 10 and hour 11
  // are in different parts.
  args = {"report",  "--db",
          a,         "--db",
          b,         "--json",
          "--by",    "hour",
          "--since", "2026-03-01T11:00Z",
          "--until", "2026-03-03T11:00Z"};
  r = tlm(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hours;
  json by_hour = json::parse(r.out);
  for (const json& h : by_hour["rows"])
    hours.push_back(h["start"].get<std::string>() + " " + h["peak"].dump() + " " +
                    h["token_seconds"].dump() + " " + h["checkouts"].dump() + " " +
                    h["users"].dump());
  // Hour 10 joins lm1's 60 minutes and lm2's 75 to 8100 seconds. Of the 48 hours asked for, only
  // the two with records have a row.
  EXPECT_EQ(hours, (std::vector<std::string>{"2026-03-02T10:00:00+00:00 3 8100 2 2",
                                             "2026-03-02T11:00:00+00:00 3 4500 0 2"}));

  // The rest of the command line stays, --by hour included, yet the result has one row per user
  // for the whole range.
  args.insert(args.begin() + 1, "users");
  r = tlm(args);
  ASSERT_EQ(r.status, 0) << r.err;
  json users = json::parse(r.out)["rows"];
  ASSERT_EQ(users.size(), 2u) << r.out;
  EXPECT_EQ(users[0]["user"], "alice");
  // alice has 60 minutes at lm1 and 60 in each of two hours at lm2. Her peak stays 2, since the
  // tokens at both servers are the same ones.
  EXPECT_EQ(users[0]["token_seconds"], 10800);
  EXPECT_EQ(users[0]["checkouts"], 1);
  EXPECT_EQ(users[0]["peak"], 2);
  EXPECT_EQ(users[1]["user"], "bob");
  EXPECT_EQ(users[1]["token_seconds"], 1800);
}

TEST_F(ReportTest, ExportsTheEvents) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kinds;  // of the lines, in order
  };
  // Several --kind options widen the choice, while --feature and --kind together narrow it. The
  // last row starts exactly at 12:30 and still gets the two returns of that minute, so --since
  // includes its own time.
  const Case cases[] = {
      {{"--kind", "queue-end"}, {"queue-end", "queue-end", "queue-end"}},
      {{"--user", "carol"}, {"denial", "queue-enter", "queue-end", "grant", "return"}},
      {{"--feature", "viz", "--kind", "grant", "--kind", "return", "--kind", "pack"},
       {"pack", "grant", "return"}},
      // Times are taken as given.
      {{"--since", "2026-03-02T12:30Z"}, {"return", "return", "server-stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"report", "events", "--db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome csv = tlm(args);
    ASSERT_EQ(csv.status, 0) << csv.err;
    args.push_back("--json");
    Outcome lines = tlm(args);
    ASSERT_EQ(lines.status, 0) << lines.err;
    std::vector<std::string> got;
    std::istringstream in(lines.out);
    // Unlike the other reports, the events come as one JSON object per line, so each line is
    // parsed by itself.
    for (std::string l; std::getline(in, l);) got.push_back(json::parse(l)["kind"]);
    EXPECT_EQ(got, c.kinds);
    // The CSV has a heading line besides its events. std::ssize is signed, like the result of
    // std::count, so the comparison does not mix signs.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 1 + std::ssize(c.kinds));
  }
  Outcome csv = tlm({"report", "events", "--db", db, "--kind", "queue-end"});
  std::istringstream in(csv.out);
  std::string head, first;
  std::getline(in, head);
  std::getline(in, first);
  EXPECT_EQ(head,
            "id,time,time_ms,kind,server,feature,pack_number,pack_id,tokens,cid,user,host,pid,addr,"
            "status,reason,wait_ms,detail");
  // The id in the first column is left out of the comparison. Columns that are NULL are empty
  // fields, and the wait stays in milliseconds here: 5 minutes are 300000.
  EXPECT_EQ(first.substr(first.find(',')),
            ",2026-03-02T10:30:00.000+00:00,1772447400000,queue-end,lm1,cad,,,1,3,carol,ws3,,,,"
            "granted,300000,");
  Outcome one = tlm({"report", "events", "--db", db, "--kind", "denial", "--json"});
  json d = json::parse(one.out);
  EXPECT_EQ(d["time"], "2026-03-02T10:20:00.000+00:00");
  EXPECT_EQ(d["user"], "carol");
  EXPECT_EQ(d["reason"], "none-free");
  EXPECT_TRUE(d["wait_ms"].is_null());
}

TEST_F(ReportTest, Errors) {
  TempDir other;
  std::string later = other.file("later.db"), text = other.file("text.db");
  { UsageFile f(later, "lm1", usage::kSchemaVersion + 1); }
  // The file must not be empty, because SQLite accepts an empty file as a new database.
  write_file(text, "not a database at all, just some text that is long enough\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 1 is for a database that cannot be used, 2 for a mistake in the options. The 30th of
  // February has to be refused, not carried over into March.
  const Case cases[] = {
      {{"--db", other.file("none.db")}, 1, other.file("none.db") + ": No such file or directory"},
      {{"--db", later}, 1, "layout version " + std::to_string(usage::kSchemaVersion + 1)},
      {{"--db", text}, 1, "not a usage database"},
      {{"--db", db, "--since", "yesterday"}, 2, "--since: bad time \"yesterday\""},
      {{"--db", db, "--until", "2026-02-30"}, 2, "--until: bad time"},
      {{"--db", db, "--since", "2026-03-02T12:00Z", "--until", "2026-03-02T10:00Z"},
       2,
       "not before --until"},
      {{"--db", db, "--by", "fortnight"}, 2, "fortnight"},
      {{"--db", db, "--kind", "grant"}, 2, "--kind is for tlm report events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"report"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = tlm(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Without --json nothing goes to standard output on an error, so a script that reads it gets
    // no half report.
    EXPECT_EQ(r.out, "");
  }
  // With --json the error is the one object printed.
  Outcome r = tlm({"report", "--db", later, "--json"});
  EXPECT_EQ(r.status, 1);
  json e = json::parse(r.out, nullptr, false);
  EXPECT_EQ(e["error"]["code"], "cant_read");
}

TEST_F(ReportTest, FindsTheServersDatabase) {
  // The INI file's UsageDB: absolute, relative to the state directory of
  // an installed layout (var/lib/tlmd beside etc/tlmd), or empty (off).
  TempDir root;
  std::string etc = root.file("etc/tlmd"), state = root.file("var/lib/tlmd");
  ASSERT_EQ(std::system(("mkdir -p '" + etc + "' '" + state + "'").c_str()), 0);
  // Moves everything from the write-ahead file into the database itself. The cp below takes only
  // that one file and could otherwise miss rows.
  file->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(std::system(("cp '" + db + "' '" + state + "/usage.db'").c_str()), 0);
  struct Case {
    std::string ini;  // the UsageDB line; "" none
    int status;
  };
  // Without a UsageDB line the tool finds usage.db in the state directory; an empty value turns
  // the recording off, so there is no database to report on and the status is 1.
  const Case cases[] = {{"UsageDB=" + db, 0}, {"", 0}, {"UsageDB=", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    std::string section = kServiceName;
    // The file is named after the first 8 characters of the service name, but the section inside
    // carries the full name.
    write_file(etc + "/" + section.substr(0, 8) + ".ini", "[" + section + "]\n" + c.ini + "\n");
    // No --db is given, so the INI file is the tool's only way to the database.
    Outcome r = tlm(with({"report", "--json"}, kRange), {"TLMD_CONFIG_DIR=" + etc});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(json::parse(r.out)["rows"].size(), 3u);
    }
  }
}

}  // namespace
}  // namespace tlmd::testing
