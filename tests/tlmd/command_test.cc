// The server's command line and what start-up tells the administrator: the
// options, the configuration check, the one-line errors and warnings on
// standard error, and the port-in-use text. The real build/tlmd is run on a
// temporary configuration directory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "util/keyfile.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;
// Upper limit for a server process to exit, given to each wait_exit call.
constexpr milliseconds kWait{5000};

// Output and exit status of one run of build/tlmd with args.
struct RunResult {
  // What wait_exit returned; the tests compare it with the expected exit status.
  int status;
  std::string out;
  std::string err;
};

// Runs build/tlmd with args on dir's configuration, standard output kept in
// dir/stdout.
RunResult run_tlmd(const TempDir& dir, const std::vector<std::string>& args) {
  // The shell takes TLMD_BINARY as $0 and args as $1 onwards, so an argument with spaces or quotes
  // reaches the server unchanged. Because of exec the server replaces the shell, and the status
  // waited for is the server's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >stdout", TLMD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ServerProcess proc;
  start_server_command(&proc, dir, argv);
  // The output files are read only after this wait, when the process has written all it will
  // write.
  int status = wait_exit(&proc, kWait);
  return {status, read_file(dir.file("stdout")), read_file(proc.stderr_path)};
}

// text with each "{dir}" replaced by dir.
std::string fill(std::string text, const std::string& dir) {
  // Each pass searches from the start again, and 5 is the length of "{dir}". With dir "/tmp/a",
  // "{dir}/packs.txt:2" becomes "/tmp/a/packs.txt:2". dir must not contain "{dir}" itself, or the
  // loop would not end.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// The last line of text, without its line end.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // When there is no line end left, rfind gives npos, and npos + 1 wraps to 0, so a single line is
  // returned whole. For "a\nb\n" the result is "b".
  return t.substr(t.rfind('\n') + 1);
}

TEST(CommandLine, OptionsAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "TLMD_CONFIG_DIR", ""},
      {{"--version"}, 0, "tlmd 5.0.5\n", ""},
      {{"--bogus"}, 2, "", "tlmd: unknown argument \"--bogus\"\nTry 'tlmd --help'."},
      {{"-t"}, 2, "", "\"-t\""},
      {{"--check", "extra"}, 2, "", "\"extra\""},
  };
  // Each case runs in a new directory with no configuration written to it, so the answers come
  // from the arguments alone.
  for (const Case& c : cases) {
    TempDir dir;
    RunResult r = run_tlmd(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << "no server output for a bad argument";
    }
  }
  TempDir dir;
  std::string help = run_tlmd(dir, {"--help"}).out;
  // Only key words are looked for, which leaves the help text free to be reworded as long as the
  // paths, options and signals stay in it.
  for (const char* word : {"/etc/tlmd", "Orva LM.ini", "--check", "--version", "SIGHUP", "SIGQUIT",
                           "SIGTERM", "SIGINT", "SIGUSR1", "SIGUSR2"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

// An administration key in dir, as the install and the example make one.
void make_admin_key(const TempDir& dir) {
  std::string why;
  ASSERT_TRUE(
      util::write_key_file(dir.file("admin.key"), util::random_key(util::kAuthKeyBytes), &why))
      << why;
}

// A configuration directory with the example's files.
void copy_examples(const TempDir& dir) {
  for (const char* name : {"Orva LM.ini", "packs.txt", "reservations.txt"})
    write_file(dir.file(name), read_file(std::string(TLMD_SOURCE_DIR) + "/examples/" + name));
  make_admin_key(dir);
}

TEST(Check, ExampleConfigurationIsGood) {
  TempDir dir;
  copy_examples(dir);
  RunResult r = run_tlmd(dir, {"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The whole output is compared, so a single warning about the example files fails the test. The
  // counts follow the contents of the examples directory and must change with it.
  EXPECT_EQ(r.out, "tlmd: configuration OK: 3 packs, 3 reservation entries\n");
}

TEST(Check, ReportsEachProblemWithItsFileAndLine) {
  struct Case {
    const char* name;
    std::vector<std::string> ini;  // after "[Orva LM]"; {dir} is the directory
    const char* packs;             // packs.txt, unless nullptr
    const char* resv;              // resv.txt, unless nullptr
    // 1 when start-up would fail, 0 when the problem only earns a warning. The summary line
    // expected below depends on it.
    int status;
    std::string line;  // in the output; {dir} as above
  };
  const char* good_packs = "PACK solver 1 0x100 10\n";
  const Case cases[] = {
      {"bad port",
       {"Port=abc"},
       nullptr,
       nullptr,
       1,
       "{dir}/Orva LM.ini:2: Port = \"abc\": bad port number: abc\n"},
      {"bad zombie",
       {"PackFile={dir}/packs.txt", "Zombie=10"},
       good_packs,
       nullptr,
       1,
       "{dir}/Orva LM.ini:3: Zombie = \"10\": Minimum -z (zombie) period is 180 seconds\n"},
      {"unknown key",
       {"PackFlie=packs.txt"},
       nullptr,
       nullptr,
       0,
       "{dir}/Orva LM.ini:2: warning: unknown key \"PackFlie\" in [Orva LM] ignored\n"},
      {"unknown section",
       {"Port=7000", "[Orva]", "Port=1"},
       nullptr,
       nullptr,
       0,
       "{dir}/Orva LM.ini:3: warning: unknown section [Orva] ignored\n"},
      {"bad pack line",
       {"PackFile={dir}/packs.txt"},
       "PACK solver 1 0x100 10\nPACK solver\n",
       nullptr,
       0,
       "{dir}/packs.txt:2: warning: "},
      {"missing pack file",
       {"PackFile={dir}/missing.txt"},
       nullptr,
       nullptr,
       1,
       "{dir}/missing.txt: Pack file failure\n"},
      {"bad reservation line",
       {"PackFile={dir}/packs.txt", "ResourceFile={dir}/resv.txt"},
       good_packs,
       "# comment\nsolver:team\n",
       1,
       "{dir}/resv.txt:2: Syntax error (members missing)\n"},
      {"bad address member",
       {"PackFile={dir}/packs.txt", "ResourceFile={dir}/resv.txt"},
       good_packs,
       "solver:team:@10.1.x.*:1\n%IPACCEPT 10.1\n",
       0,
       "{dir}/resv.txt:2: warning: Malformed IP address\n"},
      {"bad admin hosts",
       {"PackFile={dir}/packs.txt", "AdminHosts=10.1"},
       good_packs,
       nullptr,
       0,
       "{dir}/Orva LM.ini:3: warning: AdminHosts = \"10.1\": not an address pattern"},
      {"relative data directory",
       {"PackFile={dir}/packs.txt", "DataDirs=/var/d:keys"},
       good_packs,
       nullptr,
       0,
       "{dir}/Orva LM.ini:3: warning: DataDirs = \"/var/d:keys\": keys: data directory must be "
       "absolute\n"},
  };

  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> ini;
    // The directory's name is known only at run time, so the placeholders are replaced here and
    // again in the expected line.
    for (const std::string& l : c.ini) ini.push_back(fill(l, dir.path));
    write_ini(dir, ini);
    if (c.packs != nullptr) write_file(dir.file("packs.txt"), c.packs);
    if (c.resv != nullptr) write_file(dir.file("resv.txt"), c.resv);
    RunResult r = run_tlmd(dir, {"--check"});
    EXPECT_EQ(r.status, c.status) << c.name << ":\n" << r.out;
    // A substring search, so a case may give just the start of a line, as "bad pack line" does.
    // Where the expected text ends in a line end, the message must end there too.
    EXPECT_NE(r.out.find(fill(c.line, dir.path)), std::string::npos) << c.name << ":\n" << r.out;
    // The summary is printed last, after the problems, whatever their number.
    std::string summary = last_line(r.out);
    // rfind with position 0 can match only at the start, which makes this a prefix test. Every
    // case with status 0 carries a warning, so "OK with" is expected rather than the "OK:" of a
    // configuration without any.
    if (c.status == 0)
      EXPECT_EQ(summary.rfind("tlmd: configuration OK with ", 0), 0u) << c.name << ": " << summary;
    else
      EXPECT_NE(summary.find("start-up would fail"), std::string::npos)
          << c.name << ": " << summary;
  }
}

// The keys as start-up reads them: no administration key is a warning, a
// key file that start-up would refuse is an error.
TEST(Check, JudgesTheKeyFiles) {
  struct Case {
    const char* name;
    std::string key;  // admin.key's bytes; "" = no file
    mode_t mode;
    std::vector<std::string> ini;
    int status;
    const char* text;
    const char* packs = nullptr;  // packs.txt, named by PackFile
  };
  const std::string good(util::kAuthKeyBytes, 'k');
  const Case cases[] = {
      {"no key", "", 0600, {}, 0, "warning: no administration key"},
      {"readable by others", good, 0644, {}, 1, "admin.key: the group or others may read"},
      {"short", good.substr(1), 0600, {}, 1, "admin.key: not a key of 32 bytes"},
      {"group key missing",
       good,
       0600,
       {"GroupKeyFile=group.key"},
       1,
       "GroupKeyFile = \"group.key\""},
      {"unknown peers",
       good,
       0600,
       {"AcceptUnknownPeers=1"},
       0,
       "warning: AcceptUnknownPeers = \"1\": a PING from any address"},
      {"group without a key",
       good,
       0600,
       {"PackFile=packs.txt"},
       0,
       "warning: this server is one of a group",
       "PACK f 1 1 2 servers=127.0.0.2,127.0.0.3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_ini(dir, c.ini);
    if (c.packs != nullptr) write_file(dir.file("packs.txt"), c.packs);
    if (!c.key.empty()) {
      write_file(dir.file("admin.key"), c.key);
      ASSERT_EQ(chmod(dir.file("admin.key").c_str(), c.mode), 0);
    }
    RunResult r = run_tlmd(dir, {"--check"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

// The directory is left empty. A missing ini file still gives status 0, because the built-in
// defaults can be used.
TEST(Check, MissingIniFileIsAWarning) {
  TempDir dir;
  RunResult r = run_tlmd(dir, {"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(dir.path + "/Orva LM.ini: warning: no such file: using built-in defaults"),
            std::string::npos)
      << r.out;
}

TEST(Check, BindsAndWritesNothing) {
  TestServer s;
  write_file(s.dir.file("packs.txt"), "PACK solver 1 0x100 10\n");
  ASSERT_TRUE(start_test_server(
      &s, {"PackFile=packs.txt", "DataDirs=" + s.dir.file("data"), "LogFileSizeLimit=1b"}));
  make_admin_key(s.dir);
  std::string ini = read_file(s.dir.file("Orva LM.ini"));
  std::string log = read_file(s.log);
  // The running server holds the port and the log: the check neither binds
  // it, nor writes, rotates or creates anything.
  RunResult r = run_tlmd(s.dir, {"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(last_line(r.out), "tlmd: configuration OK: 1 pack, 0 reservation entries");
  EXPECT_EQ(read_file(s.dir.file("Orva LM.ini")), ini);
  EXPECT_EQ(read_file(s.log), log);
  struct stat st {};
  EXPECT_NE(stat(s.dir.file("data").c_str(), &st), 0) << "data directory made";
  EXPECT_NE(stat((s.log + ".old").c_str(), &st), 0);
  kill(s.proc.pid, SIGTERM);
  EXPECT_EQ(wait_exit(&s.proc, kWait), 15);
}

// These are real starts, not --check runs. The messages begin with "tlmd: " and name the ini file
// without a line number, unlike those of the check.
TEST(StartupMessages, FatalErrorsNameTheFileKeyAndValue) {
  struct Case {
    std::vector<std::string> ini;
    const char* resv;
    std::string err;  // {dir} is the directory
  };
  const Case cases[] = {
      {{"Port=abc"}, nullptr, "tlmd: {dir}/Orva LM.ini: Port = \"abc\": bad port number: abc\n"},
      {{"Verbosity=0"},
       nullptr,
       "tlmd: {dir}/Orva LM.ini: Verbosity = \"0\": bad number after -v: 0\n"},
      {{"Zombie=60"},
       nullptr,
       "tlmd: {dir}/Orva LM.ini: Zombie = \"60\": Minimum -z (zombie) period is 180 seconds\n"},
      // The log file is open by then: standard error is no longer descriptor 2.
      {{"LogFile=tlmd.log", "PackFile=nothere.txt"},
       nullptr,
       "tlmd: {dir}/Orva LM.ini: PackFile = \"nothere.txt\": Pack file failure"},
      {{"LogFile=tlmd.log", "ResourceFile=resv.txt"},
       "solver\n",
       "tlmd: resv.txt:1: Syntax error (group mising): Resource file failure\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A free port comes first so that a case not about the port cannot fail on a busy one. The
    // "Port=abc" case thus has two Port lines, and the second must still be reported.
    std::vector<std::string> ini = {"Port=" + std::to_string(free_udp_port())};
    ini.insert(ini.end(), c.ini.begin(), c.ini.end());
    write_ini(dir, ini);
    if (c.resv != nullptr) write_file(dir.file("resv.txt"), c.resv);
    ServerProcess proc;
    start_server(&proc, dir);
    // Any positive status will do; the message is what tells the cases apart.
    EXPECT_GT(wait_exit(&proc, kWait), 0) << c.ini.back();
    std::string expected = fill(c.err, dir.path);
    std::string err = read_file(proc.stderr_path);
    EXPECT_NE(err.find(expected), std::string::npos) << c.ini.back() << ":\n" << err;
    // The second search begins one character after the first match, so finding nothing means the
    // message appears once. If the first search failed, npos + 1 is 0 and this search fails as
    // well, leaving the check above to report it.
    EXPECT_EQ(err.find(expected, err.find(expected) + 1), std::string::npos) << "said twice:\n"
                                                                             << err;
  }
}

TEST(StartupMessages, UnknownKeyIsWarnedAndTheServerStarts) {
  TestServer s;
  ASSERT_TRUE(start_test_server(&s, {"Zombi=300"}));
  // The same text is expected in two places: on standard error after "tlmd: ", and in the events
  // file. The server must run on regardless, so the test has to stop it itself.
  std::string warning = s.dir.file("Orva LM.ini") + ": unknown key \"Zombi\" in [Orva LM] ignored";
  EXPECT_NE(read_file(s.proc.stderr_path).find("tlmd: " + warning + "\n"), std::string::npos)
      << read_file(s.proc.stderr_path);
  EXPECT_NE(read_file(s.dir.file("events")).find(warning), std::string::npos);
  kill(s.proc.pid, SIGTERM);
  EXPECT_EQ(wait_exit(&s.proc, kWait), 15);
}

// Both halves end with status 255, so only the text shows whether the holder of the port is a
// server or some other program.
TEST(StartupMessages, PortInUseSaysWhoHoldsIt) {
  // Held by a plain socket: nothing answers.
  int port = free_udp_port();
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(port));
  // Bound to every local address, so the server's bind collides whichever address it uses.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  TempDir dir;
  write_ini(dir, {"Port=" + std::to_string(port)});
  ServerProcess proc;
  start_server(&proc, dir);
  EXPECT_EQ(wait_exit(&proc, kWait), 255);
  std::string other = "port " + std::to_string(port) + "/udp is in use by another program";
  std::string err = read_file(proc.stderr_path);
  EXPECT_NE(err.find("tlmd: " + other), std::string::npos) << err;
  // The two messages share their beginning up to "is in use", so the wrong one is ruled out
  // separately.
  EXPECT_EQ(err.find("tlmd: port " + std::to_string(port) + "/udp is in use: a server"),
            std::string::npos)
      << err;
  // Nor do the exit line and the event say "already running".
  EXPECT_EQ(err.find("already running"), std::string::npos) << err;
  EXPECT_NE(err.find("Another program holds port " + std::to_string(port) +
                     "/udp (Address already in use). ORVA LM Terminated."),
            std::string::npos)
      << err;
  // The event record is checked as well, since an administrator may see only that and not standard
  // error.
  EXPECT_EQ(read_file(dir.file("events")).find("already running"), std::string::npos);
  close(sock);

  // Held by a running server, which answers.
  TestServer s;
  // The second server gets a directory of its own, so the port is the only thing the two share and
  // the only reason for it to fail.
  ASSERT_TRUE(start_test_server(&s));
  TempDir dir2;
  write_ini(dir2, {"Port=" + std::to_string(s.port)});
  ServerProcess second;
  start_server(&second, dir2);
  EXPECT_EQ(wait_exit(&second, kWait), 255);
  err = read_file(second.stderr_path);
  EXPECT_NE(err.find("tlmd: port " + std::to_string(s.port) +
                     "/udp is in use: a server is already running on it\n"),
            std::string::npos)
      << err;
  kill(s.proc.pid, SIGTERM);
  // The first server must still be running and stop on the signal: the failed start of the second
  // did not end it.
  EXPECT_EQ(wait_exit(&s.proc, kWait), 15);
}

}  // namespace
}  // namespace tlmd::testing
