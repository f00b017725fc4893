// The tlm tool run as a user runs it, against a real server: its tables and
// JSON, checkout until a signal, the data and administrative subcommands,
// and its exit statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "net/packet.h"
#include "support/e2e.h"

namespace tlmd::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Starts the tlm program as a child process and judges it by its exit status, standard output and
// standard error. ToolTest starts a server on settings the test chooses; tool() and tool_json()
// run the program to its end, while spawn() and finish() serve the tests that need it alive in
// between. Library connections opened in the test process hold tokens for the tool to report or
// remove. FakeServer takes the real server's place where a fixed reply is needed. Tests that use
// the server call start() first, or get it from ToolCatalogueTest's SetUp.
struct Result {
  int status = -1;  // exit status; 128 + signal for a signal death
  std::string out, err;
};

// A started tool process, its streams going to files in dir.
struct Child {
  pid_t pid = -1;
  // Paths of the files the streams go to, not their contents, so a test can read them while the
  // process still runs.
  std::string out, err;
};

// Starts the tool and returns at once; the caller must pass the child to finish(), which collects
// it. The tag names the three stream files, so two children of one directory need different tags,
// or the second would truncate the first one's output.
Child spawn(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args,
            const std::string& input = "") {
  Child c{-1, dir.file(tag + ".out"), dir.file(tag + ".err")};
  std::string in = dir.file(tag + ".in");
  write_file(in, input);
  std::vector<std::string> argv = {TLM_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork, as this process may have other threads: the child then only opens
  // files, moves descriptors and calls execv.
  std::vector<char*> argp = c_strings(argv);
  c.pid = fork();
  if (c.pid == 0) {
    dup2(open(in.c_str(), O_RDONLY), STDIN_FILENO);
    dup2(open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    dup2(open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    execv(argp[0], argp.data());
    // Reached only when execv failed. _exit leaves without running the exit handlers and flushing
    // the stdio buffers copied from the test process; 127 is the status a shell gives for a
    // command not found.
    _exit(127);
  }
  return c;
}

// The exit status, or -1 when still running after timeout (then killed).
int finish(const Child& c, milliseconds timeout) {
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG makes this return 0 while the child runs. Success collects the child, so finish()
    // works once for each child.
    if (waitpid(c.pid, &st, WNOHANG) == c.pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Tested after waitpid, so a child that has ended by the deadline still gives its real status.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(c.pid, SIGKILL);
      // Collects the killed child, which would otherwise stay as a zombie process until the tests
      // end.
      waitpid(c.pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// A newline at the very end adds no empty last element, so the size is the number of lines
// printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Splits at runs of blanks, so column widths do not matter to the caller. An empty column would
// vanish and shift those after it.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One server and one directory of tool output for each test. The server is not started in a SetUp
// here, because each test brings its own packs and settings.
class ToolTest : public ::testing::Test {
 protected:
  // Writes the pack and reservation files before the server starts, since its settings name them.
  // An ASSERT failing in here ends only this method; the calling test goes on.
  void start(const std::string& packs, const std::string& resv = "",
             std::vector<std::string> ini = {}) {
    write_file(s.dir.file("packs.txt"), packs);
    write_file(s.dir.file("resv.txt"), resv);
    // StartTime=0 leaves no initialization period to wait out, and Verbosity=4 is the value the
    // verbosity tests expect to read back first.
    ini.insert(ini.begin(), {"StartTime=0", "Verbosity=4", "PackFile=" + s.dir.file("packs.txt"),
                             "ResourceFile=" + s.dir.file("resv.txt")});
    ASSERT_TRUE(start_test_server(&s, ini)) << read_file(s.proc.stderr_path);
    server = "127.0.0.1:" + std::to_string(s.port);
  }
  // The tool with --server of the test server before args.
  Result tool(std::vector<std::string> args, const std::string& input = "") {
    // The option belongs to the tool and not to a subcommand, so it goes in front. args is a copy,
    // so the caller's list stays as it was.
    args.insert(args.begin(), {"--server", server});
    return tool_raw(args, input);
  }
  // For runs that bring their own --server or none. The status is -1 when the tool had to be
  // killed after 20 seconds.
  Result tool_raw(const std::vector<std::string>& args, const std::string& input = "") {
    // The counter gives each run its own files, so no later run overwrites what an earlier one
    // printed.
    Child c = spawn(io, "run" + std::to_string(++runs_), args, input);
    Result r;
    r.status = finish(c, milliseconds(20000));
    r.out = read_file(c.out);
    r.err = read_file(c.err);
    return r;
  }
  // Only for commands that should succeed, as a status other than 0 is a failure here. Tests of
  // failing commands call tool() and parse the output themselves.
  json tool_json(std::vector<std::string> args) {
    args.push_back("--json");
    Result r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // With the last argument false, bad JSON gives a discarded value instead of an exception.
    return json::parse(r.out, nullptr, false);
  }
  // A library client of the test server holding tokens.
  std::unique_ptr<tlm::Connection> holder(const std::string& user, const std::string& host,
                                          const std::string& display) {
    tlm::Options o;
    o.servers = {server};
    o.user = user;
    o.host = host;
    o.display = display;
    o.keepalive_thread = false;
    auto c = std::make_unique<tlm::Connection>(o);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // method that returns one. A test goes on with the connection even when opening it failed.
    EXPECT_EQ(c->open(), tlm::kOk);
    return c;
  }
  // Hands the status back unchecked, as some tests want a refusal such as kNoLicenses.
  int take(tlm::Connection* c, const std::string& feature, int tokens) {
    tlm::CheckoutRequest req;
    req.feature = feature;
    req.tokens = tokens;
    return c->checkout(req);
  }

  UtcTimeZone utc;  // the tool inherits TZ=UTC, so its times are known
  TestServer s;
  // Apart from the server's own directory, which some tests also use as its data directory.
  TempDir io;
  std::string server;
  int runs_ = 0;
};

// f: two packs, a soft limit on the first and two tokens reserved for alice
// (taken from the first pack); g: unlimited.
constexpr char kPacks[] =
    "PACK f 1 1 10 softlimit=8\n"
    "PACK f 2.3 2 5\n"
    "PACK g 4 1 U\n";
// Feature, group, user and count: the second field, team, comes back as the group of alice's
// grant.
constexpr char kResv[] = "f:team:alice:2\n";

// Begins each test with three tokens of f in use: one of alice's two reserved ones and two of
// bob's from the free pool. The numbers expected in the tests below start from there.
class ToolCatalogueTest : public ToolTest {
 protected:
  void SetUp() override {
    start(kPacks, kResv);
    alice = holder("alice", "hostA", ":5");
    bob = holder("bob", "hostB", "");
    ASSERT_EQ(take(alice.get(), "f", 1), tlm::kOk);  // from her reservation
    ASSERT_EQ(take(bob.get(), "f", 2), tlm::kOk);    // from the free pool
  }
  // Members, so both sessions last through the test body. Being in the derived class, they are
  // destroyed before the server in the base class.
  std::unique_ptr<tlm::Connection> alice, bob;
};

// The row of f sums its packs: 10 + 5 = 15 licenses and 1 + 2 = 3 in use. Both grants come out of
// pack 1, so pack 2.3 shows 0.
TEST_F(ToolCatalogueTest, StatusTableAndJson) {
  Result r = tool({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the output character for character, so a change of a column's width or alignment
  // fails here.
  EXPECT_EQ(r.out,
            "FEATURE  PACK  LICENSES  RESERVED  IN USE  SOFT LIMIT\n"
            "f                    15         2       3           8\n"
            "         1           10         2       3           8\n"
            "         2.3          5         0       0           -\n"
            "g                     U         0       0           -\n"
            "         4            U         0       0           -\n");
  EXPECT_EQ(r.err, "");

  r = tool({"status", "g"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{"FEATURE  PACK  LICENSES  RESERVED  IN USE  SOFT LIMIT",
                                      "g                     U         0       0           -",
                                      "         4            U         0       0           -"}));

  json top = tool_json({"status"});
  EXPECT_EQ(top["schema"], 1);
  EXPECT_EQ(top["address"], server);
  // A reference into top, as are f and g below, so top must neither change nor go away while they
  // are used.
  const json& j = top["features"];
  ASSERT_TRUE(j.is_array()) << top;
  ASSERT_EQ(j.size(), 2u);
  const json& f = j[0];
  EXPECT_EQ(f["feature"], "f");
  EXPECT_EQ(f["licenses"], 15);
  EXPECT_EQ(f["reserved"], 2);
  EXPECT_EQ(f["in_use_reserved"], 1);
  EXPECT_EQ(f["in_use_free"], 2);
  // The sum of the two counts above, 1 reserved and 2 free, and the figure the table shows as IN
  // USE.
  EXPECT_EQ(f["in_use"], 3);
  EXPECT_EQ(f["softlimit"], 8);
  ASSERT_EQ(f["packs"].size(), 2u);
  EXPECT_EQ(f["packs"][0]["number"], 1);
  EXPECT_EQ(f["packs"][0]["subnumber"], 0);
  EXPECT_EQ(f["packs"][0]["licenses"], 10);
  EXPECT_EQ(f["packs"][0]["reserved"], 2);
  EXPECT_EQ(f["packs"][0]["in_use"], 3);
  EXPECT_EQ(f["packs"][1]["number"], 2);
  // The pack written 2.3 in the file splits into number 2 and subnumber 3; pack 1, without a
  // point, has subnumber 0.
  EXPECT_EQ(f["packs"][1]["subnumber"], 3);
  EXPECT_EQ(f["packs"][1]["licenses"], 5);
  EXPECT_EQ(f["packs"][1]["in_use"], 0);
  EXPECT_TRUE(f["packs"][1]["softlimit"].is_null()) << "no soft limit is null: " << f;
  EXPECT_TRUE(f["alias"].is_null());
  const json& g = j[1];
  EXPECT_EQ(g["feature"], "g");
  EXPECT_EQ(g["licenses"], "unlimited") << g;
  EXPECT_EQ(g["available_to_me"], "unlimited") << g;
  ASSERT_EQ(g["packs"].size(), 1u);
  EXPECT_EQ(g["packs"][0]["licenses"], "unlimited");
  EXPECT_EQ(g["packs"][0]["number"], 4);
}

TEST_F(ToolCatalogueTest, UsersTableAndJson) {
  // A third holder leaves with a hold: listed as held.
  auto carol = holder("carol", "hostC", ":1");
  // The hold has to be set before the close: it is what keeps carol's token in use for up to 600
  // seconds after she leaves.
  ASSERT_EQ(carol->set_hold(600), tlm::kOk);
  ASSERT_EQ(take(carol.get(), "f", 1), tlm::kOk);
  ASSERT_EQ(carol->close(), tlm::kOk);

  // Alice's grant of g is made a little after the others.
  std::this_thread::sleep_for(milliseconds(1100));
  ASSERT_EQ(take(alice.get(), "g", 1), tlm::kOk);

  json top = tool_json({"users", "f"});
  EXPECT_EQ(top["schema"], 1);
  EXPECT_EQ(top["feature"], "f");
  const json& j = top["users"];
  ASSERT_TRUE(j.is_array()) << top;
  ASSERT_EQ(j.size(), 3u) << j;
  EXPECT_EQ(j[0]["feature"], "f");
  EXPECT_EQ(j[0]["user"], "alice");
  EXPECT_EQ(j[0]["host"], "hostA");
  EXPECT_EQ(j[0]["display"], ":5");
  EXPECT_TRUE(j[1]["display"].is_null()) << "an empty display is null: " << j[1];
  // The holders are connections of this test process, so its pid is the one reported.
  EXPECT_EQ(j[0]["pid"], getpid());
  EXPECT_EQ(j[1]["cid"], bob->cid());
  EXPECT_EQ(j[0]["tokens"], 1);
  EXPECT_EQ(j[0]["group"], "team");
  EXPECT_EQ(j[0]["state"], "active");
  EXPECT_EQ(j[0]["cid"], alice->cid());
  EXPECT_EQ(j[1]["user"], "bob");
  EXPECT_EQ(j[1]["tokens"], 2);
  EXPECT_EQ(j[2]["user"], "carol");
  EXPECT_EQ(j[2]["state"], "held");
  // Read after the tool's answer, so no time in that answer may be later.
  long now = static_cast<long>(time(nullptr));
  EXPECT_LE(j[0]["started_time"].get<long>(), now);
  EXPECT_GE(j[0]["started_time"].get<long>(), now - 60);
  // Each grant says since when it is held, the same instant in both forms.
  for (const json& u : j) {
    EXPECT_LE(u["since"].get<long>(), now) << u;
    // A grant cannot be older than the session that holds it.
    EXPECT_GE(u["since"].get<long>(), u["started_time"].get<long>()) << u;
    char iso[32];
    time_t since = u["since"].get<long>();
    tm utc_tm{};
    gmtime_r(&since, &utc_tm);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S+00:00", &utc_tm);
    EXPECT_EQ(u["since_iso"], iso);
  }

  // Without a feature: every feature's holders, alice twice, the grant of
  // g held since later than her grant of f.
  json every = tool_json({"users"});
  EXPECT_TRUE(every["feature"].is_null()) << every;
  ASSERT_EQ(every["users"].size(), 4u) << every;
  // The rows go by feature, so the three holders of f come first and the grant of g is last.
  const json& of_g = every["users"][3];
  EXPECT_EQ(of_g["feature"], "g");
  EXPECT_EQ(of_g["cid"], alice->cid());
  // Times are whole seconds, so the pause of 1.1 seconds before the grant of g is what makes this
  // strictly greater.
  EXPECT_GT(of_g["since"].get<long>(), j[0]["since"].get<long>());

  Result r = tool({"users", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(words(rows[0]),
            (std::vector<std::string>{"FEATURE", "CID", "PID", "USER@HOST", "DISPLAY", "TOKENS",
                                      "LID", "SINCE", "STATE"}));
  for (size_t i = 0; i < 3; ++i) {
    // The columns line up: every row as long as the header's start of STATE.
    EXPECT_EQ(rows[i + 1].find(j[i]["state"].get<std::string>()), rows[0].find("STATE")) << r.out;
    char since[32];
    time_t t = j[i]["since"].get<long>();
    tm utc_tm{};
    gmtime_r(&t, &utc_tm);
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &utc_tm);
    // JSON has null where the table prints a dash. The dash also keeps the number of words in a
    // row the same for holders without a display.
    std::string display = j[i]["display"].is_null() ? "" : j[i]["display"].get<std::string>();
    // The SINCE column holds a date and a time with a blank between them, so a row splits into ten
    // words under a header of nine.
    std::vector<std::string> date_time = words(since);
    EXPECT_EQ(
        words(rows[i + 1]),
        (std::vector<std::string>{
            "f", std::to_string(j[i]["cid"].get<long>()), std::to_string(j[i]["pid"].get<long>()),
            j[i]["user"].get<std::string>() + "@" + j[i]["host"].get<std::string>(),
            display.empty() ? "-" : display, std::to_string(j[i]["tokens"].get<int>()),
            std::to_string(j[i]["lid"].get<int>()), date_time[0], date_time[1],
            j[i]["state"].get<std::string>()}));
  }
}

// The server's counts, after the fixture's two grants of f, a denial and a
// grant of g given back.
TEST_F(ToolCatalogueTest, StatsTableAndJson) {
  // Asks for 20 where f has 15 in all, so the request is refused whatever is in use.
  ASSERT_EQ(take(bob.get(), "f", 20), tlm::kNoLicenses);
  ASSERT_EQ(take(bob.get(), "g", 1), tlm::kOk);
  ASSERT_EQ(bob->checkin("g"), tlm::kOk);

  json j = tool_json({"stats"});
  EXPECT_EQ(j["address"], server);
  EXPECT_EQ(j["role"], "master");
  EXPECT_EQ(j["clients"], 3) << "alice, bob and the tool itself";
  EXPECT_EQ(j["peers_up"], 1);
  EXPECT_EQ(j["dropped"],
            (json{{"version", 0}, {"address_filter", 0}, {"client_check", 0}, {"too_long", 0}}));
  // The fixture's two checkouts, the refused one and the one of g make four; a refused request
  // counts as well.
  EXPECT_EQ(j["requests"]["GETLICENSE"], 4);
  EXPECT_EQ(j["requests"]["RETURN"], 1);
  EXPECT_EQ(j["replies"]["N"], 1);
  ASSERT_EQ(j["features"].size(), 2u) << j;
  EXPECT_EQ(j["features"][0], (json{{"feature", "f"},
                                    {"grants", 2},
                                    {"returns", 0},
                                    {"denials", 1},
                                    {"queued", 0},
                                    {"queue_length", 0},
                                    {"in_use", 3}}));
  EXPECT_EQ(j["features"][1]["grants"], 1);
  EXPECT_EQ(j["features"][1]["returns"], 1);

  Result r = tool({"stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines(r.out);
  EXPECT_EQ(words(rows[1]), (std::vector<std::string>{"role", "master"})) << r.out;
  // Finds the row by "f " at the start of a line, with the blank, so other lines that begin with
  // the letter f are passed over.
  auto f_row = std::find_if(rows.begin(), rows.end(),
                            [](const std::string& l) { return l.rfind("f ", 0) == 0; });
  ASSERT_NE(f_row, rows.end()) << r.out;
  EXPECT_EQ(words(*f_row), (std::vector<std::string>{"f", "2", "0", "1", "0", "0", "3"}));
}

TEST_F(ToolCatalogueTest, RemoveBuriesByCidAndByUserAtHost) {
  // A second session of alice on hostA, and one of hers elsewhere that stays.
  auto alice2 = holder("alice", "hostA", "");
  auto away = holder("alice", "hostZ", "");
  ASSERT_EQ(take(alice2.get(), "g", 1), tlm::kOk);
  ASSERT_EQ(take(away.get(), "f", 1), tlm::kOk);
  // Runs the tool anew on each call, so the numbers are the server's at that moment.
  auto in_use = [&](const std::string& feature) {
    return tool_json({"status", feature})["features"][0]["in_use"].get<int>();
  };
  // Alice 1, bob 2 and the session on hostZ 1. Removing bob must leave 2, and removing both
  // sessions on hostA must leave 1.
  ASSERT_EQ(in_use("f"), 4);

  // By CID: bob's two tokens come back.
  json j = tool_json({"remove", std::to_string(bob->cid())});
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["removed"], json::array({bob->cid()})) << j;
  EXPECT_EQ(in_use("f"), 2);

  // By user@host: both of alice's sessions there, not the one on hostZ.
  Result r = tool({"remove", "alice@hostA"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{"Removed session " + std::to_string(alice->cid()),
                                      "Removed session " + std::to_string(alice2->cid())}));
  EXPECT_EQ(in_use("f"), 1);
  EXPECT_EQ(in_use("g"), 0);
  json left = tool_json({"users"})["users"];
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0]["cid"], away->cid());

  // The same removal again finds no session and is an error with status 1, not a silent success.
  r = tool({"remove", "alice@hostA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No session of alice@hostA holds tokens\n");
}

// Every command with --json prints exactly one object with the schema
// version, on success and on failure alike, and nothing on stderr.
TEST_F(ToolTest, EveryCommandAnswersOneJsonObject) {
  start("PACK f 1 1 4\n", "", {"DataDirs=" + s.dir.path});
  // A port found free, where no server should answer, so the request has to run into its timeout.
  std::string nobody = "127.0.0.1:" + std::to_string(free_udp_port());
  struct Case {
    std::vector<std::string> args;
    int status;
    json want;  // fields the object must have, with these values
    bool with_server = true;
  };
  auto error = [](const char* code) { return json{{"error", {{"code", code}}}}; };
  // The rows share one server and depend on their order: put comes before get and rm, verbosity is
  // read as 4 before it is set to 5, and shutdown is last because no later row could reach the
  // server.
  const Case cases[] = {
      {{"status"}, 0, {{"address", server}}},
      {{"users", "f"}, 0, {{"feature", "f"}, {"users", json::array()}}},
      {{"where"}, 0, {{"feature", nullptr}, {"peers", 1}}},
      {{"stats"}, 0, {{"role", "master"}, {"zombies_buried", 0}}},
      {{"put", "d", "hi"}, 0, {{"name", "d"}}},
      {{"get", "d"}, 0, {{"name", "d"}, {"text", "hi"}}},
      {{"rm", "d"}, 0, {{"name", "d"}}},
      {{"log", "hello"}, 0, {{"address", server}}},
      {{"verbosity"}, 0, {{"verbosity", 4}}},
      {{"verbosity", "5"}, 0, {{"verbosity", 5}}},
      {{"dump"}, 0, {{"address", server}}},
      {{"zerolog"}, 0, {{"address", server}}},
      {{"release"}, 0, {{"release", "5.0.5"}}},
      {{"status", "nosuch"},
       1,
       {{"error",
         {{"code", "no_such_feature"},
          {"status", tlm::kNoSuchFeature},
          {"message", "Feature nosuch: No such feature"}}}}},
      {{"checkout", "f", "--tokens", "9"}, 1, error("no_licenses")},
      {{"remove", "999"}, 1, error("client_invalid")},
      {{"remove", "nobody@nowhere"}, 1, error("no_session")},
      {{"get", "absent"}, 1, error("cant_read")},
      {{"verbosity", "12"}, 2, error("usage")},
      {{"remove", "x@"}, 2, error("usage")},
      {{"nosuchcommand"}, 2, error("usage")},
      {{}, 2, error("usage")},
      {{"--server", nobody, "--timeout", "100", "status"}, 3, error("server_down"), false},
      {{"shutdown"}, 0, {{"address", server}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Put at the end even when the command line is wrong or empty, so usage errors are also
    // checked for JSON output.
    args.push_back("--json");
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = c.with_server ? tool(args) : tool_raw(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    json j = json::parse(r.out, nullptr, false);
    // Output that is not JSON parses to a discarded value, which is no object, so the test stops
    // here before the fields are looked up.
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["schema"], 1) << j;
    for (const auto& [key, value] : c.want.items()) {
      if (!value.is_object()) {
        EXPECT_EQ(j[key], value) << j;
        continue;
      }
      // An object is compared field by field, so an error row can name the code alone and leave
      // the message free.
      for (const auto& [inner, v] : value.items()) EXPECT_EQ(j[key][inner], v) << j;
    }
    if (c.status != 0) {
      EXPECT_TRUE(j["error"]["message"].is_string()) << j;
    }
  }
}

// A server address whose port is missing, not a number or outside 1..65535
// is a bad command line, given with --server or in TLM_SERVERS.
TEST_F(ToolTest, MalformedServerAddressIsAUsageError) {
  struct Case {
    const char* address;
    bool from_env;
  };
  const Case cases[] = {{"host:99999", false}, {"host:0", false},
                        {"host:abc", false},   {"host:", false},
                        {":7371", false},      {"127.0.0.1:7371,host:65536", false},
                        {"host:0", true},      {"localhost host:x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    for (bool as_json : {false, true}) {
      std::vector<std::string> args = {"status"};
      if (!c.from_env) args.insert(args.begin(), {"--server", c.address});
      if (as_json) args.push_back("--json");
      // Set only for this run: the child takes it over at the fork, and it is removed before the
      // next case, which may use --server.
      if (c.from_env) setenv("TLM_SERVERS", c.address, 1);
      Result r = tool_raw(args);
      if (c.from_env) unsetenv("TLM_SERVERS");
      // No server runs in this test. Status 2 and not 3 shows that the address was refused as
      // such, before the tool tried to reach anyone.
      EXPECT_EQ(r.status, 2) << r.err << r.out;
      if (as_json) {
        json j = json::parse(r.out, nullptr, false);
        EXPECT_EQ(j["schema"], 1) << r.out;
        EXPECT_EQ(j["error"]["code"], "usage") << r.out;
      } else {
        EXPECT_NE(r.err.find("bad server address"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// A stand-in server on loopback, for a request the real one may not know
// yet: it registers every INIT as CID 1, answers ALIVE and BYE with 'K',
// and every other request with the one reply it was given; it keeps the
// last such request.
class FakeServer {
 public:
  // The socket is bound before the thread starts, so address() is right at once and a request that
  // comes early waits in the socket.
  FakeServer(char status, std::string text) : status_(status), text_(std::move(text)) {
    sock_ = bind_loopback_udp(&addr_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread has to end before the socket is closed, or it would go on with a
  // closed descriptor. The join takes up to one poll interval of 50 ms.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)); }
  // Returns a copy made under the lock, as the serving thread may store another request at any
  // time.
  net::Packet_t last() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_;
  }

 private:
  static constexpr long kPid = 4242;
  void serve() {
    while (!stop_) {
      pollfd pfd{sock_, POLLIN, 0};
      // The timeout lets the loop look at stop_ again when no packet comes; without it the
      // destructor's join could wait forever.
      if (poll(&pfd, 1, 50) <= 0) continue;
      net::Packet_t in{}, out{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (recvfrom(sock_, in.b, sizeof in.b, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0)
        continue;
      char code = static_cast<char>(in.b[net::kOffCode]);
      out.b[net::kOffVersion] = net::kVersionCurrent;
      // The reply repeats the request's sequence number and, as its marker, the request's code,
      // which ties it to that request.
      out.b[net::kOffSequence] = in.b[net::kOffSequence];
      out.b[net::kOffMarker] = static_cast<unsigned char>(code);
      // The default for all requests; the block below replaces it with the status under test.
      out.b[net::kOffCode] = net::kStOk;
      net::hex_put(out.b + net::kOffCid, 1, net::kLenCid);
      net::hex_put(out.b + net::kOffPid, kPid, net::kLenPid);
      // Leaving these three out keeps last_ on the request under test, even when the tool says
      // goodbye afterwards.
      if (code != net::kInit && code != net::kAlive && code != net::kBye) {
        out.b[net::kOffCode] = static_cast<unsigned char>(status_);
        net::field_put(out.b + net::kOffMessage, text_.c_str(), net::kLenLongText);
        // The lock ends with this block, so it is not held while sending. The request is stored
        // before the reply goes out, so a tool that has its answer implies that last() is up to
        // date.
        std::lock_guard<std::mutex> lk(mu_);
        last_ = in;
      }
      sendto(sock_, out.b, sizeof out.b, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  char status_;
  std::string text_;
  int sock_ = -1;
  sockaddr_in addr_{};
  // Written by the test's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards last_, the one other member both threads use while the server runs and one of them
  // changes.
  std::mutex mu_;
  net::Packet_t last_{};
  std::thread thread_;
};

TEST_F(ToolTest, RereadSaysWhatChangedOrWhy) {
  struct Case {
    char status;
    std::string text;  // at 224 of the reply
    int exit;
    std::string shown;  // what the tool says
    const char* code;   // the JSON error code, or nullptr
  };
  const std::string changed =
      "Pack file \"/etc/tlmd/packs.txt\" reread: 1 added, 2 changed, 1 removed, 3 unchanged";
  const std::string bad =
      "Pack file \"x\" not reread, nothing changed: x, line 3: count must be 1 to 268435454 or U";
  const Case cases[] = {
      {'K', changed, 0, changed, nullptr},
      {'e', bad, 1, bad, "not_reread"},
      {'e', "", 1, "refused: not an administrative host", "not_admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    FakeServer fake(c.status, c.text);
    Result r = tool_raw({"--server", fake.address(), "reread"});
    EXPECT_EQ(r.status, c.exit) << r.err;
    // The same sentence goes to standard output on success and to standard error on failure, and
    // the other stream stays empty.
    EXPECT_EQ(c.exit == 0 ? r.out : r.err, c.shown + "\n");
    EXPECT_EQ(c.exit == 0 ? r.err : r.out, "");
    // A header-only request with the session's identity.
    net::Packet_t req = fake.last();
    EXPECT_EQ(req.b[net::kOffCode], 'X');
    // The fake server gave out CID 1 at INIT, so finding 1 here shows that the tool sends the
    // request within its session.
    EXPECT_EQ(net::hex_get(req.b + net::kOffCid, net::kLenCid), 1);
    EXPECT_NE(req.b[net::kOffUser], 0);

    r = tool_raw({"--server", fake.address(), "reread", "--json"});
    EXPECT_EQ(r.status, c.exit) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_EQ(j["schema"], 1) << r.out;
    if (c.code == nullptr) {
      EXPECT_EQ(j["message"], c.shown) << j;
    } else {
      EXPECT_EQ(j["error"]["code"], c.code) << j;
      EXPECT_EQ(j["error"]["message"], c.shown) << j;
    }
  }
}

// Against the real server, once it serves REREAD: the changed pack file is
// what the server grants from then on.
TEST_F(ToolTest, RereadTakesTheChangedPackFile) {
  start("PACK f 1 1 3\n");
  // Written while the server runs on the old file: f grows from 3 to 5 and h is new. Neither may
  // depend on a restart.
  write_file(s.dir.file("packs.txt"), "PACK f 1 1 5\nPACK h 2 1 2\n");
  Result r = tool({"reread"});
  if (r.status == 1 && r.err.find("Service unavailable") != std::string::npos)
    GTEST_SKIP() << "this server answers REREAD as an unknown request";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("reread"), std::string::npos) << r.out;
  json features = tool_json({"status"})["features"];
  ASSERT_EQ(features.size(), 2u) << features;
  EXPECT_EQ(features[0]["licenses"], 5);
  EXPECT_EQ(features[1]["feature"], "h");
}

TEST_F(ToolTest, CheckoutHoldsUntilASignal) {
  start("PACK f 1 1 3\n");
  struct Case {
    int signal;
    const char* hold;  // --hold, or nullptr
    bool json;         // --json: says it holds them as an object
  };
  // The case with a hold has to be last. It leaves 2 of the 3 tokens held, so another checkout of
  // 2 would be refused.
  for (const Case& c : {Case{SIGINT, nullptr, false}, Case{SIGTERM, "600", true}}) {
    SCOPED_TRACE(c.signal);
    std::vector<std::string> args = {"--server", server, "checkout", "f", "--tokens", "2"};
    if (c.hold != nullptr) args.insert(args.end(), {"--hold", c.hold});
    if (c.json) args.push_back("--json");
    // spawn() and not tool(), which would wait for an end that comes only with the signal.
    Child child = spawn(io, "checkout" + std::to_string(c.signal), args);
    // The tool must have its tokens before the server is asked about them or the signal is sent;
    // its own message is the sign of that.
    ASSERT_TRUE(wait_for_text(child.out, c.json ? "\"hold_secs\": 600" : "Holding 2 tokens of f",
                              milliseconds(10000)))
        << read_file(child.err);
    if (c.json) {
      json held = json::parse(read_file(child.out), nullptr, false);
      EXPECT_EQ(held["schema"], 1) << held;
      EXPECT_EQ(held["feature"], "f");
      EXPECT_EQ(held["tokens"], 2);
    }

    json users = tool_json({"users", "f"})["users"];
    ASSERT_EQ(users.size(), 1u) << users;
    EXPECT_EQ(users[0]["pid"], child.pid);
    EXPECT_EQ(users[0]["tokens"], 2);
    EXPECT_EQ(users[0]["state"], "active");

    kill(child.pid, c.signal);
    // Status 0 means that the tool caught the signal and ended by itself. Death by the signal
    // would give 128 + 2 = 130 for SIGINT, or 143 for SIGTERM.
    EXPECT_EQ(finish(child, milliseconds(10000)), 0) << read_file(child.err);
    json status = tool_json({"status", "f"})["features"];
    users = tool_json({"users", "f"})["users"];
    if (c.hold == nullptr) {
      EXPECT_EQ(status[0]["in_use"], 0) << "the tokens came back";
      EXPECT_EQ(users.size(), 0u) << users;
    } else {
      EXPECT_EQ(status[0]["in_use"], 2) << "the tokens stay held";
      ASSERT_EQ(users.size(), 1u) << users;
      EXPECT_EQ(users[0]["state"], "held");
    }
  }
}

TEST_F(ToolTest, QueuedCheckoutWaitsForTheToken) {
  start("PACK f 1 1 1\n");
  Child first = spawn(io, "first", {"--server", server, "checkout", "f"});
  ASSERT_TRUE(wait_for_text(first.out, "Holding 1 token of f", milliseconds(10000)))
      << read_file(first.err);
  Child queued = spawn(io, "queued", {"--server", server, "checkout", "f", "--queue"});
  // Waiting for this message makes sure the request is in the queue before the first holder is
  // stopped; otherwise it might find the token free and never queue.
  ASSERT_TRUE(wait_for_text(queued.err, "position 1 in the queue", milliseconds(10000)))
      << read_file(queued.err);
  // The queue notice goes to standard error, so standard output says nothing until the token is
  // really held.
  EXPECT_EQ(read_file(queued.out), "");

  kill(first.pid, SIGINT);
  EXPECT_EQ(finish(first, milliseconds(10000)), 0) << read_file(first.err);
  ASSERT_TRUE(wait_for_text(queued.out, "Holding 1 token of f", milliseconds(10000)))
      << read_file(queued.err);
  json users = tool_json({"users", "f"})["users"];
  ASSERT_EQ(users.size(), 1u) << users;
  EXPECT_EQ(users[0]["pid"], queued.pid);
  kill(queued.pid, SIGINT);
  EXPECT_EQ(finish(queued, milliseconds(10000)), 0) << read_file(queued.err);
}

TEST_F(ToolTest, ExitStatuses) {
  start("PACK one 1 1 1\n");
  // Holds the only token of the feature, so the tool's checkout of one must fail.
  auto other = holder("other", "hostO", "");
  ASSERT_EQ(take(other.get(), "one", 1), tlm::kOk);
  std::string nobody = "127.0.0.1:" + std::to_string(free_udp_port());
  struct Case {
    std::vector<std::string> args;
    bool with_server;
    int status;
    std::string err;  // a part of standard error
  };
  // Status 1 is a refusal by the server, 2 a command line the tool does not accept, and 3 no
  // answer from a server.
  const Case cases[] = {
      {{"status", "nosuch"}, true, 1, "Feature nosuch: No such feature\n"},
      {{"users", "nosuch"}, true, 1, "Feature nosuch: No such feature\n"},
      {{"checkout", "one"}, true, 1, "Feature one: No licenses are currently available\n"},
      {{"nosuchcommand"}, true, 2, "Unknown subcommand: nosuchcommand\n"},
      {{"remove"}, true, 2, "TARGET"},
      {{"checkout", "one", "--tokens", "0"}, true, 2, "--tokens"},
      {{"verbosity", "12"}, true, 2, "not in range 1 to 9"},
      {{}, true, 2, "A subcommand is required"},
      {{"--server", nobody, "--timeout", "100", "status"},
       false,
       3,
       "Server " + nobody + ": License server is down\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = c.with_server ? tool(c.args) : tool_raw(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(ToolTest, WhereDataAndAdministration) {
  // The data directory is the server's own temporary one, so the files that put makes go away with
  // the test.
  start("PACK f 1 1 4\n", "", {"DataDirs=" + s.dir.path});

  json w = tool_json({"where", "f"});
  EXPECT_EQ(w["server"], host_name());
  EXPECT_EQ(w["master"], "this");
  EXPECT_EQ(w["availability"], "available");
  EXPECT_EQ(w["available"], 4);
  EXPECT_EQ(w["ready_secs"], 0);
  EXPECT_EQ(w["peers"], 1) << "the table holds the server itself";
  EXPECT_EQ(w["schema"], 1);
  Result r = tool({"where"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nmaster            this\n"), std::string::npos) << r.out;

  // Data files: from an argument and from standard input.
  EXPECT_EQ(tool({"put", "prefs", "hello world"}).status, 0);
  // A dash as the text means standard input, and so does leaving the text out, as the next line
  // checks. get adds a newline to what was stored.
  EXPECT_EQ(tool({"put", "notes", "-"}, "from stdin").status, 0);
  EXPECT_EQ(tool({"put", "more"}, "no text either").status, 0);
  EXPECT_EQ(tool({"get", "prefs"}).out, "hello world\n");
  EXPECT_EQ(tool({"get", "notes"}).out, "from stdin\n");
  EXPECT_EQ(tool({"get", "more"}).out, "no text either\n");
  EXPECT_EQ(tool({"rm", "prefs"}).status, 0);
  r = tool({"get", "prefs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unable to read file"), std::string::npos) << r.err;

  r = tool({"verbosity"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4\n");
  EXPECT_EQ(tool({"verbosity", "6"}).status, 0);
  // Each run is a new process, so reading 6 back shows that the level is kept in the server.
  EXPECT_EQ(tool({"verbosity"}).out, "6\n");
  EXPECT_EQ(tool({"release"}).out, "5.0.5\n");

  // The words after log are separate arguments; the log line has them joined with single blanks.
  EXPECT_EQ(tool({"log", "hello", "from", "tlm"}).status, 0);
  EXPECT_TRUE(wait_for_text(s.log, "hello from tlm", milliseconds(2000))) << read_file(s.log);
  EXPECT_EQ(tool({"dump"}).status, 0);
  EXPECT_EQ(tool({"shutdown"}).status, 0);
  // The tool's success only says that the server took the request, so the end of the process is
  // awaited apart from it. The server ends with status 255 after a shutdown request.
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(8000)), 255);
}

}  // namespace
}  // namespace tlmd::testing
