// The administrative and log requests, seen from outside: each request's
// reply and what it does to the log, the message level, the INI file and the
// process. Each test runs its own server with no initialization period.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/proto.h"
#include "support/smallfs.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};

// How a kind-1 log line names the client c: user@host,display [CID].
std::string client_tag(const ProtoClient& c) {
  return c.user + "@" + c.host + "," + c.display + " [" + std::to_string(c.cid) + "]";
}

// The keys of an INI file under "[Orva LM]", each with its values in order,
// blanks around the key and the value removed.
std::map<std::string, std::vector<std::string>> ini_keys(const std::string& path) {
  auto trim = [](std::string t) {
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t\r") + 1);
    return t;
  };
  std::map<std::string, std::vector<std::string>> keys;
  bool in_section = false;
  for (const std::string& raw : read_lines(path)) {
    std::string l = trim(raw);
    if (!l.empty() && l[0] == '[') {
      in_section = l == "[Orva LM]";
    } else if (in_section && l.find('=') != std::string::npos) {
      keys[trim(l.substr(0, l.find('=')))].push_back(trim(l.substr(l.find('=') + 1)));
    }
  }
  return keys;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A server at verbosity 4 and one registered local client.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=4"})) << read_file(s.log);
    ASSERT_TRUE(client_open(&c, s.port));
    ASSERT_EQ(client_init(&c), 'K');
  }
  // Waits until the log holds text; the log is flushed once per loop turn.
  void wait_log(const std::string& text) {
    ASSERT_TRUE(wait_for_text(s.log, text, kWait)) << "no \"" << text << "\" in\n"
                                                   << read_file(s.log);
  }
  TestServer s;
  ProtoClient c;
};

struct LogCase {
  char code;
  std::string text;      // sent at 224
  bool dated;            // compare dated messages rather than whole lines
  bool tagged;           // the message is prefixed with the client's tag and ": "
  std::string expected;  // the line, or the message after the tag, with its final '.'
};

void PrintTo(const LogCase& lc, std::ostream* os) { *os << lc.code << " \"" << lc.text << '"'; }

class LogRequestTest : public AdminTest, public ::testing::WithParamInterface<LogCase> {};

// Every log request writes exactly one line; control characters come out as
// '?', so a text can never start a line of its own or forge one.
TEST_P(LogRequestTest, WritesTheTextAsOneLine) {
  const LogCase& lc = GetParam();
  Packet_t reply;
  ASSERT_EQ(simple_request(&c, lc.code, &reply, 0, lc.text), 'K');
  EXPECT_EQ(reply.b[net::kOffMarker], lc.code);
  EXPECT_EQ(reply_text(reply, net::kOffMessage, net::kLenLongText), "");
  std::string want = lc.tagged ? client_tag(c) + ": " + lc.expected : lc.expected;
  ASSERT_NO_FATAL_FAILURE(wait_log(want));
  EXPECT_TRUE(contains(lc.dated ? log_messages(s.log) : read_lines(s.log), want))
      << read_file(s.log);
  if (std::any_of(lc.text.begin(), lc.text.end(), [](char ch) { return ch < 32 || ch == 127; })) {
    EXPECT_EQ(read_file(s.log).find(lc.text), std::string::npos) << "raw text reached the log";
  }
}

// A text that fills the 126-byte message field, so it has no terminator.
const std::string kText126 =
    std::string(60, 'x') + " a full message field " + std::string(39, 'y') + "<end>";

INSTANTIATE_TEST_SUITE_P(
    Admin, LogRequestTest,
    ::testing::Values(LogCase{'C', "plain text, no date", false, false, "plain text, no date"},
                      LogCase{'C', kText126, false, false, kText126},
                      LogCase{'C', "first\nsecond", false, false, "first?second"},
                      LogCase{'C', "bell\x07tab\tdel\x7f\x1f", false, false, "bell?tab?del??"},
                      LogCase{'l', "dated text", true, false, "dated text."},
                      LogCase{'l', "cr\rlf\nend", true, false, "cr?lf?end."},
                      LogCase{'L', "%s%n%d", true, true, "%s%n%d."},
                      LogCase{'L', "user\nline", true, true, "user?line."}),
    [](const ::testing::TestParamInfo<LogCase>& info) {
      return std::string(1, info.param.code) + "_" + std::to_string(info.index);
    });

// The requests that answer with a value or log one line, header otherwise.
struct ReplyCase {
  char code;
  char status;
  const char* text224;  // nullptr: the log file's path
  const char* logged;   // message after the client tag, "" for none
};

TEST_F(AdminTest, RepliesAndTheirLogLines) {
  const ReplyCase cases[] = {
      {'a', 'K', nullptr, ""},
      {'r', 'K', "5.0.5", ""},
      {'d', 'K', "", "DUMP request."},
      {'m', 'e', "", "No message callback installed."},
  };
  for (const ReplyCase& rc : cases) {
    SCOPED_TRACE(std::string("code ") + rc.code);
    Packet_t reply;
    ASSERT_EQ(simple_request(&c, rc.code, &reply), rc.status);
    EXPECT_EQ(reply.b[net::kOffVersion], 'G');
    EXPECT_EQ(reply.b[net::kOffMarker], rc.code);
    EXPECT_EQ(reply_hex(reply, net::kOffCid, net::kLenCid), c.cid);
    EXPECT_EQ(reply_text(reply, net::kOffMessage, net::kLenLongText),
              rc.text224 != nullptr ? rc.text224 : s.log);
    if (*rc.logged == '\0') continue;
    std::string want = client_tag(c) + ": " + rc.logged;
    ASSERT_NO_FATAL_FAILURE(wait_log(want));
    EXPECT_TRUE(contains(log_messages(s.log), want)) << read_file(s.log);
  }
}

TEST_F(AdminTest, VerboseChangesTheLevelAtOnceAndInTheIniFile) {
  Packet_t reply;
  ASSERT_EQ(simple_request(&c, 'Q', &reply), 'K');
  EXPECT_EQ(reply.b[190], 4);
  EXPECT_EQ(reply.b[191] | reply.b[192] | reply.b[193], 0);

  ASSERT_EQ(simple_request(&c, 'v', &reply, 5), 'K');
  EXPECT_EQ(reply.b[net::kOffMarker], 'v');
  std::string changed = client_tag(c) + ": Message level changed to 5.";
  ASSERT_NO_FATAL_FAILURE(wait_log(changed));
  EXPECT_TRUE(contains(log_messages(s.log), changed));
  EXPECT_EQ(read_file(s.log).find("Packet from"), std::string::npos) << "logged at level 4";

  ASSERT_EQ(simple_request(&c, 'Q', &reply), 'K');
  const unsigned char five[] = {5, 0, 0, 0};
  EXPECT_TRUE(std::equal(five, five + 4, reply.b + 190));
  // Level 5 shows every packet's sender (127.0.0.1 is shown as this host's address).
  ASSERT_NO_FATAL_FAILURE(wait_log(" (Local)."));

  // Each key keeps one line of the section; blanks around '=' are the writer's choice.
  std::map<std::string, std::vector<std::string>> ini = ini_keys(s.dir.file("Orva LM.ini"));
  std::map<std::string, std::vector<std::string>> want = {{"Port", {std::to_string(s.port)}},
                                                          {"LogFile", {s.log}},
                                                          {"StartTime", {"0"}},
                                                          {"Verbosity", {"5"}}};
  EXPECT_EQ(ini, want) << read_file(s.dir.file("Orva LM.ini"));

  // The next start reads the stored level; its banner goes to a fresh log.
  kill(s.proc.pid, SIGTERM);
  ASSERT_EQ(wait_exit(&s.proc, kWait), 15);
  std::remove(s.log.c_str());
  ServerProcess again;
  start_server(&again, s.dir);
  ASSERT_NO_FATAL_FAILURE(wait_log("Initialization period"));
  EXPECT_TRUE(contains(log_messages(s.log), "Message level = 5.")) << read_file(s.log);
}

// When the INI file cannot be rewritten (a full file system, root only; an
// unwritable directory) VERBOSE answers 'e' and says why in the log and the
// event log; the level holds for the run and the old INI file stays whole.
TEST(AdminIni, VerboseThatCannotBeSavedSaysSo) {
  TestServer s;
  TempDir logs;
  SmallFs fs(s.dir.path, 256 * 1024);
  ASSERT_TRUE(geteuid() != 0 || fs.mounted) << "cannot mount a tmpfs: " << fs.error;
  s.log = logs.file("tlmd.log");
  std::string events = logs.file("events");
  ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=4"}, {"TLMD_EVENT_LOG=" + events}))
      << read_file(s.log);
  ProtoClient c;
  ASSERT_TRUE(client_open(&c, s.port));
  ASSERT_EQ(client_init(&c), 'K');
  const std::string ini = s.dir.file("Orva LM.ini");
  const std::string before = read_file(ini);

  struct Case {
    const char* what;
    std::function<bool()> fail, mend;
    const char* why;
  };
  const Case cases[] = {
      {"full", [&] { return fs.fill(); }, [&] { return fs.unfill(), true; },
       "No space left on device"},
      {"read-only", [&] { return fs.read_only(true); }, [&] { return fs.read_only(false); },
       fs.mounted ? "Read-only file system" : "Permission denied"},
  };
  int level = 5;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.fail()) {
      EXPECT_FALSE(fs.mounted) << "only the mount can be filled";
      continue;
    }
    Packet_t reply;
    EXPECT_EQ(simple_request(&c, 'v', &reply, level), 'e');
    EXPECT_EQ(reply.b[net::kOffMarker], 'v');
    std::string said = "Message level " + std::to_string(level) +
                       " not saved, it holds until the server stops: can't write \"" + ini +
                       "\": " + k.why;
    EXPECT_TRUE(wait_for_text(s.log, said, kWait)) << read_file(s.log);
    EXPECT_TRUE(wait_for_text(events, said, kWait)) << read_file(events);
    EXPECT_EQ(read_file(ini), before);
    ASSERT_EQ(simple_request(&c, 'Q', &reply), 'K');
    EXPECT_EQ(reply.b[190], level) << "the level holds for the run";
    ASSERT_TRUE(k.mend());
    ++level;
  }
  EXPECT_EQ(simple_request(&c, 'v', nullptr, 7), 'K');
  EXPECT_EQ(ini_keys(ini)["Verbosity"], std::vector<std::string>{"7"}) << read_file(ini);
}

TEST_F(AdminTest, ZerologMovesTheLogToItsOldCopyAndStartsAFreshOne) {
  ASSERT_EQ(simple_request(&c, 'l', nullptr, 0, "before zeroing"), 'K');
  ASSERT_NO_FATAL_FAILURE(wait_log("before zeroing."));
  std::vector<std::string> before = read_lines(s.log);

  Packet_t reply;
  ASSERT_EQ(simple_request(&c, 'Z', &reply), 'K');
  EXPECT_EQ(reply.b[net::kOffMarker], 'Z');
  ASSERT_NO_FATAL_FAILURE(wait_log("Log file zeroed"));
  ASSERT_EQ(simple_request(&c, 'l', nullptr, 0, "after zeroing"), 'K');
  ASSERT_NO_FATAL_FAILURE(wait_log("after zeroing."));

  // <dir>/tlmd.log is saved as <dir>/tlmd.old, holding everything written so far.
  std::string old_path = s.dir.file("tlmd.old");
  std::vector<std::string> old_lines = read_lines(old_path);
  EXPECT_EQ(old_lines, before) << read_file(old_path);

  std::vector<std::string> fresh = log_messages(s.log);
  ASSERT_GE(fresh.size(), 3u) << read_file(s.log);
  EXPECT_EQ(fresh[0], "Log file zeroed. Prior copy in " + old_path + ".");
  EXPECT_EQ(fresh[1].rfind("ORVA LM 5.0.5 started on ", 0), 0u) << fresh[1];
  EXPECT_TRUE(contains(fresh, "Message level = 4."));
  EXPECT_EQ(fresh.back(), "after zeroing.");
  EXPECT_FALSE(contains(fresh, "before zeroing."));
  EXPECT_FALSE(contains(log_messages(old_path), "after zeroing."));
}

TEST_F(AdminTest, DieAnswersAtOnceAndEndsTheServerTwoToThreeSecondsLater) {
  auto sent = std::chrono::steady_clock::now();
  Packet_t reply;
  ASSERT_EQ(simple_request(&c, 'D', &reply), 'K');
  auto answered = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(answered, milliseconds(1000)) << "the reply comes before the wait";
  EXPECT_EQ(reply.b[net::kOffMarker], 'D');

  EXPECT_EQ(wait_exit(&s.proc, milliseconds(1800)), -1) << "ended before two seconds";
  ASSERT_EQ(wait_exit(&s.proc, milliseconds(2700)), 255) << read_file(s.log);
  auto lasted = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(lasted, milliseconds(4200));

  std::vector<std::string> lines = log_messages(s.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutting down service... ORVA LM Terminated.");
  auto die = std::find(lines.begin(), lines.end(), client_tag(c) + ": Request to DIE.");
  EXPECT_NE(die, lines.end()) << read_file(s.log);
  EXPECT_LT(die - lines.begin(), static_cast<long>(lines.size()) - 1);
  EXPECT_NE(read_file(s.dir.file("events")).find("Shutting down service.."), std::string::npos)
      << read_file(s.dir.file("events"));
}

// A sender that is neither this host nor listed in AdminHosts may not stop
// the server, change its level, zero its log, have the state dumped or the
// pack file reread;
// other requests it may make.
TEST_F(AdminTest, RemoteSenderIsRefusedAdministrativeRequests) {
  ProtoClient remote;
  remote.user = "far";
  remote.host = "elsewhere";
  ASSERT_TRUE(client_open(&remote, s.port, "127.0.0.2"));
  ASSERT_EQ(client_init(&remote), 'K');
  std::string ini_before = read_file(s.dir.file("Orva LM.ini"));

  struct Refused {
    char code;
    long arg;
  };
  for (const Refused& r :
       {Refused{'D', 0}, Refused{'v', 7}, Refused{'Z', 0}, Refused{'d', 0}, Refused{'X', 0}}) {
    SCOPED_TRACE(std::string("code ") + r.code);
    Packet_t reply;
    ASSERT_EQ(simple_request(&remote, r.code, &reply, r.arg), 'e');
    EXPECT_EQ(reply.b[net::kOffMarker], r.code);
    std::string refused = std::string("Administrative request ") + r.code + " refused.";
    ASSERT_NO_FATAL_FAILURE(wait_log(refused));
    bool found = false;
    for (const std::string& m : log_messages(s.log))
      found = found || (m.size() >= refused.size() &&
                        m.compare(m.size() - refused.size(), refused.size(), refused) == 0);
    EXPECT_TRUE(found) << read_file(s.log);
  }

  // DIE would have ended the process within three seconds.
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(3500)), -1);
  Packet_t reply;
  ASSERT_EQ(simple_request(&remote, 'Q', &reply), 'K');
  EXPECT_EQ(reply.b[190], 4) << "level unchanged";
  EXPECT_EQ(read_file(s.dir.file("Orva LM.ini")), ini_before);
  EXPECT_EQ(read_file(s.dir.file("tlmd.old")), "");
  EXPECT_EQ(read_file(s.log).find("Log file zeroed"), std::string::npos);
  EXPECT_EQ(read_file(s.log).find("Message level changed"), std::string::npos);
  EXPECT_EQ(read_file(s.log).find("Request to DIE"), std::string::npos);
  EXPECT_EQ(read_file(s.log).find("START OF DUMP"), std::string::npos);
  // The local client is still served as before.
  EXPECT_EQ(simple_request(&c, 'r'), 'K');
}

// AdminHosts names the other hosts whose administrative requests are served;
// a malformed pattern is reported and admits nobody else.
TEST(AdminHosts, PatternAdmitsOtherHosts) {
  struct Case {
    const char* pattern;
    char verbose;        // VERBOSE's answer to 127.0.0.2
    const char* logged;  // a start-up line, or nullptr
  };
  const Case cases[] = {
      {"127.0.0.2", 'K', nullptr},
      {"127.0.0.1-9", 'K', nullptr},
      {"10.*.*.*", 'e', nullptr},
      {"127.0.0", 'e', "AdminHosts \"127.0.0\" is not an address pattern: ignored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    TestServer s;
    ASSERT_TRUE(start_test_server(&s, {"StartTime=0", std::string("AdminHosts=") + c.pattern}))
        << read_file(s.log);
    ProtoClient remote;
    ASSERT_TRUE(client_open(&remote, s.port, "127.0.0.2"));
    ASSERT_EQ(client_init(&remote), 'K');
    EXPECT_EQ(simple_request(&remote, 'v', nullptr, 5), c.verbose);
    if (c.logged != nullptr) {
      EXPECT_TRUE(wait_for_text(s.log, c.logged, kWait)) << read_file(s.log);
    }
  }
}

}  // namespace
}  // namespace tlmd::testing
