// tlm pack keygen, sign and verify run as an administrator runs them: the
// key files they make and refuse to replace, the file signed in place with
// its mode kept, and their exit statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.h"

namespace tlmd::testing {
namespace {

// Runs the pack commands of the tlm tool in a temporary directory and checks the files they leave
// as well as what they print. tlm() changes to that directory in the child, so the tests can use
// bare file names, and returns status and output once the child has ended. mode_of() and size_of()
// then look at the files from outside. The signing test is one long story in which later steps
// need the keys and the signed file of earlier ones.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with args in dir (relative paths are dir's); waits for it.
ToolRun tlm(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TLM_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp = c_strings(argv);
  std::string out = dir.file("tool.out"), err = dir.file("tool.err");
  pid_t pid = fork();
  if (pid == 0) {
    // A status of its own tells a failed chdir from a failed execv, which gives 127. The output
    // files are opened after the move, so their paths must not depend on the directory the test
    // started in.
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    execv(argp[0], argp.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The files are read after waitpid, when the child has finished writing. The next run in the
  // same directory truncates them, so the texts are returned as copies.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out), read_file(err)};
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

long size_of(const std::string& path) {
  struct stat st {};
  // -1 stands for a file that is not there, which an empty file with size 0 is not; the tests
  // below use it to show that nothing was created.
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(PackTool, KeygenMakesTwoKeysAndReplacesNeither) {
  TempDir dir;
  ToolRun made = tlm(dir, {"pack", "keygen", "pack.key", "pack.pub"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(mode_of(dir.file("pack.key")), 0600u);
  EXPECT_EQ(mode_of(dir.file("pack.pub")), 0644u);
  EXPECT_EQ(size_of(dir.file("pack.key")), 64);
  EXPECT_EQ(size_of(dir.file("pack.pub")), 32);

  const std::string secret = read_file(dir.file("pack.key"));
  const std::string pub = read_file(dir.file("pack.pub"));
  // Either name taken stops it before anything is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pack", "keygen", "pack.key", "other.pub"},
        std::vector<std::string>{"pack", "keygen", "other.key", "pack.pub"}}) {
    // One name of each pair is taken and the other is new. The new one must not appear, so both
    // names are checked before either file is made.
    ToolRun again = tlm(dir, args);
    EXPECT_EQ(again.status, 1) << args[2];
    EXPECT_NE(again.err.find("exists already; it is not replaced"), std::string::npos) << again.err;
    EXPECT_EQ(size_of(dir.file("other.key")), -1) << args[2];
    EXPECT_EQ(size_of(dir.file("other.pub")), -1) << args[2];
  }
  EXPECT_EQ(read_file(dir.file("pack.key")), secret);
  EXPECT_EQ(read_file(dir.file("pack.pub")), pub);
  // Status 2 is for a command line that makes no sense, 1 for a command that was understood but
  // failed.
  EXPECT_EQ(tlm(dir, {"pack", "keygen", "same", "same"}).status, 2);
  EXPECT_EQ(tlm(dir, {"pack", "keygen", "only.key"}).status, 2);
}

TEST(PackTool, SignInPlaceThenVerify) {
  TempDir dir;
  ASSERT_EQ(tlm(dir, {"pack", "keygen", "pack.key", "pack.pub"}).status, 0);
  ASSERT_EQ(tlm(dir, {"pack", "keygen", "other.key", "other.pub"}).status, 0);
  const std::string packs = dir.file("packs.txt");
  // The last line has no newline on purpose: signing has to end it first, or the signature would
  // run on behind "PACK g 1 1 3".
  write_file(packs, "PACK f 1 1 2\nPACK g 1 1 3");
  ASSERT_EQ(chmod(packs.c_str(), 0640), 0);

  ToolRun sign = tlm(dir, {"pack", "sign", "--key", "pack.key", "packs.txt"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_EQ(mode_of(packs), 0640u) << "the file keeps its mode";
  std::vector<std::string> lines = read_lines(packs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "PACK g 1 1 3");
  EXPECT_EQ(lines[2].rfind("# signature ed25519 ", 0), 0u) << lines[2];
  // The prefix is 20 characters, and an Ed25519 signature of 64 bytes takes 128 at two characters
  // a byte.
  EXPECT_EQ(lines[2].size(), 20u + 128u);
  ToolRun ok = tlm(dir, {"pack", "verify", "--key", "pack.pub", "packs.txt"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("packs.txt: signature verifies"), std::string::npos) << ok.out;

  ToolRun wrong = tlm(dir, {"pack", "verify", "--key", "other.pub", "packs.txt"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("signature check failed"), std::string::npos) << wrong.err;

  // An edit fails until the file is signed again, which replaces the old
  // signature line rather than adding one.
  std::string edited = read_file(packs);
  // The offset 4 hits the last digit, so the line becomes "PACK g 1 1 8" and the length stays the
  // same.
  edited[edited.find("1 1 3") + 4] = '8';
  write_file(packs, edited);
  ToolRun bad = tlm(dir, {"pack", "verify", "--key", "pack.pub", "packs.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("the signature does not match"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("tlm pack sign"), std::string::npos) << bad.err;
  ToolRun again = tlm(dir, {"pack", "sign", "--key", "pack.key", "packs.txt"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("1 old signature line removed"), std::string::npos) << again.out;
  EXPECT_EQ(read_lines(packs).size(), 3u);
  EXPECT_EQ(tlm(dir, {"pack", "verify", "--key", "pack.pub", "packs.txt"}).status, 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    // Part of standard error; an empty text is found in any output, so the last row checks the
    // status alone.
    std::string err;
  } cases[] = {
      // A secret key others may read is not used.
      {{"pack", "sign", "--key", "loose.key", "packs.txt"}, 1, "chmod 600"},
      {{"pack", "sign", "--key", "short.key", "packs.txt"}, 1, "not a key of 64 bytes"},
      {{"pack", "sign", "--key", "pack.key", "missing.txt"}, 1, "missing.txt"},
      {{"pack", "verify", "--key", "pack.key", "packs.txt"}, 1, "not a key of 32 bytes"},
      {{"pack", "verify", "packs.txt"}, 2, "--key"},
      {{"pack", "sign", "--key", "pack.key"}, 2, "FILE"},
      {{"pack"}, 2, ""},
  };
  // The bytes are those of the good key, so only the mode can be refused. short.key is the
  // reverse: a proper mode, but the 32 bytes of a public key.
  write_file(dir.file("loose.key"), read_file(dir.file("pack.key")));
  ASSERT_EQ(chmod(dir.file("loose.key").c_str(), 0644), 0);
  write_file(dir.file("short.key"), read_file(dir.file("pack.pub")));
  ASSERT_EQ(chmod(dir.file("short.key").c_str(), 0600), 0);
  for (const Case& c : cases) {
    ToolRun r = tlm(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(tlm(dir, {"pack", "verify", "--key", "pack.pub", "packs.txt"}).status, 0)
      << "no failed command touched the file";
}

}  // namespace
}  // namespace tlmd::testing
