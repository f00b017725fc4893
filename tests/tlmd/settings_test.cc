// Reading the settings: size values and the rules of each key.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "tlmd/tlmd.h"
#include "util/server.h"

namespace tlmd {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_ini;

// Checks how the settings file turns into the global server settings. A table of texts goes
// straight through parse_size_value; the fixture's tests write an INI file into a temporary
// directory, call get_options and compare server with what they expect. Two environment variables
// point the configuration and the event log at that directory, so a reported error can be read
// back as text. The settings and the last error outlive a call, so the table tests that use them
// reset both and delete the log before each row.
struct SizeCase {
  const char* text;
  SizeParse result;
  long bytes;
};

TEST(SizeValue, ParsesNumbersAndUnits) {
  // Units are case sensitive, so "10K" is refused where "1.5k" gives 1.5 * 1024 = 1536. A fraction
  // of a byte is cut off, not rounded: "0.6" gives 0. "1e30m" is a well-formed number but far
  // beyond a long, and counts as a bad number.
  const SizeCase cases[] = {
      {"2m", SizeParse::kOk, 2 * 1048576},  {"100", SizeParse::kOk, 100},
      {"1.5k", SizeParse::kOk, 1536},       {"1.5 kbytes", SizeParse::kOk, 1536},
      {"7 bytes", SizeParse::kOk, 7},       {"0.6", SizeParse::kOk, 0},
      {"10K", SizeParse::kBadUnits, -1},    {"3 MB", SizeParse::kBadUnits, -1},
      {"3x", SizeParse::kBadUnits, -1},     {"big", SizeParse::kBadNumber, -1},
      {"", SizeParse::kBadNumber, -1},      {"-5", SizeParse::kBadNumber, -1},
      {"inf", SizeParse::kBadNumber, -1},   {"nan", SizeParse::kBadNumber, -1},
      {"1e30m", SizeParse::kBadNumber, -1},
  };
  for (const SizeCase& c : cases) {
    // The refused rows expect this -1 back, so a parser that stored the 10 of "10K" before it
    // rejected the unit would fail here.
    long bytes = -1;
    EXPECT_EQ(parse_size_value(c.text, &bytes), c.result) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

class GetOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_reset();
    service_reset();
    setenv("TLMD_CONFIG_DIR", dir.path.c_str(), 1);
    setenv("TLMD_EVENT_LOG", dir.file("events").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process; left set, these would steer later tests to
    // this fixture's directory.
    unsetenv("TLMD_CONFIG_DIR");
    unsetenv("TLMD_EVENT_LOG");
    server_reset();
  }
  std::string events() { return read_file(dir.file("events")); }
  TempDir dir;
};

TEST_F(GetOptionsTest, AppliesEveryKey) {
  write_ini(dir,
            {"Debugging=on", "Verbosity=7", "StartTime=12", "Zombie=300", "ResourceFile=/r.txt",
             "LogFile=/l.log", "LogFileSizeLimit=2k", "Port=7400", "SomethingElse=ignored"});
  get_options();
  EXPECT_TRUE(server.debug_flush);
  EXPECT_EQ(server.verbosity, 7);
  EXPECT_EQ(server.init_period, 12);
  EXPECT_EQ(server.zombie_period, 300);
  EXPECT_EQ(server.resource_file, "/r.txt");
  EXPECT_EQ(server.log_file, "/l.log");
  EXPECT_EQ(server.max_log_size, 2048);
  EXPECT_EQ(server.port_setting, 7400);
  EXPECT_EQ(events(), "");
  EXPECT_EQ(last_error(), 0);
}

TEST_F(GetOptionsTest, EmptyValuesLeaveSettingsAlone) {
  // Values set beforehand show whether a key was applied. Debugging is not in the file at all, yet
  // its flag goes from true to false, while the empty Verbosity keeps the 5.
  server.verbosity = 5;
  server.debug_flush = true;
  write_ini(dir, {"Verbosity=", "LogFile="});
  get_options();
  EXPECT_EQ(server.verbosity, 5);
  EXPECT_EQ(server.log_file, "");
  EXPECT_FALSE(server.debug_flush) << "Debugging is read even when empty";
}

TEST_F(GetOptionsTest, BadValuesAreReportedAndStillAssigned) {
  // "30s" is reported but its leading 30 is still used, and 179 is one below the minimum of 180.
  write_ini(dir, {"Debugging=yes", "Verbosity=0", "StartTime=30s", "Zombie=179"});
  get_options();
  EXPECT_FALSE(server.debug_flush) << "only a second character 'n' turns it on";
  EXPECT_EQ(server.verbosity, 0);
  EXPECT_EQ(server.init_period, 30);
  EXPECT_EQ(server.zombie_period, 179);
  std::string ev = events();
  EXPECT_NE(ev.find("bad number after -v: 0\n"), std::string::npos) << ev;
  EXPECT_NE(ev.find("bad number after -s: 30s\n"), std::string::npos) << ev;
  EXPECT_NE(ev.find("Minimum -z (zombie) period is 180 seconds\n"), std::string::npos) << ev;
  EXPECT_GT(last_error(), 0) << "a reported error never reads as success";
}

// The settings of keys, sessions and peers: a good value is taken, a bad
// one reported and the default kept; a dead time below two PING intervals
// is raised to two.
TEST_F(GetOptionsTest, SecurityAndPeerSettings) {
  struct Case {
    std::vector<std::string> ini;
    long auth_window, ping_interval, peer_dead_time;
    bool require_secret, unknown_peers;
    const char* event;  // in the event log; "" = none
  };
  // A row states the three times in full, so it also pins the defaults of 30, 1 and 3 seconds. In
  // the last row 5 is below 2 * 4, so the dead time becomes 8; a dead time of 20 with an interval
  // of 5 stays.
  const Case cases[] = {
      {{"AuthWindow=60", "RequireSessionSecret=1", "AcceptUnknownPeers=yes"},
       60,
       1,
       3,
       true,
       true,
       ""},
      {{"AuthWindow=0"}, 30, 1, 3, false, false, "bad number of seconds (1 to 3600): 0"},
      {{"RequireSessionSecret=2"}, 30, 1, 3, false, false, "not 0 or 1: 2"},
      {{"PingInterval=5", "PeerDeadTime=20"}, 30, 5, 20, false, false, ""},
      {{"PingInterval=0"}, 30, 1, 3, false, false, "bad number of seconds (1 to 60): 0"},
      {{"PingInterval=4", "PeerDeadTime=5"},
       30,
       4,
       8,
       false,
       false,
       "less than twice PingInterval (4): using 8 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini.front());
    server_reset();
    service_reset();
    // Without this, an event from the row before could satisfy this row's search or spoil a row
    // that expects none.
    std::remove(dir.file("events").c_str());
    write_ini(dir, c.ini);
    get_options();
    EXPECT_EQ(server.auth_window, c.auth_window);
    EXPECT_EQ(server.ping_interval, c.ping_interval);
    EXPECT_EQ(server.peer_dead_time, c.peer_dead_time);
    EXPECT_EQ(server.require_session_secret, c.require_secret);
    EXPECT_EQ(server.accept_unknown_peers, c.unknown_peers);
    if (c.event[0] == '\0')
      EXPECT_EQ(events(), "");
    else
      EXPECT_NE(events().find(c.event), std::string::npos) << events();
  }
}

// The level VERBOSE keeps in LevelFile is read after the settings and wins.
TEST_F(GetOptionsTest, LevelFileWins) {
  write_ini(dir, {"Verbosity=4", "LevelFile=level.ini"});
  testing::write_file(dir.file("level.ini"), "[Orva LM]\nVerbosity=8\n");
  get_options();
  EXPECT_EQ(server.verbosity, 8);
  testing::write_file(dir.file("level.ini"), "");
  // There is no reset in between: reading again has to bring the 8 back down to the 4 of the
  // settings file.
  get_options();
  EXPECT_EQ(server.verbosity, 4) << "an empty level file leaves the setting";
}

TEST_F(GetOptionsTest, ControlCharactersCannotSplitAnEvent) {
  service_error("first\nsecond");
  // The first newline found must be the last character, so the one inside the message was not
  // written as it came.
  EXPECT_EQ(events().find('\n'), events().size() - 1) << events();
}

// A Port setting outside 1..65535, or not a plain number, is reported as an
// error event and leaves the port as it was.
TEST_F(GetOptionsTest, OutOfRangeOrNotANumberIsReportedAndIgnored) {
  struct Case {
    const char* value;
    int port;  // the setting afterwards; 0 is none
  };
  const Case cases[] = {{"1", 1},     {"65535", 65535}, {"0", 0},   {"65536", 0},
                        {"99999", 0}, {"-7400", 0},     {"74x", 0}, {"+7400", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    server_reset();
    service_reset();
    std::remove(dir.file("events").c_str());
    write_ini(dir, {std::string("Port=") + c.value});
    get_options();
    EXPECT_EQ(server.port_setting, c.port);
    std::string logged = events();
    if (c.port == 0) {
      // The newline ends the search text, so the event must quote the whole value, and nothing may
      // follow it.
      EXPECT_NE(logged.find(std::string("bad port number: ") + c.value + "\n"), std::string::npos)
          << logged;
      EXPECT_GT(last_error(), 0) << "the error stops the service";
    } else {
      EXPECT_EQ(logged, "");
      EXPECT_EQ(last_error(), 0);
    }
  }
}

}  // namespace
}  // namespace tlmd
