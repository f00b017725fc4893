// The service controls seen from outside: pause, continue and stop as
// signals, the status reports systemd receives, and how a service error ends
// the process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using net::Packet_t;
using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};

// A datagram socket standing in for systemd's notification socket.
struct NotifyListener {
  int sock = -1;
  std::string path;
  std::vector<std::string> messages;  // every message received, in order

  explicit NotifyListener(const std::string& p) : path(p) {
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(sock);
      sock = -1;
    }
  }
  ~NotifyListener() {
    if (sock >= 0) close(sock);
  }
  std::string env() const { return "NOTIFY_SOCKET=" + path; }

  // Receives until a message holds text; true when one does within timeout.
  bool wait_for(const std::string& text, milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t i = seen; i < messages.size(); ++i) {
        if (messages[i].find(text) != std::string::npos) {
          seen = i + 1;
          return true;
        }
      }
      seen = messages.size();
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  size_t seen = 0;  // messages already looked at by wait_for
};

class ServiceTest : public ::testing::Test {
 protected:
  // Starts a server that reports to the listener.
  void start(const std::vector<std::string>& ini_lines = {}) {
    ASSERT_GE(notify.sock, 0);
    ASSERT_TRUE(start_test_server(&s, ini_lines, {notify.env()})) << read_file(s.log);
    ASSERT_TRUE(notify.wait_for("READY=1")) << joined();
    ASSERT_TRUE(client_open(&c, s.port));
    ASSERT_EQ(client_init(&c), 'K');
  }
  // Sends a control signal and waits for the state it reports.
  void control(int signo, const std::string& status) {
    ASSERT_EQ(kill(s.proc.pid, signo), 0);
    ASSERT_TRUE(notify.wait_for("STATUS=" + status + "\n")) << joined();
  }
  std::string joined() const {
    std::string all;
    for (const std::string& m : notify.messages) all += "[" + m + "]";
    return all;
  }
  TempDir sockdir;
  NotifyListener notify{sockdir.file("notify")};
  TestServer s;
  ProtoClient c;
};

TEST_F(ServiceTest, PauseHoldsRequestsInTheBufferUntilContinue) {
  ASSERT_NO_FATAL_FAILURE(start({"StartTime=0"}));
  ASSERT_NO_FATAL_FAILURE(control(SIGUSR1, "paused"));
  // A second pause does not apply: the state is reported again.
  ASSERT_NO_FATAL_FAILURE(control(SIGUSR1, "paused"));

  std::vector<Packet_t> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(request(&c, net::kGetVerbosity));
    ASSERT_TRUE(send_raw(&c, sent.back().b, sizeof sent.back().b));
  }
  Packet_t reply;
  EXPECT_FALSE(receive_any(&c, &reply, 1500)) << "answered while paused";

  ASSERT_NO_FATAL_FAILURE(control(SIGUSR2, "running"));
  for (const Packet_t& req : sent) {
    ASSERT_TRUE(receive_any(&c, &reply, 3000));
    EXPECT_EQ(reply.b[net::kOffSequence], req.b[net::kOffSequence]);
    EXPECT_EQ(reply.b[net::kOffCode], 'K');
  }
  // Continue while running does not apply either; the server goes on.
  ASSERT_NO_FATAL_FAILURE(control(SIGUSR2, "running"));
  EXPECT_EQ(simple_request(&c, net::kGetVerbosity), 'K');

  // A termination signal still ends a paused server, through the fatal path.
  ASSERT_NO_FATAL_FAILURE(control(SIGUSR1, "paused"));
  kill(s.proc.pid, SIGTERM);
  EXPECT_EQ(wait_exit(&s.proc, kWait), 15);
  EXPECT_TRUE(wait_for_text(s.log, "Received signal 15. ORVA LM Terminated.", kWait))
      << read_file(s.log);
}

// SIGHUP reloads a paused server too: systemd hears RELOADING=1 and then
// READY=1, and the server stays paused until it is continued.
TEST_F(ServiceTest, ReloadWhilePausedKeepsThePause) {
  ASSERT_NO_FATAL_FAILURE(start({"StartTime=0"}));
  ASSERT_NO_FATAL_FAILURE(control(SIGUSR1, "paused"));
  ASSERT_EQ(kill(s.proc.pid, SIGHUP), 0);
  EXPECT_TRUE(notify.wait_for("RELOADING=1")) << joined();
  EXPECT_TRUE(notify.wait_for("READY=1")) << joined();
  EXPECT_TRUE(wait_for_text(s.log, "Reload asked for (signal 1)", kWait)) << read_file(s.log);

  Packet_t req = request(&c, net::kGetVerbosity);
  ASSERT_TRUE(send_raw(&c, req.b, sizeof req.b));
  Packet_t reply;
  EXPECT_FALSE(receive_any(&c, &reply, 1000)) << "answered while paused";
  ASSERT_NO_FATAL_FAILURE(control(SIGUSR2, "running"));
  ASSERT_TRUE(receive_any(&c, &reply, 3000));
  EXPECT_EQ(reply.b[net::kOffCode], 'K');
}

// SIGQUIT is the service stop: status 0, no "Terminated" line, no error
// event, whether the server was running or paused. systemd sees every state
// on the way.
class QuitTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitTest, StopsCleanlyAndSystemdSeesEveryState) {
  const bool paused = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> expected = {"STATUS=start pending\n", "STATUS=start pending\n",
                                       "STATUS=running\nREADY=1\n"};
  if (paused) {
    ASSERT_NO_FATAL_FAILURE(control(SIGUSR1, "paused"));
    expected.push_back("STATUS=paused\n");
  }
  ASSERT_NO_FATAL_FAILURE(control(SIGQUIT, "stopped"));
  EXPECT_EQ(wait_exit(&s.proc, kWait), 0);
  expected.push_back("STATUS=stop pending\nSTOPPING=1\n");
  expected.push_back("STATUS=stopped\n");
  EXPECT_EQ(notify.messages, expected);
  EXPECT_EQ(read_file(s.log).find("Terminated"), std::string::npos) << read_file(s.log);
  EXPECT_EQ(read_file(s.dir.file("events")), "");
}

INSTANTIATE_TEST_SUITE_P(RunningOrPaused, QuitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paused" : "Running"; });

// Every other way out tells systemd it is stopping too: a termination
// signal and an administrator's DIE (status 255, which the unit does not
// restart).
TEST_F(ServiceTest, EveryWayOutSaysStopping) {
  struct Case {
    const char* name;
    int signo;  // 0: a DIE request
    int status;
  };
  for (const Case& k :
       {Case{"SIGTERM", SIGTERM, 15}, Case{"SIGINT", SIGINT, 2}, Case{"DIE", 0, 255}}) {
    SCOPED_TRACE(k.name);
    notify.messages.clear();
    notify.seen = 0;
    ASSERT_NO_FATAL_FAILURE(start({"StartTime=0"}));
    if (k.signo != 0)
      ASSERT_EQ(kill(s.proc.pid, k.signo), 0);
    else
      EXPECT_EQ(simple_request(&c, 'D'), 'K');
    EXPECT_TRUE(notify.wait_for("STOPPING=1")) << joined();
    EXPECT_EQ(wait_exit(&s.proc, kWait), k.status);
    client_close(&c);
  }
}

TEST_F(ServiceTest, ServiceErrorWhileRunningEndsWithItsErrorCode) {
  // The log lives in a directory of its own, which goes away: zeroing the
  // log then cannot open a new one (as root too, unlike a mode change).
  std::string logdir = s.dir.file("logs");
  ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
  s.log = logdir + "/tlmd.log";
  ASSERT_NO_FATAL_FAILURE(start({"StartTime=0"}));
  ASSERT_EQ(unlink(s.log.c_str()), 0);
  ASSERT_EQ(rmdir(logdir.c_str()), 0);

  EXPECT_EQ(simple_request(&c, 'Z'), 'K');
  EXPECT_EQ(wait_exit(&s.proc, kWait), ENOENT);
  EXPECT_EQ(
      read_file(s.dir.file("events")),
      "Service Control Manager: Orva LM error: 2: Can't append to log file \"" + s.log + "\".\n");
  EXPECT_TRUE(notify.wait_for("STATUS=stopped\n")) << joined();
}

TEST_F(ServiceTest, FailedStatusReportStopsTheService) {
  // A notification socket that nobody listens on.
  ServerProcess proc;
  start_server(&proc, s.dir, {"NOTIFY_SOCKET=" + s.dir.file("nobody")});
  int status = wait_exit(&proc, kWait);
  EXPECT_GT(status, 0);
  EXPECT_NE(read_file(s.dir.file("events")).find(": SetServiceStatus\n"), std::string::npos)
      << read_file(s.dir.file("events"));
}

}  // namespace
}  // namespace tlmd::testing
