// Installation: `cmake --install` of this build into a temporary prefix, the
// files and directories it lays out, the systemd unit it generates, and the
// installed server run on the installed configuration.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/e2e.h"

extern char** environ;

namespace tlmd::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The build directory: the server is built into it.
std::string build_dir() { return fs::path(TLMD_BINARY).parent_path().string(); }

// A value of the build's CMake cache ("NAME:TYPE=value"), or fallback.
std::string cache_value(const std::string& name, const std::string& fallback) {
  for (const std::string& line : read_lines(build_dir() + "/CMakeCache.txt")) {
    if (line.rfind(name + ":", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) return line.substr(eq + 1);
  }
  return fallback;
}

// Runs argv (argv[0] looked up in PATH) with extra "NAME=value" entries in
// its environment, its standard output and error collected in *output.
// Returns its exit status, or -1 when it did not end normally.
int run(const std::vector<std::string>& argv, std::string* output,
        const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra_env) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp = c_strings(env);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = c_strings(args);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  output->clear();
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) output->append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// True when the program is found in PATH.
bool on_path(const std::string& program) {
  std::string out;
  return run({"sh", "-c", "command -v \"$1\"", "sh", program}, &out) == 0;
}

// The "key=value" settings of an INI file, blanks around '=' removed;
// comments and section lines left out.
std::map<std::string, std::string> ini_values(const std::string& path) {
  std::map<std::string, std::string> values;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  for (const std::string& line : read_lines(path)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos) continue;
    values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return values;
}

// True when the file has this line exactly.
bool has_line(const std::string& path, const std::string& wanted) {
  for (const std::string& line : read_lines(path))
    if (line == wanted) return true;
  return false;
}

bool executable(const std::string& path) {
  return fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0;
}

class Install : public ::testing::Test {
 protected:
  // Runs `cmake --install` of this build with --prefix prefix; false (with
  // its output in the failure) when it fails.
  ::testing::AssertionResult install(const std::string& prefix,
                                     const std::vector<std::string>& extra_env = {}) {
    int rc =
        run({cache_value("CMAKE_COMMAND", "cmake"), "--install", build_dir(), "--prefix", prefix},
            &output, extra_env);
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cmake --install exited " << rc << ":\n" << output;
  }
  std::string at(const std::string& relative) const { return prefix + "/" + relative; }

  TempDir root;
  std::string prefix = root.file("prefix");
  std::string output;  // of the last install
};

TEST_F(Install, LaysOutProgramsLibraryUnitAndConfigurationUnderThePrefix) {
  ASSERT_TRUE(install(prefix));

  const std::string lib = cache_value("CMAKE_INSTALL_LIBDIR", "lib");
  for (const char* program : {"sbin/tlmd", "bin/tlm"})
    EXPECT_TRUE(executable(at(program))) << program;
  const std::vector<std::string> files = {
      lib + "/libtlm.a",         lib + "/libtlm.so",    lib + "/libtlm.so.5",
      "include/tlm/tlm.h",       "include/tlm/tlm_c.h", "lib/systemd/system/tlmd.service",
      "lib/sysusers.d/tlmd.conf"};
  for (const std::string& file : files)
    EXPECT_TRUE(fs::is_regular_file(at(file))) << file;  // symbolic links followed
  for (const char* dir : {"var/lib/tlmd/data", "var/log/tlmd"})
    EXPECT_TRUE(fs::is_directory(at(dir))) << dir;

  // The unit names the paths under this prefix, and makes exactly those
  // writable: systemd's own StateDirectory= and LogsDirectory= would make
  // directories under /var instead.
  const std::string unit = at("lib/systemd/system/tlmd.service");
  const std::string conf = at("etc/tlmd"), state = at("var/lib/tlmd"), logs = at("var/log/tlmd");
  const std::vector<std::string> unit_lines = {
      "After=network-online.target",
      "Wants=network-online.target",
      "StartLimitIntervalSec=60",
      "StartLimitBurst=5",
      "Type=notify",
      "ExecStart=" + at("sbin/tlmd"),
      "Environment=TLMD_CONFIG_DIR=" + conf,
      "WorkingDirectory=" + state,
      "User=tlmd",
      "Group=tlmd",
      "SuccessExitStatus=15",
      "Restart=on-failure",
      "RestartSec=5",
      "UMask=0027",
      "ReadWritePaths=" + state + " " + logs,
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "RestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK",
      "SystemCallFilter=@system-service",
      "CapabilityBoundingSet=",
      "WantedBy=multi-user.target",
  };
  for (const std::string& line : unit_lines)
    EXPECT_TRUE(has_line(unit, line)) << line << "\n" << read_file(unit);
  std::string unit_text = read_file(unit);
  EXPECT_EQ(unit_text.find("StateDirectory="), std::string::npos);
  EXPECT_EQ(unit_text.find("LogsDirectory="), std::string::npos);

  EXPECT_TRUE(has_line(at("lib/sysusers.d/tlmd.conf"), "u tlmd - \"tlmd licence server\" " + state))
      << read_file(at("lib/sysusers.d/tlmd.conf"));

  std::map<std::string, std::string> expected = {
      {"Verbosity", "3"},
      {"StartTime", "30"},
      {"Zombie", "180"},
      {"ResourceFile", conf + "/reservations.txt"},
      {"PackFile", conf + "/packs.txt"},
      {"LogFile", logs + "/tlmd.log"},
      {"LogFileSizeLimit", "10m"},
      {"DataDirs", state + "/data"},
      {"LevelFile", state + "/level.ini"},
      {"AdminKeyFile", conf + "/admin.key"},
  };
  EXPECT_EQ(ini_values(conf + "/Orva LM.ini"), expected);
  for (const char* name : {"packs.txt", "reservations.txt"})
    EXPECT_EQ(read_file(conf + "/" + name),
              read_file(std::string(TLMD_SOURCE_DIR) + "/examples/" + name))
        << name;
}

TEST_F(Install, AgainKeepsTheConfigurationAndRenewsTheRest) {
  ASSERT_TRUE(install(prefix));
  const std::string ini = at("etc/tlmd/Orva LM.ini");
  const std::string packs = at("etc/tlmd/packs.txt");
  const std::string unit = at("lib/systemd/system/tlmd.service");
  write_file(ini, read_file(ini) + "Port=7400\n");
  write_file(packs, "PACK mine 1 1 3\n");
  std::string edited_ini = read_file(ini);
  fs::remove(at("etc/tlmd/reservations.txt"));
  fs::remove(unit);

  ASSERT_TRUE(install(prefix));
  EXPECT_EQ(read_file(ini), edited_ini);
  EXPECT_EQ(read_file(packs), "PACK mine 1 1 3\n");
  // What is missing is put back.
  EXPECT_EQ(read_file(at("etc/tlmd/reservations.txt")),
            read_file(std::string(TLMD_SOURCE_DIR) + "/examples/reservations.txt"));
  EXPECT_TRUE(has_line(unit, "ExecStart=" + at("sbin/tlmd")));
}

// A package build: a system prefix staged under DESTDIR. The paths in the
// files are the system's, everything lands under DESTDIR, and the user is
// left to the operator (or the package's scripts), even when run as root.
TEST_F(Install, SystemPrefixUnderDestdirNamesSystemPaths) {
  const std::string stage = root.file("stage");
  ASSERT_TRUE(install("/usr", {"DESTDIR=" + stage}));

  const std::string unit = stage + "/usr/lib/systemd/system/tlmd.service";
  for (const char* line : {"ExecStart=/usr/sbin/tlmd", "Environment=TLMD_CONFIG_DIR=/etc/tlmd",
                           "WorkingDirectory=/var/lib/tlmd", "StateDirectory=tlmd",
                           "LogsDirectory=tlmd", "PrivateTmp=yes", "ProtectHome=yes"})
    EXPECT_TRUE(has_line(unit, line)) << line << "\n" << read_file(unit);
  // The server writes nothing under its configuration directory.
  EXPECT_EQ(read_file(unit).find("ReadWritePaths"), std::string::npos) << read_file(unit);
  EXPECT_TRUE(executable(stage + "/usr/sbin/tlmd"));
  EXPECT_TRUE(has_line(stage + "/usr/lib/sysusers.d/tlmd.conf",
                       "u tlmd - \"tlmd licence server\" /var/lib/tlmd"));
  std::map<std::string, std::string> ini = ini_values(stage + "/etc/tlmd/Orva LM.ini");
  EXPECT_EQ(ini["ResourceFile"], "/etc/tlmd/reservations.txt");
  EXPECT_EQ(ini["LogFile"], "/var/log/tlmd/tlmd.log");
  EXPECT_EQ(ini["DataDirs"], "/var/lib/tlmd/data");
  EXPECT_EQ(ini["LevelFile"], "/var/lib/tlmd/level.ini");
  EXPECT_EQ(ini["AdminKeyFile"], "/etc/tlmd/admin.key");
  EXPECT_TRUE(fs::is_directory(stage + "/var/lib/tlmd/data"));
  EXPECT_TRUE(fs::is_directory(stage + "/var/log/tlmd"));
  EXPECT_NE(output.find("create the system user tlmd"), std::string::npos) << output;
  EXPECT_EQ(output.find("Creating the user"), std::string::npos) << output;
}

TEST_F(Install, UnitPassesSystemdAnalyzeVerify) {
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_TRUE(install(prefix));
  // verify loads the unit by its path, offline, and checks that ExecStart's
  // program exists; --man=no leaves out the look-up of man pages. Unknown
  // keys and bad values are only warnings (exit status 0), so the output
  // has to be free of lines about the unit too.
  std::string out;
  const std::string unit = at("lib/systemd/system/tlmd.service");
  EXPECT_EQ(run({"systemd-analyze", "verify", "--man=no", unit}, &out), 0) << out;
  EXPECT_EQ(out.find("tlmd"), std::string::npos) << out;
}

TEST_F(Install, SysusersEntryCreatesTheUser) {
  if (!on_path("systemd-sysusers")) GTEST_SKIP() << "systemd-sysusers is not installed";
  ASSERT_TRUE(install(prefix));
  // A dry run on an empty root: the entry is read and the user it would
  // make is shown, and nothing is written.
  const std::string empty_root = root.file("sysroot");
  fs::create_directory(empty_root);
  std::string out;
  int rc =
      run({"systemd-sysusers", "--dry-run", "--root=" + empty_root, at("lib/sysusers.d/tlmd.conf")},
          &out);
  if (rc != 0 && out.find("dry-run") != std::string::npos)
    GTEST_SKIP() << "this systemd-sysusers has no --dry-run: " << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Creating user 'tlmd' (tlmd licence server)"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(empty_root));
}

// The installed server on the installed settings, started as the unit
// starts it: it loads the packs and the reservations named there, and writes
// its log, a client's data file and the message level where the unit lets it,
// and never its configuration.
TEST_F(Install, InstalledServerRunsOnTheInstalledConfiguration) {
  ASSERT_TRUE(install(prefix));
  const std::string ini = at("etc/tlmd/Orva LM.ini");
  const std::string log = at("var/log/tlmd/tlmd.log");
  const std::string installed_ini = read_file(ini);
  // Stands in for the service manager: the unit's working directory and
  // environment, then the server in place of the shell.
  const std::vector<std::string> start = {"/bin/sh",
                                          "-c",
                                          "cd \"$1\" && TLMD_CONFIG_DIR=\"$2\" exec \"$3\"",
                                          "sh",
                                          at("var/lib/tlmd"),
                                          at("etc/tlmd"),
                                          at("sbin/tlmd")};

  ServerProcess proc;
  int port = 0;
  // Another test may take the port between the check and the server's
  // bind; the server then ends at once, and another port is tried.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int candidate = free_udp_port();
    write_file(ini, installed_ini + "Port=" + std::to_string(candidate) + "\n");
    fs::remove(log);
    proc = ServerProcess{};
    start_server_command(&proc, root, start);
    // The socket is open before the banner's last line is written.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline &&
           wait_exit(&proc, milliseconds(20)) < 0)
      up = wait_for_text(log, "Initialization period = 30 seconds.", milliseconds(20));
    if (up) port = candidate;
    if (!up && proc.status < 0) break;  // neither up nor ended: no use trying again
  }
  ASSERT_NE(port, 0) << read_file(log) << read_file(proc.stderr_path);
  EXPECT_TRUE(wait_for_text(log, "Loaded resource " + at("etc/tlmd/reservations.txt") + ".",
                            milliseconds(2000)))
      << read_file(log);

  // The installed tool asks the server for a dump, which lists the packs.
  const std::string tool = at("bin/tlm");
  const std::string server = "--server=127.0.0.1:" + std::to_string(port);
  std::string out;
  ASSERT_EQ(run({tool, server, "dump"}, &out), 0) << out;
  ASSERT_TRUE(wait_for_text(log, "END OF DUMP", milliseconds(5000))) << read_file(log);
  std::string text = read_file(log);
  EXPECT_NE(text.find("LICPAKS solver"), std::string::npos) << text;
  EXPECT_NE(text.find("LICPAKS viewer"), std::string::npos) << text;
  EXPECT_EQ(text.find("packs.txt, line"), std::string::npos) << text;

  ASSERT_EQ(run({tool, server, "put", "note", "hello"}, &out), 0) << out;
  EXPECT_TRUE(fs::is_regular_file(at("var/lib/tlmd/data/note.dat")));
  ASSERT_EQ(run({tool, server, "verbosity", "5"}, &out), 0) << out;
  EXPECT_EQ(ini_values(at("var/lib/tlmd/level.ini"))["Verbosity"], "5");
  EXPECT_EQ(read_file(ini), installed_ini + "Port=" + std::to_string(port) + "\n");

  kill(proc.pid, SIGTERM);
  EXPECT_EQ(wait_exit(&proc, milliseconds(5000)), 15) << read_file(proc.stderr_path);
  EXPECT_TRUE(wait_for_text(log, "Terminated", milliseconds(100))) << read_file(log);
}

}  // namespace
}  // namespace tlmd::testing
