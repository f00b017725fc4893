// The tool and the administration key: `tlm keygen`, and administrative
// commands against a server that has a key, with the key given by
// --key-file, found at its default place, missing or unreadable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;

// Runs the tlm tool as a child process and judges it by exit status, output and effect on a live
// server. tlm() sends both outputs to files, waits for the end and hands everything back in a
// ToolRun. The fixture has the tool make a key in the server's configuration directory before the
// server starts, and ask() adds the server's address to a command. The verbosity level is the
// witness: reading it needs no key, changing it does.
struct ToolRun {
  int status = -1;  // exit status, -1 when it had to be killed
  std::string out, err;
};

// Runs the tool with args, TLMD_CONFIG_DIR=config_dir, its output in io.
ToolRun tlm(const TempDir& io, const std::string& config_dir, std::vector<std::string> args) {
  // Runs share one directory, so the number keeps the output files of one apart from those of the
  // next.
  static int runs = 0;
  std::string out = io.file("out" + std::to_string(++runs)), err = out + ".err";
  args.insert(args.begin(), TLM_TOOL);
  std::vector<char*> argv = c_strings(args);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TLMD_CONFIG_DIR", config_dir.c_str(), 1);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit ends the child without running the exit handlers and
    // buffers it inherited from the test program.
    _exit(127);
  }
  ToolRun r;
  auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
  for (int st = 0;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      // A death by signal becomes 128 plus its number, so signal 11 gives 139 and cannot pass for
      // an ordinary small status.
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would stay a zombie; the status keeps
      // its -1.
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ToolKeygen, WritesAPrivateKeyAndNeverReplacesOne) {
  TempDir io;
  const std::string path = io.file("admin.key");
  ToolRun made = tlm(io, io.path, {"keygen", path});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string key = read_file(path);
  // This must hold before the search below, since an empty key would be found in any output.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(made.out.find(key), std::string::npos) << "the key is never shown";
  EXPECT_NE(made.out.find(path), std::string::npos) << made.out;

  ToolRun again = tlm(io, io.path, {"keygen", path});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find(path + ": exists already"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(path), key);
  EXPECT_EQ(tlm(io, io.path, {"keygen", io.file("no/such/dir/k")}).status, 1);
}

// A server whose configuration directory holds a key made by the tool.
class ToolKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key goes into the server's own directory, so the same file serves as --key-file and,
    // with that directory as config_dir, as the default key.
    key = s.dir.file("admin.key");
    ToolRun made = tlm(io, io.path, {"keygen", key});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(start_test_server(&s, {"StartTime=0", "Verbosity=4"})) << read_file(s.log);
    server = "127.0.0.1:" + std::to_string(s.port);
  }
  // The tool asking the test server, with no default key unless config_dir
  // holds one.
  ToolRun ask(std::vector<std::string> args, const std::string& config_dir = "") {
    args.insert(args.begin(), {"--server", server});
    return tlm(io, config_dir.empty() ? io.path : config_dir, args);
  }
  std::string level() { return ask({"verbosity"}).out; }

  TestServer s;
  TempDir io;
  std::string key, server;
};

TEST_F(ToolKeyTest, AdministrativeCommandsSignWithTheKey) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string config_dir;  // "" = one without a key
    int status;
    std::string err;  // part of standard error
    const char* level_after;
  };
  TempDir bad_default;
  // The length is right, so only the mode 0644 can be the reason for refusing it.
  write_file(bad_default.file("admin.key"), std::string(32, 'k'));
  chmod(bad_default.file("admin.key").c_str(), 0644);
  const std::string missing = io.file("missing.key");
  // The rows run against one server and build on each other: the level goes from 4 to 5 to 6 and
  // then has to stay. The missing --key-file fails although config_dir holds a good key, so a key
  // that was named is not replaced by the default one.
  const Case cases[] = {
      {"no key", {"verbosity", "5"}, "", 1, "Permission denied: must be an Administrator", "4\n"},
      {"--key-file", {"--key-file", key, "verbosity", "5"}, "", 0, "", "5\n"},
      {"the default key", {"verbosity", "6"}, s.dir.path, 0, "", "6\n"},
      {"a missing --key-file",
       {"--key-file", missing, "verbosity", "7"},
       s.dir.path,
       1,
       "cannot read the administration key " + missing + ": no such file",
       "6\n"},
      {"an unreadable default key",
       {"dump"},
       bad_default.path,
       1,
       "cannot read the administration key " + bad_default.file("admin.key") +
           ": the group or others may read or write it",
       "6\n"},
      {"a missing key for a command that needs none",
       {"--key-file", missing, "log", "hello"},
       "",
       0,
       "",
       "6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun r = ask(c.args, c.config_dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(level(), c.level_after);
  }
  // With --json the error comes on standard output. The log shows that the server did not carry
  // out the command.
  ToolRun json = ask({"--key-file", missing, "zerolog", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"bad_key\""), std::string::npos) << json.out;
  EXPECT_EQ(read_file(s.log).find("Log file zeroed"), std::string::npos);
}

TEST_F(ToolKeyTest, ShutdownNeedsTheKey) {
  EXPECT_EQ(ask({"shutdown"}).status, 1);
  // Here -1 means the server is still running after 3.5 seconds; with the key it ends by itself
  // with status 255.
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(3500)), -1);
  ToolRun r = ask({"--key-file", key, "shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(wait_exit(&s.proc, milliseconds(5000)), 255) << read_file(s.log);
}

}  // namespace
}  // namespace tlmd::testing
