// The reservation file and the address filter seen from outside: a real
// server reading a reservation file made by the test, clients on 127.0.0.1
// (this host) and 127.0.0.2 (another host, as far as the server can tell).

#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "support/e2e.h"
#include "support/grants.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ResvTest : public GrantServerTest {
 protected:
  // Starts a server on packs with the reservation file resv.
  void start_with(const std::string& packs, const std::string& resv) {
    write_resv(resv, std::time(nullptr) - 100);
    start(packs, {"ResourceFile=" + resv_path()});
  }
  std::string resv_path() const { return s.dir.file("resv.txt"); }
  // Writes the reservation file with the given modification time.
  void write_resv(const std::string& text, time_t mtime) {
    write_file(resv_path(), text);
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(resv_path().c_str(), &times), 0);
  }
  // INIT from an address; 0 when the server does not answer.
  char init_from(ProtoClient* c, const char* bind_ip) {
    EXPECT_TRUE(client_open(c, s.port, bind_ip));
    c->tries = 1;
    c->timeout_ms = 300;
    return client_init(c);
  }
};

// %IPACCEPT decides whose packets are answered; this host's packets are
// tested with its own address.
struct FilterCase {
  const char* options;
  bool here;
  bool other;
};

class AddressFilterTest : public ResvTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(AddressFilterTest, AnswersOnlyTheHostsItAccepts) {
  const FilterCase& c = GetParam();
  if (host_name() == "127.0.0.2") GTEST_SKIP() << "this host's own address is 127.0.0.2";
  start_with("PACK f 1 1 2\n", c.options);
  ProtoClient here, other;
  EXPECT_EQ(init_from(&here, "127.0.0.1"), c.here ? 'K' : 0);
  EXPECT_EQ(init_from(&other, "127.0.0.2"), c.other ? 'K' : 0);
  if (!c.here || !c.other) expect_log("Packet rejected by IPACCEPT");
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, AddressFilterTest,
    ::testing::Values(FilterCase{"", true, true},
                      FilterCase{"%IPACCEPT THIS.THIS.THIS.THIS\n", true, false},
                      FilterCase{"%IPACCEPT 127.0.0.2\n", false, true},
                      FilterCase{"%IPACCEPT 127.0.0.1-2\n%IPACCEPT *.*.*.*\n", true, true}));

// A malformed %IPACCEPT refuses every packet; mending the file brings the
// server back, because a refused packet still drives the reload check.
TEST_F(ResvTest, MalformedFilterRefusesEverythingUntilTheFileIsMended) {
  start_with("PACK f 1 1 2\n", "%IPACCEPT 10.1.2\n");
  expect_log("line 1: Malformed IP address");
  ProtoClient c;
  EXPECT_EQ(init_from(&c, "127.0.0.1"), 0);

  write_resv("%IPACCEPT THIS.THIS.THIS.*\n", std::time(nullptr) - 50);
  auto deadline = std::chrono::steady_clock::now() + seconds(15);
  char got = 0;
  while (got == 0 && std::chrono::steady_clock::now() < deadline) got = client_init(&c);
  EXPECT_EQ(got, 'K') << read_file(s.log);
  EXPECT_EQ(count_log("Loaded resource " + resv_path()), 2);
}

// The filter follows its file: a reload of a file whose %IPACCEPT lines are
// gone admits every address again, as a start-up on that file would.
TEST_F(ResvTest, RemovedFilterLineAdmitsEveryoneAfterAReload) {
  if (host_name() == "127.0.0.2") GTEST_SKIP() << "this host's own address is 127.0.0.2";
  for (const char* filter : {"%IPACCEPT THIS.THIS.THIS.THIS\n", "%IPACCEPT 10.1.2\n"}) {
    SCOPED_TRACE(filter);
    start_with("PACK f 1 1 2\n", filter);
    ProtoClient other;
    EXPECT_EQ(init_from(&other, "127.0.0.2"), 0);
    write_resv("f:g:alice:1\n", std::time(nullptr) - 50);
    ASSERT_EQ(kill(s.proc.pid, SIGHUP), 0);
    auto deadline = std::chrono::steady_clock::now() + seconds(5);
    char got = 0;
    while (got == 0 && std::chrono::steady_clock::now() < deadline) got = client_init(&other);
    EXPECT_EQ(got, 'K') << read_file(s.log);
  }
}

// Start-up shares the reserved counts out over the packs as a reload would:
// 4 tokens reserved for alice come from the first pack only, so the others
// can have the remaining 6 of the two packs of 5.
TEST_F(ResvTest, StartUpSharesReservationsOutOverThePacks) {
  start_with("PACK f 1 1 5\nPACK f 2 2 5\n", "f:team:alice:4\nf:out:carol:E\n");
  std::vector<ProtoClient> bobs(7);
  int granted = 0;
  for (ProtoClient& b : bobs) {
    join(&b, "bob");
    granted += status(get(&b, "f", 0)) == 'K';
  }
  EXPECT_EQ(granted, 6);
  ProtoClient alice, carol;
  join(&alice, "alice");
  EXPECT_EQ(status(get(&alice, "f", kCount, 4)), 'K') << "alice's share is kept for her";
  join(&carol, "carol");
  EXPECT_EQ(status(get(&carol, "f", 0)), 'N');
}

// alice's entry holds her token for 600 s after she leaves. Her session
// may still talk while it is held, but it takes no tokens after its BYE:
// taking her own held one again would free her record under the new grant,
// the next INIT would get her CID and the token would have no owner.
TEST_F(ResvTest, AHeldSessionAskingAgainLeavesNoTokenWithoutAnOwner) {
  start_with("PACK solver 1 1 2\n", "solver:design:alice,bob:1:600\n");
  auto query = [](ProtoClient* c, char code, long arg) {
    Packet_t req = request(c, code);
    put_feature(&req, "solver");
    put_arg_hex(&req, arg);
    Packet_t reply{};
    EXPECT_TRUE(transact(c, req, &reply));
    return reply;
  };
  ProtoClient alice, bob;
  join(&alice, "alice");
  ASSERT_EQ(status(get(&alice, "solver", 0)), 'K');
  ASSERT_EQ(simple_request(&alice, net::kBye), 'K');
  expect_log("Held Disconnect (600).");

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(status(get(&alice, "solver", 0)), 'e') << "neither her held token nor the free one";
  expect_log("Invalid client, pid=");
  EXPECT_EQ(simple_request(&alice, net::kAlive), 'K') << "her held record still serves her";
  join(&bob, "bob");
  EXPECT_NE(bob.cid, alice.cid) << "a CID whose record holds a token is not given out";
  ASSERT_EQ(status(get(&bob, "solver", 0)), 'K') << "the free token";

  constexpr int kOffInUseResv = 206, kOffInUseFree = 216, kOffUlistState = 190;
  Packet_t info = query(&bob, net::kFeatureInfo, 0);
  EXPECT_EQ(reply_hex(info, kOffInUseResv, 8) + reply_hex(info, kOffInUseFree, 8), 2);
  Packet_t holder = query(&bob, net::kUlist, 1);
  ASSERT_EQ(status(holder), 'K');
  EXPECT_EQ(reply_hex(holder, net::kOffCid, net::kLenCid), alice.cid);
  EXPECT_EQ(holder.b[kOffUlistState], 'H');

  // Without her hold, her goodbye gives the token back.
  ASSERT_EQ(simple_request(&alice, net::kSetHold, nullptr, 0), 'K');
  ASSERT_EQ(simple_request(&alice, net::kBye), 'K');
  info = query(&bob, net::kFeatureInfo, 0);
  EXPECT_EQ(reply_hex(info, kOffInUseResv, 8) + reply_hex(info, kOffInUseFree, 8), 1);
}

// alice's reserved token is held after she leaves, and her next session
// takes it over. The token stays in her entry's share, so the pack's other
// token is still the free pool's: bob gets it, and nobody gets a third.
TEST_F(ResvTest, ATakenOverHeldTokenStaysInItsReservation) {
  start_with("PACK f 1 1 2\n", "f:team:alice:1:600\n");
  ProtoClient leaver, successor, again, bob;
  join(&leaver, "alice");
  ASSERT_EQ(status(get(&leaver, "f", 0)), 'K');
  ASSERT_EQ(simple_request(&leaver, net::kBye), 'K');
  expect_log("Held Disconnect (600).");
  join(&successor, "alice");
  ASSERT_EQ(status(get(&successor, "f", 0)), 'K') << "her next session takes it over";

  constexpr int kOffInUseResv = 206, kOffInUseFree = 216;
  Packet_t req = request(&successor, net::kFeatureInfo);
  put_feature(&req, "f");
  Packet_t info{};
  ASSERT_TRUE(transact(&successor, req, &info));
  EXPECT_EQ(reply_hex(info, kOffInUseResv, 8), 1);
  EXPECT_EQ(reply_hex(info, kOffInUseFree, 8), 0);
  join(&bob, "bob");
  EXPECT_EQ(status(get(&bob, "f", 0)), 'K') << "the free pool's token";
  join(&again, "alice");
  EXPECT_EQ(status(get(&again, "f", 0)), 'N') << "both tokens are in use";
}

// The server does not start on a reservation file it cannot read whole.
TEST(ResvStartUp, AFileThatDoesNotLoadStopsTheServer) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "Can't open reserve file"},
      {"f:g:alice:2\nf:g\n", "line 2: Syntax error (members missing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    if (c.text != nullptr) write_file(dir.file("resv.txt"), c.text);
    write_ini(dir,
              {"Port=" + std::to_string(free_udp_port()), "ResourceFile=" + dir.file("resv.txt")});
    ServerProcess proc;
    start_server(&proc, dir);
    EXPECT_EQ(wait_exit(&proc, milliseconds(5000)), 255);
    std::vector<std::string> lines = log_messages(proc.stderr_path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(c.message), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "Resource file failure. ORVA LM Terminated.");
  }
}

}  // namespace
}  // namespace tlmd::testing
