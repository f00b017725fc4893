// The usage history of a real server: what a run of requests leaves in the
// database, that a restart keeps it, that a kill -9 under load leaves a
// sound file missing at most the last second, and that a full disk stops
// the recording but not the grants.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"
#include "support/smallfs.h"
#include "support/usage_db.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class UsageTest : public GrantServerTest {
 protected:
  std::string db() const { return s.dir.file("usage.db"); }
  // The server page of STATS.
  std::map<char, uint64_t> server_stats(ProtoClient* c) {
    Packet_t req = request(c, net::kStats);
    put_arg_hex(&req, net::kStatsPageServer);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    std::map<char, uint64_t> out;
    for (int i = 0; i < reply.b[net::kOffStatsCount]; ++i) {
      const unsigned char* e = reply.b + net::kOffStatsEntries + i * net::kLenStatsEntry;
      out[static_cast<char>(e[0])] = net::le_get64(e + 1);
    }
    return out;
  }
  void stop_server() {
    ASSERT_EQ(kill(s.proc.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&s.proc, milliseconds(5000)), 15);
  }
  char withdraw_or_get(ProtoClient* c, uint32_t flags) { return status(get(c, "f", flags)); }
};

TEST_F(UsageTest, ARunOfRequestsIsRecordedEventByEvent) {
  // This host's datagrams are answered, 127.0.0.2's dropped.
  write_file(s.dir.file("resv.txt"), "%IPACCEPT THIS.THIS.THIS.THIS\n");
  start("PACK f 1 1 2\n", {"ResourceFile=" + s.dir.file("resv.txt")});
  ProtoClient a, b, c, stranger;
  join(&a, "ann");
  join(&b, "bob");
  join(&c, "cid");
  ASSERT_TRUE(client_open(&stranger, s.port, "127.0.0.2"));
  stranger.tries = 1;
  stranger.timeout_ms = 200;
  stranger.user = "eve";
  Packet_t dropped = request(&stranger, net::kGetLicense);
  put_feature(&dropped, "f");
  Packet_t no_reply{};
  EXPECT_FALSE(transact(&stranger, dropped, &no_reply));
  EXPECT_EQ(withdraw_or_get(&a, 0), 'K');
  EXPECT_EQ(withdraw_or_get(&b, 0), 'K');
  EXPECT_EQ(withdraw_or_get(&c, 0), 'N');
  EXPECT_EQ(withdraw_or_get(&c, kQueue), 'q');
  // ann's token is set aside for cid, who then takes it.
  EXPECT_EQ(give_back(&a, "f"), 'K');
  EXPECT_EQ(withdraw_or_get(&c, 0), 'K');
  // A request the server never knew of is refused too.
  EXPECT_EQ(status(get(&a, "nope", 0)), 'N');
  // STATS counts them once they are written (within a second).
  std::map<char, uint64_t> counts;
  for (auto until = Clock::now() + milliseconds(3000);
       Clock::now() < until && counts[net::kStatUsageEvents] < 13;) {
    std::this_thread::sleep_for(milliseconds(100));
    counts = server_stats(&a);
  }
  EXPECT_EQ(counts[net::kStatUsageEvents], 13u);
  EXPECT_EQ(counts[net::kStatUsageLost], 0u);
  ASSERT_NO_FATAL_FAILURE(stop_server());

  EXPECT_EQ(db_rows(db(),
                    "SELECT kind, feature, tokens, user, status, reason FROM event_log"
                    " ORDER BY id"),
            (std::vector<std::string>{
                "server-start|-|-|-|-|-",
                "pack|f|2|-|-|-",
                "master-change|-|-|-|-|-",
                "denial|f|1|eve|-|address-filter",
                "grant|f|1|ann|-|GETLICENSE",
                "grant|f|1|bob|-|GETLICENSE",
                "denial|f|1|cid|N|none-free",
                "queue-enter|f|1|cid|-|-",
                "return|f|1|ann|-|RETURN",
                "set-aside|f|1|cid|-|queue",
                "queue-end|f|1|cid|-|granted",
                "grant|f|1|cid|-|GETLICENSE",
                "denial|nope|1|ann|N|unknown-feature",
                "server-stop|-|-|-|-|-",
            }));
  EXPECT_EQ(db_rows(db(), "SELECT DISTINCT server FROM event_log"),
            std::vector<std::string>{host_name()});
  // A grant names its client's session and pack.
  EXPECT_EQ(db_rows(db(),
                    "SELECT count(*) FROM event_log WHERE kind = 'grant' AND host = 'testhost'"
                    " AND cid > 0 AND pid > 0 AND addr IS NOT NULL AND pack_number = 1"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(db_rows(db(),
                    "SELECT sum(checkouts), sum(denials), sum(queued), sum(waits), max(peak),"
                    " max(owned) FROM hourly_named WHERE feature = 'f'"),
            std::vector<std::string>{"3|2|1|1|2|2"});
  // The wait is in the event and in the hour's rollup.
  std::vector<std::string> wait =
      db_rows(db(),
              "SELECT e.wait_ms = h.wait_ms_total FROM event_log e, hourly_named h"
              " WHERE e.kind = 'queue-end' AND h.feature = 'f' AND h.waits = 1");
  EXPECT_EQ(wait, std::vector<std::string>{"1"});
}

TEST_F(UsageTest, ARestartKeepsTheHistory) {
  start("PACK f 1 1 2\n");
  ProtoClient a;
  join(&a, "ann");
  EXPECT_EQ(withdraw_or_get(&a, 0), 'K');
  ASSERT_NO_FATAL_FAILURE(stop_server());
  start("PACK f 1 1 2\n");
  ProtoClient b;
  join(&b, "bob");
  EXPECT_EQ(withdraw_or_get(&b, 0), 'K');
  ASSERT_NO_FATAL_FAILURE(stop_server());
  EXPECT_EQ(db_rows(db(),
                    "SELECT kind, user FROM event_log WHERE kind IN ('server-start', 'grant',"
                    " 'server-stop') ORDER BY id"),
            (std::vector<std::string>{"server-start|-", "grant|ann", "server-stop|-",
                                      "server-start|-", "grant|bob", "server-stop|-"}));
  EXPECT_EQ(db_rows(db(), "SELECT sum(checkouts), sum(users) FROM hourly"),
            std::vector<std::string>{"2|2"});
}

TEST_F(UsageTest, AnEmptyUsageDBRecordsNothing) {
  start("PACK f 1 1 2\n", {"UsageDB="});
  ProtoClient a;
  join(&a, "ann");
  EXPECT_EQ(withdraw_or_get(&a, 0), 'K');
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(server_stats(&a)[net::kStatUsageEvents], 0u);
  ASSERT_NO_FATAL_FAILURE(stop_server());
  EXPECT_NE(access(db().c_str(), F_OK), 0) << "a usage database was made";
}

// A client takes and gives back tokens as fast as it can; the server is
// killed. Every grant answered more than a second and a half before the
// kill is in the database, which opens and checks whole.
TEST_F(UsageTest, KillMinus9LosesAtMostTheLastSecond) {
  start("PACK f 1 1 5\n");
  ProtoClient a;
  join(&a, "ann");
  std::vector<Clock::time_point> granted;
  auto until = Clock::now() + milliseconds(2500);
  while (Clock::now() < until) {
    if (withdraw_or_get(&a, 0) == 'K') granted.push_back(Clock::now());
    ASSERT_EQ(give_back(&a, "f"), 'K');
  }
  Clock::time_point killed = Clock::now();
  ASSERT_EQ(kill(s.proc.pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(5000)), 128 + SIGKILL);
  ASSERT_GT(granted.size(), 100u);

  EXPECT_EQ(db_rows(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  size_t old = 0;
  for (Clock::time_point t : granted) old += t < killed - milliseconds(1500);
  std::vector<std::string> n = db_rows(db(), "SELECT count(*) FROM events WHERE kind = 1");
  ASSERT_EQ(n.size(), 1u);
  size_t recorded = std::stoul(n[0]);
  EXPECT_GE(recorded, old) << granted.size() << " granted";
  // A grant whose reply the kill stopped may be there too.
  EXPECT_LE(recorded, granted.size() + 1);
}

// The database on a full file system: grants go on, the events are counted
// lost (STATS), the log says so once, and once there is room recording
// resumes with a `lost` event.
TEST_F(UsageTest, FullDiskStopsRecordingNotGrants) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs needs root";
  TempDir store;
  SmallFs fs(store.path, 1024 * 1024);
  ASSERT_TRUE(fs.mounted) << "cannot mount a tmpfs: " << fs.error;
  const std::string path = store.file("usage.db");
  start("PACK f 1 1 5\n", {"UsageDB=" + path});
  ProtoClient a;
  join(&a, "ann");
  EXPECT_EQ(withdraw_or_get(&a, 0), 'K');
  EXPECT_EQ(give_back(&a, "f"), 'K');
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(fs.fill());

  uint64_t lost = 0;
  for (auto until = Clock::now() + milliseconds(8000); Clock::now() < until && lost == 0;) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(withdraw_or_get(&a, 0), 'K') << i;
      ASSERT_EQ(give_back(&a, "f"), 'K') << i;
    }
    std::this_thread::sleep_for(milliseconds(200));
    lost = server_stats(&a)[net::kStatUsageLost];
  }
  ASSERT_GT(lost, 0u);
  expect_log("Usage recording stopped: database or disk is full; ");

  fs.unfill();
  EXPECT_EQ(withdraw_or_get(&a, 0), 'K');
  expect_log("Usage recording resumed: ");
  EXPECT_EQ(count_log("Usage recording stopped"), 1);
  ASSERT_NO_FATAL_FAILURE(stop_server());
  std::vector<std::string> lost_rows =
      db_rows(path, "SELECT tokens, detail FROM events WHERE kind = 35");
  ASSERT_EQ(lost_rows.size(), 1u);
  EXPECT_EQ(lost_rows[0].substr(lost_rows[0].find('|')), "|database or disk is full");
  EXPECT_GE(std::stoul(lost_rows[0]), lost);
  EXPECT_EQ(db_rows(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace tlmd::testing
