// The tlm tool run as a user runs it, against a real server: its tables and
// JSON, checkout until a signal, the data and administrative subcommands,
// and its exit statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "support/e2e.h"

namespace tlmd::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

struct Result {
  int status = -1;  // exit status; 128 + signal for a signal death
  std::string out, err;
};

// A started tool process, its streams going to files in dir.
struct Child {
  pid_t pid = -1;
  std::string out, err;
};

Child spawn(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args,
            const std::string& input = "") {
  Child c{-1, dir.file(tag + ".out"), dir.file(tag + ".err")};
  std::string in = dir.file(tag + ".in");
  write_file(in, input);
  std::vector<std::string> argv = {TLM_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp = c_strings(argv);
  c.pid = fork();
  if (c.pid == 0) {
    dup2(open(in.c_str(), O_RDONLY), STDIN_FILENO);
    dup2(open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    dup2(open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    execv(argp[0], argp.data());
    _exit(127);
  }
  return c;
}

// The exit status, or -1 when still running after timeout (then killed).
int finish(const Child& c, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (waitpid(c.pid, &st, WNOHANG) == c.pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class ToolTest : public ::testing::Test {
 protected:
  void start(const std::string& packs, const std::string& resv = "",
             std::vector<std::string> ini = {}) {
    write_file(s.dir.file("packs.txt"), packs);
    write_file(s.dir.file("resv.txt"), resv);
    ini.insert(ini.begin(), {"StartTime=0", "Verbosity=4", "PackFile=" + s.dir.file("packs.txt"),
                             "ResourceFile=" + s.dir.file("resv.txt")});
    ASSERT_TRUE(start_test_server(&s, ini)) << read_file(s.proc.stderr_path);
    server = "127.0.0.1:" + std::to_string(s.port);
  }
  // The tool with --server of the test server before args.
  Result tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--server", server});
    return tool_raw(args, input);
  }
  Result tool_raw(const std::vector<std::string>& args, const std::string& input = "") {
    Child c = spawn(io, "run" + std::to_string(++runs_), args, input);
    Result r;
    r.status = finish(c, milliseconds(20000));
    r.out = read_file(c.out);
    r.err = read_file(c.err);
    return r;
  }
  json tool_json(std::vector<std::string> args) {
    args.push_back("--json");
    Result r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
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
    EXPECT_EQ(c->open(), tlm::kOk);
    return c;
  }
  int take(tlm::Connection* c, const std::string& feature, int tokens) {
    tlm::CheckoutRequest req;
    req.feature = feature;
    req.tokens = tokens;
    return c->checkout(req);
  }

  UtcTimeZone utc;  // the tool inherits TZ=UTC, so its times are known
  TestServer s;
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
constexpr char kResv[] = "f:team:alice:2\n";

class ToolCatalogueTest : public ToolTest {
 protected:
  void SetUp() override {
    start(kPacks, kResv);
    alice = holder("alice", "hostA", ":5");
    bob = holder("bob", "hostB", "");
    ASSERT_EQ(take(alice.get(), "f", 1), tlm::kOk);  // from her reservation
    ASSERT_EQ(take(bob.get(), "f", 2), tlm::kOk);    // from the free pool
  }
  std::unique_ptr<tlm::Connection> alice, bob;
};

TEST_F(ToolCatalogueTest, StatusTableAndJson) {
  Result r = tool({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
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

  json j = tool_json({"status"});
  ASSERT_TRUE(j.is_array()) << j;
  ASSERT_EQ(j.size(), 2u);
  const json& f = j[0];
  EXPECT_EQ(f["feature"], "f");
  EXPECT_EQ(f["licenses"], 15);
  EXPECT_EQ(f["reserved"], 2);
  EXPECT_EQ(f["in_use_reserved"], 1);
  EXPECT_EQ(f["in_use_free"], 2);
  EXPECT_EQ(f["in_use"], 3);
  EXPECT_EQ(f["softlimit"], 8);
  ASSERT_EQ(f["packs"].size(), 2u);
  EXPECT_EQ(f["packs"][0]["number"], 1);
  EXPECT_EQ(f["packs"][0]["subnumber"], 0);
  EXPECT_EQ(f["packs"][0]["licenses"], 10);
  EXPECT_EQ(f["packs"][0]["reserved"], 2);
  EXPECT_EQ(f["packs"][0]["in_use"], 3);
  EXPECT_EQ(f["packs"][1]["number"], 2);
  EXPECT_EQ(f["packs"][1]["subnumber"], 3);
  EXPECT_EQ(f["packs"][1]["licenses"], 5);
  EXPECT_EQ(f["packs"][1]["in_use"], 0);
  EXPECT_EQ(f["packs"][1]["softlimit"], 0);
  const json& g = j[1];
  EXPECT_EQ(g["feature"], "g");
  EXPECT_TRUE(g["licenses"].is_null()) << "unlimited is null: " << g;
  ASSERT_EQ(g["packs"].size(), 1u);
  EXPECT_TRUE(g["packs"][0]["licenses"].is_null());
  EXPECT_EQ(g["packs"][0]["number"], 4);
}

TEST_F(ToolCatalogueTest, UsersTableAndJson) {
  // A third holder leaves with a hold: listed as held.
  auto carol = holder("carol", "hostC", ":1");
  ASSERT_EQ(carol->set_hold(600), tlm::kOk);
  ASSERT_EQ(take(carol.get(), "f", 1), tlm::kOk);
  ASSERT_EQ(carol->close(), tlm::kOk);

  json j = tool_json({"users", "f"});
  ASSERT_TRUE(j.is_array()) << j;
  ASSERT_EQ(j.size(), 3u) << j;
  EXPECT_EQ(j[0]["user"], "alice");
  EXPECT_EQ(j[0]["host"], "hostA");
  EXPECT_EQ(j[0]["display"], ":5");
  EXPECT_EQ(j[0]["tokens"], 1);
  EXPECT_EQ(j[0]["group"], "team");
  EXPECT_EQ(j[0]["state"], "active");
  EXPECT_EQ(j[0]["cid"], alice->cid());
  EXPECT_EQ(j[1]["user"], "bob");
  EXPECT_EQ(j[1]["tokens"], 2);
  EXPECT_EQ(j[2]["user"], "carol");
  EXPECT_EQ(j[2]["state"], "held");
  long now = static_cast<long>(time(nullptr));
  EXPECT_LE(j[0]["started_time"].get<long>(), now);
  EXPECT_GE(j[0]["started_time"].get<long>(), now - 60);

  Result r = tool({"users", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(words(rows[0]),
            (std::vector<std::string>{"USER@HOST", "DISPLAY", "TOKENS", "LID", "SINCE", "STATE"}));
  for (size_t i = 0; i < 3; ++i) {
    // The columns line up: every row as long as the header's start of STATE.
    EXPECT_EQ(rows[i + 1].find(j[i]["state"].get<std::string>()), rows[0].find("STATE")) << r.out;
    char since[32];
    time_t t = j[i]["started_time"].get<long>();
    tm utc_tm{};
    gmtime_r(&t, &utc_tm);
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &utc_tm);
    std::string display = j[i]["display"].get<std::string>();
    std::vector<std::string> date_time = words(since);
    EXPECT_EQ(words(rows[i + 1]),
              (std::vector<std::string>{
                  j[i]["user"].get<std::string>() + "@" + j[i]["host"].get<std::string>(),
                  display.empty() ? "-" : display, std::to_string(j[i]["tokens"].get<int>()),
                  std::to_string(j[i]["lid"].get<int>()), date_time[0], date_time[1],
                  j[i]["state"].get<std::string>()}));
  }
}

TEST_F(ToolTest, CheckoutHoldsUntilASignal) {
  start("PACK f 1 1 3\n");
  struct Case {
    int signal;
    const char* hold;  // --hold, or nullptr
  };
  for (const Case& c : {Case{SIGINT, nullptr}, Case{SIGTERM, "600"}}) {
    SCOPED_TRACE(c.signal);
    std::vector<std::string> args = {"--server", server, "checkout", "f", "--tokens", "2"};
    if (c.hold != nullptr) args.insert(args.end(), {"--hold", c.hold});
    Child child = spawn(io, "checkout" + std::to_string(c.signal), args);
    ASSERT_TRUE(wait_for_text(child.out, "Holding 2 tokens of f", milliseconds(10000)))
        << read_file(child.err);

    json users = tool_json({"users", "f"});
    ASSERT_EQ(users.size(), 1u) << users;
    EXPECT_EQ(users[0]["pid"], child.pid);
    EXPECT_EQ(users[0]["tokens"], 2);
    EXPECT_EQ(users[0]["state"], "active");

    kill(child.pid, c.signal);
    EXPECT_EQ(finish(child, milliseconds(10000)), 0) << read_file(child.err);
    json status = tool_json({"status", "f"});
    users = tool_json({"users", "f"});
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
  ASSERT_TRUE(wait_for_text(queued.err, "position 1 in the queue", milliseconds(10000)))
      << read_file(queued.err);
  EXPECT_EQ(read_file(queued.out), "");

  kill(first.pid, SIGINT);
  EXPECT_EQ(finish(first, milliseconds(10000)), 0) << read_file(first.err);
  ASSERT_TRUE(wait_for_text(queued.out, "Holding 1 token of f", milliseconds(10000)))
      << read_file(queued.err);
  json users = tool_json({"users", "f"});
  ASSERT_EQ(users.size(), 1u) << users;
  EXPECT_EQ(users[0]["pid"], queued.pid);
  kill(queued.pid, SIGINT);
  EXPECT_EQ(finish(queued, milliseconds(10000)), 0) << read_file(queued.err);
}

TEST_F(ToolTest, ExitStatuses) {
  start("PACK one 1 1 1\n");
  auto other = holder("other", "hostO", "");
  ASSERT_EQ(take(other.get(), "one", 1), tlm::kOk);
  std::string nobody = "127.0.0.1:" + std::to_string(free_udp_port());
  struct Case {
    std::vector<std::string> args;
    bool with_server;
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"status", "nosuch"}, true, 1, "Feature nosuch: No such feature\n"},
      {{"users", "nosuch"}, true, 1, "Feature nosuch: No such feature\n"},
      {{"checkout", "one"}, true, 1, "Feature one: No licenses are currently available\n"},
      {{"nosuchcommand"}, true, 2, "Unknown subcommand: nosuchcommand\n"},
      {{"users"}, true, 2, "FEATURE"},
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
  start("PACK f 1 1 4\n", "", {"DataDirs=" + s.dir.path});

  json w = tool_json({"where", "f"});
  EXPECT_EQ(w["server"], host_name());
  EXPECT_EQ(w["master"], "this");
  EXPECT_EQ(w["availability"], "available");
  EXPECT_EQ(w["available"], 4);
  EXPECT_EQ(w["ready_secs"], 0);
  EXPECT_EQ(w["peers"], 1) << "the table holds the server itself";
  Result r = tool({"where"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nmaster            this\n"), std::string::npos) << r.out;

  // Data files: from an argument and from standard input.
  EXPECT_EQ(tool({"put", "prefs", "hello world"}).status, 0);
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
  EXPECT_EQ(tool({"verbosity"}).out, "6\n");
  EXPECT_EQ(tool({"release"}).out, "5.0.5\n");

  EXPECT_EQ(tool({"log", "hello", "from", "tlm"}).status, 0);
  EXPECT_TRUE(wait_for_text(s.log, "hello from tlm", milliseconds(2000))) << read_file(s.log);
  EXPECT_EQ(tool({"dump"}).status, 0);
  EXPECT_EQ(tool({"shutdown"}).status, 0);
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(8000)), 255);
}

}  // namespace
}  // namespace tlmd::testing
