// The usage recorder's writer against scripted events on a set clock: the
// rows it writes, the hourly rollups to the token-millisecond, what it does
// when the queue is full or the database cannot be written or is damaged,
// the retention, and the JSON line.
#include "usage/recorder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/usage_db.h"

namespace tlmd::usage {
namespace {

using testing::db_rows;
using testing::TempDir;

// An event of ann's with every field of a client and a pack set.
Event ann_event(EventKind kind) {
  Event e;
  e.kind = kind;
  set_text(e.feature, "solver");
  e.has_pack = true;
  e.pack_number = 3;
  e.pack_id = 12;
  e.has_tokens = true;
  e.tokens = 2;
  e.cid = 4;
  set_text(e.user, "ann");
  set_text(e.host, "ws7");
  e.pid = 912;
  e.addr = 0x0A000105;
  return e;
}

std::atomic<int64_t> fake_now{0};
int64_t fake_clock() { return fake_now.load(); }

// 2023-11-14 22:00:00 UTC: the start of an hour.
constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kHour = 1700000000000 - 1700000000000 % kHourMs;
constexpr int64_t kSec = 1000, kMin = 60 * kSec;

class RecorderTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_recorder(); }

  // Starts a recorder on the set clock, at from; it commits every 20 ms
  // unless c says otherwise.
  void start(RecorderConfig c = {}, int64_t from = kHour) {
    if (c.db_path.empty()) c.db_path = db();
    c.server = "lm1";
    c.clock = fake_clock;
    if (c.commit_ms == RecorderConfig{}.commit_ms) c.commit_ms = 20;
    fake_now = from;
    start_recorder(c);
  }
  std::string db() const { return dir.file("usage.db"); }

  // Events stamped by the recorder at the clock's time.
  void at(int64_t ms) { fake_now = ms; }
  void event(EventKind kind, const char* feature = "", int32_t tokens = -1, const char* user = "",
             int32_t slot = 0, const char* reason = "") {
    Event e;
    e.kind = kind;
    set_text(e.feature, feature);
    e.has_tokens = tokens >= 0;
    e.tokens = tokens >= 0 ? tokens : 0;
    set_text(e.user, user);
    set_text(e.host, user[0] != '\0' ? "h1" : "");
    e.has_pack = feature[0] != '\0';
    e.pack_number = 1;
    e.pack_id = 7;
    e.slot = slot;
    e.cid = user[0] != '\0' ? user[0] : 0;
    set_text(e.reason, reason);
    if (kind == EventKind::kServerStart || kind == EventKind::kReread) e.packs_follow = true;
    record(e);
  }
  void server_start(int64_t ms, int32_t owned) {
    at(ms);
    event(EventKind::kServerStart);
    event(EventKind::kPack, "f", owned);
  }
  std::vector<std::string> query(const std::string& sql) { return db_rows(db(), sql); }

  TempDir dir;
};

TEST_F(RecorderTest, WritesEveryFieldAndNamesTextsOnce) {
  start();
  at(kHour + 5 * kSec + 250);
  Event e = ann_event(EventKind::kDenial);
  e.status = 'N';
  set_text(e.reason, kReasonReserved);
  record(e);
  Event q;
  q.kind = EventKind::kQueueEnd;
  set_text(q.feature, "solver");
  set_text(q.user, "ann");
  set_text(q.reason, kQueueGaveUp);
  set_text(q.detail, "withdrawn");
  record(q);
  flush_recorder();
  EXPECT_EQ(query("SELECT time_ms, kind, server, feature, pack_number, pack_id, tokens, cid, user,"
                  " host, pid, addr, status, reason, wait_ms, detail FROM event_log ORDER BY id"),
            (std::vector<std::string>{
                std::to_string(kHour + 5250) +
                    "|denial|lm1|solver|3|12|2|4|ann|ws7|912|10.0.1.5|N|reserved|-|-",
                std::to_string(kHour + 5250) +
                    "|queue-end|lm1|solver|-|-|-|-|ann|-|-|-|-|given-up|-|withdrawn"}));
  // Each text once; the kinds table names every kind the recorder writes.
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT text) FROM names"),
            std::vector<std::string>{"7|7"});
  EXPECT_EQ(query("SELECT name FROM kinds WHERE code = 35"), std::vector<std::string>{"lost"});
  EXPECT_EQ(query("SELECT version FROM schema"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(recorder_counts().recorded, 2u);
  EXPECT_EQ(recorder_counts().lost, 0u);
}

// Two grants fill the pack of 3 across an hour boundary, a return, a queued
// wait served, a grant from it and a denial; the rows of both hours are
// checked to the millisecond. A second run of the recorder (a restart) in
// the same hour adds to the same rows and does not count a user twice.
TEST_F(RecorderTest, RollsUpHoursExactly) {
  start();
  server_start(kHour + 59 * kMin, 3);
  at(kHour + 59 * kMin + 30 * kSec);
  event(EventKind::kGrant, "f", 2, "alice", 1);
  at(kHour + 59 * kMin + 45 * kSec);
  event(EventKind::kGrant, "f", 1, "bob", 2);
  at(kHour + 60 * kMin + 10 * kSec);
  event(EventKind::kQueueEnter, "f", 1, "carol");
  // Neither a hold nor a set-aside slot is in use.
  event(EventKind::kHoldStart, "f", 1, "bob", 2);
  at(kHour + 60 * kMin + 30 * kSec);
  event(EventKind::kReturn, "f", 2, "alice", 1);
  event(EventKind::kSetAside, "f", 1, "carol", 1);
  event(EventKind::kQueueEnd, "f", 1, "carol", 0, kQueueGranted);
  at(kHour + 60 * kMin + 40 * kSec);
  event(EventKind::kGrant, "f", 1, "carol", 1);
  at(kHour + 61 * kMin);
  event(EventKind::kDenial, "f", 1, "dave", 0, kReasonNoneFree);
  at(kHour + 62 * kMin);
  flush_recorder();

  const std::string columns =
      "SELECT hour_ms - " + std::to_string(kHour) +
      ", owned, owned_ms, peak, token_ms, capacity_ms, peak_demand, checkouts, denials, queued,"
      " waits, wait_ms_total, wait_ms_max, users FROM hourly_named WHERE feature = 'f'"
      " ORDER BY hour_ms";
  EXPECT_EQ(query(columns), (std::vector<std::string>{
                                "0|3|180000|3|75000|15000|3|2|0|0|0|0|0|2",
                                "3600000|3|360000|3|260000|30000|4|1|1|1|1|20000|20000|2",
                            }));
  const std::string users =
      "SELECT h.hour_ms - " + std::to_string(kHour) +
      ", u.text, h.token_ms, h.checkouts, h.denials, h.peak FROM user_hourly h"
      " JOIN names u ON u.id = h.user ORDER BY h.hour_ms, u.text";
  EXPECT_EQ(query(users), (std::vector<std::string>{
                              "0|alice|60000|1|0|2",
                              "0|bob|15000|1|0|1",
                              "3600000|alice|60000|0|0|2",
                              "3600000|bob|120000|0|0|1",
                              "3600000|carol|80000|1|0|1",
                              "3600000|dave|0|0|1|0",
                          }));
  EXPECT_EQ(query("SELECT hour_ms - " + std::to_string(kHour) +
                  ", r.text, count FROM hourly_denials JOIN names r ON r.id = reason"),
            std::vector<std::string>{"3600000|none-free|1"});
  EXPECT_EQ(query("SELECT wait_ms FROM events WHERE kind = 22"), std::vector<std::string>{"20000"});

  // The restart: carol (a user of the hour already) and erin take a token
  // each.
  stop_recorder();
  start({}, kHour + 63 * kMin);
  server_start(kHour + 63 * kMin, 3);
  event(EventKind::kGrant, "f", 1, "carol", 1);
  event(EventKind::kGrant, "f", 1, "erin", 2);
  at(kHour + 64 * kMin);
  flush_recorder();
  EXPECT_EQ(query(columns), (std::vector<std::string>{
                                "0|3|180000|3|75000|15000|3|2|0|0|0|0|0|2",
                                "3600000|3|540000|3|380000|30000|4|3|1|1|1|20000|20000|3",
                            }));
}

// What each movement does to the tokens in use, from 3 granted: the token
// time of the 10 s after it.
TEST_F(RecorderTest, MovementsThatChangeTheTokensInUse) {
  struct Case {
    EventKind kind;
    int64_t in_use_after;
  };
  const Case cases[] = {
      {EventKind::kGrant, 6},    {EventKind::kSharedGrant, 6}, {EventKind::kReclaim, 6},
      {EventKind::kTakeOver, 0}, {EventKind::kReturn, 0},      {EventKind::kHoldExpiry, 0},
      {EventKind::kBury, 0},     {EventKind::kRemove, 0},      {EventKind::kHoldStart, 3},
      {EventKind::kSetAside, 3}, {EventKind::kSetAsideEnd, 3}, {EventKind::kRetired, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    std::filesystem::remove(db());
    start();
    server_start(kHour, 10);
    event(EventKind::kGrant, "f", 3, "ann", 1);
    at(kHour + 10 * kSec);
    event(c.kind, "f", 3, "ann", c.kind == EventKind::kGrant ? 2 : 1);
    at(kHour + 20 * kSec);
    flush_recorder();
    EXPECT_EQ(query("SELECT token_ms, peak FROM hourly"),
              std::vector<std::string>{std::to_string(30000 + c.in_use_after * 10000) + "|" +
                                       std::to_string(std::max<int64_t>(3, c.in_use_after))});
    stop_recorder();
  }
}

// A shared slot: its opener's tokens are in use until the last of its
// grants goes, whoever gives it back.
TEST_F(RecorderTest, SharedSlotTokensStayWithTheOpener) {
  start();
  server_start(kHour, 10);
  event(EventKind::kSharedGrant, "f", 2, "ann", 4);
  at(kHour + 10 * kSec);
  event(EventKind::kSharedGrant, "f", 0, "bob", 4);
  at(kHour + 20 * kSec);
  event(EventKind::kReturn, "f", 0, "ann", 4);
  at(kHour + 30 * kSec);
  event(EventKind::kReturn, "f", 2, "bob", 4);
  at(kHour + 40 * kSec);
  flush_recorder();
  EXPECT_EQ(query("SELECT u.text, h.token_ms, h.checkouts, h.peak FROM user_hourly h"
                  " JOIN names u ON u.id = h.user ORDER BY u.text"),
            (std::vector<std::string>{"ann|60000|1|2", "bob|0|1|0"}));
  EXPECT_EQ(query("SELECT token_ms, checkouts, users FROM hourly"),
            std::vector<std::string>{"60000|2|2"});
}

// A writer held up by a lock while the queue fills: the events past its
// capacity are lost and counted, one notice says so and another that
// recording resumed, and a `lost` event tells how many.
TEST_F(RecorderTest, FullQueueCountsLostEvents) {
  RecorderConfig c;
  c.queue_capacity = 16;
  start(c);
  server_start(kHour, 5);
  flush_recorder();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  event(EventKind::kGrant, "f", 1, "ann", 1);
  // The writer takes it and waits for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 16 + 5; ++i) event(EventKind::kDenial, "f", 1, "bob", 0, kReasonNoneFree);
  EXPECT_EQ(recorder_counts().lost, 5u);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  flush_recorder();

  EXPECT_EQ(take_notices(),
            (std::vector<std::string>{"Usage recording stopped: the queue is full; 5 events lost",
                                      "Usage recording resumed: 5 events lost"}));
  EXPECT_EQ(query("SELECT tokens, detail FROM events WHERE kind = 35"),
            std::vector<std::string>{"5|the queue is full"});
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE kind = 20"), std::vector<std::string>{"16"});
  // The denials rolled up are those recorded.
  EXPECT_EQ(query("SELECT denials FROM hourly"), std::vector<std::string>{"16"});
  EXPECT_TRUE(take_holdings_wanted());
}

// A database that cannot be written (its directory is not there yet) loses
// the events, but not the rollups: once it can be made, recording resumes
// with a `lost` event and the hours hold every token-millisecond.
TEST_F(RecorderTest, UnwritableDatabaseLosesEventsButNotRollups) {
  RecorderConfig c;
  c.db_path = dir.file("later/usage.db");
  c.commit_ms = 60000;  // a turn at each flush only
  start(c);
  server_start(kHour, 4);
  event(EventKind::kGrant, "f", 1, "ann", 1);
  at(kHour + 10 * kSec);
  flush_recorder();
  EXPECT_EQ(recorder_counts().lost, 3u);
  std::vector<std::string> said = take_notices();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Usage recording stopped: unable to open database file; 3 events lost");

  ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
  at(kHour + 20 * kSec);
  event(EventKind::kReturn, "f", 1, "ann", 1);
  at(kHour + 30 * kSec);
  flush_recorder();
  EXPECT_EQ(take_notices(), std::vector<std::string>{"Usage recording resumed: 3 events lost"});
  const std::string path = c.db_path;
  EXPECT_EQ(db_rows(path, "SELECT kind, tokens FROM events ORDER BY id"),
            (std::vector<std::string>{"5|1", "35|3"}));
  EXPECT_EQ(db_rows(path, "SELECT owned_ms, token_ms, checkouts FROM hourly"),
            std::vector<std::string>{"120000|20000|1"});
}

TEST_F(RecorderTest, DamagedDatabaseIsMovedAsideAndANewOneMade) {
  testing::write_file(db(), std::string(8192, 'x'));
  start();
  at(kHour);
  event(EventKind::kServerStart);
  flush_recorder();
  std::vector<std::string> said = take_notices();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("is damaged (file is not a database): moved aside as \"" + db() +
                         ".damaged-20231114T220000Z\""),
            std::string::npos)
      << said[0];
  EXPECT_EQ(testing::read_file(db() + ".damaged-20231114T220000Z"), std::string(8192, 'x'));
  EXPECT_EQ(query("SELECT kind FROM event_log"), std::vector<std::string>{"server-start"});
  EXPECT_EQ(recorder_counts().lost, 0u);
}

TEST_F(RecorderTest, RetentionDeletesOldEventsAndHours) {
  RecorderConfig c;
  c.retention_days = 1;
  start(c);
  server_start(kHour, 2);
  event(EventKind::kGrant, "f", 1, "ann", 1);
  at(kHour + 2 * kHourMs);
  flush_recorder();
  // Two days on, the next sweep keeps the last day only.
  at(kHour + 50 * kHourMs + 30 * kMin);
  event(EventKind::kReturn, "f", 1, "ann", 1);
  flush_recorder();
  EXPECT_EQ(query("SELECT kind FROM event_log"), std::vector<std::string>{"return"});
  // The server ran all along: every hour since the cutoff's has its row.
  EXPECT_EQ(query("SELECT min(hour_ms) - " + std::to_string(kHour) + ", count(*) FROM hourly"),
            std::vector<std::string>{std::to_string(26 * kHourMs) + "|25"});
  EXPECT_EQ(query("SELECT count(*) FROM user_hourly WHERE hour_ms < " +
                  std::to_string(kHour + 26 * kHourMs)),
            std::vector<std::string>{"0"});
}

TEST(UsageJson, LineHasTheEventLogFields) {
  Event e = ann_event(EventKind::kGrant);
  e.time_ms = 1700000000123;
  set_text(e.reason, "GETLICENSE");
  EXPECT_EQ(json_line(e, "lm1", 41),
            "{\"id\":41,\"time\":\"2023-11-14T22:13:20.123Z\",\"time_ms\":1700000000123,"
            "\"kind\":\"grant\",\"server\":\"lm1\",\"feature\":\"solver\",\"pack_number\":3,"
            "\"pack_id\":12,\"tokens\":2,\"cid\":4,\"user\":\"ann\",\"host\":\"ws7\",\"pid\":912,"
            "\"addr\":\"10.0.1.5\",\"status\":null,\"reason\":\"GETLICENSE\",\"wait_ms\":null,"
            "\"detail\":null}");
  // Texts are escaped byte by byte, so that any user name makes valid JSON.
  Event odd;
  odd.time_ms = 999;
  odd.kind = EventKind::kLost;
  set_text(odd.detail, "a\"b\\c\n\xe9");
  std::string line = json_line(odd, "lm1", -1);
  EXPECT_EQ(line.substr(0, 45), "{\"id\":null,\"time\":\"1970-01-01T00:00:00.999Z\",");
  EXPECT_NE(line.find("\"kind\":\"lost\""), std::string::npos);
  EXPECT_NE(line.find("\"detail\":\"a\\\"b\\\\c\\u000a\\u00e9\"}"), std::string::npos) << line;
}

TEST_F(RecorderTest, UsageLogHasALinePerEventRow) {
  RecorderConfig c;
  c.log_path = dir.file("usage.jsonl");
  start(c);
  server_start(kHour, 2);
  flush_recorder();
  std::vector<std::string> lines = testing::read_lines(c.log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 9), "{\"id\":1,\"");
  EXPECT_NE(lines[1].find("\"id\":2,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"kind\":\"pack\""), std::string::npos);
}

}  // namespace
}  // namespace tlmd::usage
