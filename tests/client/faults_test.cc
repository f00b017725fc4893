// The client library under faults, against the real server: lost replies and
// requests never grant twice or strand a token, and a restarted server gives
// every returning holder its token back before a newcomer can take it.
//
// Every case records what it measured (tokens orphaned or double-granted,
// seconds until the holders were served again) as test properties, which
// scripts/faults.sh collects into a table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "client/tlm.h"
#include "client/tlm_c.h"
#include "support/e2e.h"
#include "support/relay.h"

namespace tlm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace t = tlmd::testing;

// Byte 4 of a datagram: the request code of a request, the status letter
// of a reply; byte 2 of a reply: the code of the request it answers.
constexpr int kOffCode = 4, kOffReplyTo = 2;

bool start_server(t::TestServer* s, const std::string& packs, int start_time) {
  std::string path = s->dir.file("packs.txt");
  t::write_file(path, packs);
  return t::start_test_server(s, {"StartTime=" + std::to_string(start_time), "Verbosity=4",
                                  "Debugging=on", "PackFile=" + path});
}

int held_tokens(const Connection& c) {
  int n = 0;
  for (const Holding& h : c.holdings()) n += h.tokens;
  return n;
}

struct LossCase {
  const char* name;
  // Makes the drop rule of one client's relay.
  std::function<t::DropRule()> rule;
};

// Drops the first k replies to requests of code.
t::DropRule first_replies(char code, int k) {
  return [code, k, seen = 0](const unsigned char* b, size_t n, bool up) mutable {
    if (up || n <= kOffCode || b[kOffReplyTo] != code) return false;
    return seen++ < k;
  };
}

// Drops each datagram, either way, with probability p, from a fixed seed.
t::DropRule random_loss(double p, unsigned seed) {
  return [gen = std::mt19937(seed), lose = std::bernoulli_distribution(p)](
             const unsigned char*, size_t, bool) mutable { return lose(gen); };
}

class ClientFaults : public ::testing::TestWithParam<LossCase> {};

// One client behind a relay that loses datagrams checks a token out and in,
// round after round. Whenever the library reports success, what it says it
// holds must be what the server counts; once the loss stops and the session
// has been heard again, the two agree, and close leaves nothing behind.
TEST_P(ClientFaults, ServerAndLibraryAgreeOnWhatIsHeld) {
  t::TestServer srv;
  ASSERT_TRUE(start_server(&srv, "PACK cad 1 1 10\n", 0));
  t::Relay relay(srv.port, GetParam().rule());
  Options o;
  o.servers = {"127.0.0.1:" + std::to_string(relay.port())};
  o.user = "alice";
  o.host = "h1";
  o.timeout_ms = 100;
  o.keepalive_thread = false;
  Connection c(o);
  int rc = kServerDown;
  for (int i = 0; i < 20 && rc != kOk; ++i) rc = c.open();
  ASSERT_EQ(rc, kOk);

  long worst = 0;  // largest disagreement seen after a success
  auto agree = [&](const char* after) {
    long diff = t::feature_in_use(srv.port, "cad") - held_tokens(c);
    worst = std::max(worst, std::abs(diff));
    EXPECT_EQ(diff, 0) << "after " << after;
  };
  CheckoutRequest two;
  two.feature = "cad";
  two.tokens = 2;
  int oks = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (c.checkout(two) == kOk) {
      ++oks;
      agree("checkout");
    }
    if (c.checkin("cad") == kOk) agree("checkin");
  }
  // Every try of a checkin may have been lost: one more round of contact
  // settles it.
  relay.set_rule(nullptr);
  ASSERT_EQ(c.keep_alive(), kOk);
  long orphaned = t::feature_in_use(srv.port, "cad") - held_tokens(c);
  EXPECT_EQ(orphaned, 0);
  while (!c.holdings().empty()) ASSERT_EQ(c.checkin("cad"), kOk);
  EXPECT_EQ(c.close(), kOk);
  long left = t::feature_in_use(srv.port, "cad");
  EXPECT_EQ(left, 0) << "nothing is left after close";
  RecordProperty("tokens_lost", static_cast<int>(orphaned + left));
  RecordProperty("double_grants", static_cast<int>(worst));
  RecordProperty("checkouts_granted", oks);
  RecordProperty("datagrams_dropped", static_cast<int>(relay.dropped()));
}

INSTANTIATE_TEST_SUITE_P(Loss, ClientFaults,
                         ::testing::Values(
                             // One lost reply is retried; four are every try of one exchange,
                             // and the library recovers the session in between; nine outlast the
                             // recovery too, so the outcome is settled by the next request.
                             LossCase{"GetlicenseReply1", [] { return first_replies('G', 1); }},
                             LossCase{"GetlicenseReply4", [] { return first_replies('G', 4); }},
                             LossCase{"GetlicenseReply9", [] { return first_replies('G', 9); }},
                             LossCase{"ReturnReply1", [] { return first_replies('R', 1); }},
                             LossCase{"ReturnReply4", [] { return first_replies('R', 4); }},
                             LossCase{"ReturnReply9", [] { return first_replies('R', 9); }},
                             LossCase{"Random10", [] { return random_loss(0.10, 7); }},
                             LossCase{"Random30", [] { return random_loss(0.30, 11); }},
                             LossCase{"Random50", [] { return random_loss(0.50, 13); }}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           return info.param.name;
                         });

// Ten clients loop over a pack of ten through relays losing 10, 30 or 50 %
// of the datagrams each way: once the loss stops and each has been heard,
// the server's count is exactly what the clients hold, and nothing is left
// after they close.
class ClientFaultsLooping : public ::testing::TestWithParam<int> {};

TEST_P(ClientFaultsLooping, TenClientsLeaveNoOrphans) {
  const double loss = GetParam() / 100.0;
  t::TestServer srv;
  ASSERT_TRUE(start_server(&srv, "PACK cad 1 1 10\n", 0));
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<t::Relay>> relays;
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kClients; ++i) {
    relays.push_back(std::make_unique<t::Relay>(srv.port, random_loss(loss, 100 + i)));
    Options o;
    o.servers = {"127.0.0.1:" + std::to_string(relays.back()->port())};
    o.user = "u" + std::to_string(i);
    o.host = "h1";
    o.timeout_ms = 100;
    o.keepalive_thread = false;
    conns.push_back(std::make_unique<Connection>(o));
  }
  std::vector<std::future<void>> loops;
  for (int i = 0; i < kClients; ++i) {
    loops.push_back(std::async(std::launch::async, [&, i] {
      Connection& c = *conns[i];
      for (int k = 0; k < 20 && c.open() != kOk; ++k) {
      }
      CheckoutRequest one;
      one.feature = "cad";
      for (int round = 0; round < 10; ++round) {
        c.checkout(one);
        c.checkin("cad");
      }
    }));
  }
  for (auto& f : loops) f.get();
  for (auto& r : relays) r->set_rule(nullptr);
  long held = 0;
  for (auto& c : conns) {
    ASSERT_EQ(c->keep_alive(), kOk);
    held += held_tokens(*c);
  }
  long orphaned = t::feature_in_use(srv.port, "cad") - held;
  EXPECT_EQ(orphaned, 0);
  for (auto& c : conns) EXPECT_EQ(c->close(), kOk);
  long left = t::feature_in_use(srv.port, "cad");
  EXPECT_EQ(left, 0);
  RecordProperty("tokens_lost", static_cast<int>(orphaned + left));
}

INSTANTIATE_TEST_SUITE_P(Loss, ClientFaultsLooping, ::testing::Values(10, 30, 50),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Percent" + std::to_string(info.param);
                         });

// The server is killed outright and started again while 40 clients hold a
// token each of a pack of 50, with the installed initialization period and
// the library's defaults; a newcomer wanting 20 asks at once. Every holder
// gets its token back, and the newcomer does not get 20.
TEST(ClientFaults, RestartKeepsEveryHolderAgainstANewcomer) {
  // The initialization period that `cmake --install` and examples/ lay down.
  const int start_time = std::stoi("0" + t::installed_setting("StartTime"));
  ASSERT_GT(start_time, 0);
  t::TestServer srv;
  ASSERT_TRUE(start_server(&srv, "PACK cad 1 1 50\n", 0));
  constexpr int kHolders = 40;
  std::atomic<int> lost{0};
  std::vector<std::unique_ptr<Connection>> holders;
  for (int i = 0; i < kHolders; ++i) {
    Options o;
    o.servers = {"127.0.0.1:" + std::to_string(srv.port)};
    o.user = "u" + std::to_string(i);
    o.on_lost = [&](const LostGrant&) { ++lost; };
    holders.push_back(std::make_unique<Connection>(o));
    ASSERT_EQ(holders.back()->open(), kOk);
    CheckoutRequest one;
    one.feature = "cad";
    ASSERT_EQ(holders.back()->checkout(one), kOk);
  }
  ASSERT_EQ(t::feature_in_use(srv.port, "cad"), kHolders);

  ASSERT_EQ(kill(srv.proc.pid, SIGKILL), 0);
  ASSERT_GE(t::wait_exit(&srv.proc, 5s), 0);
  std::string packs = srv.dir.file("packs.txt");
  std::string log2 = srv.dir.file("tlmd2.log");
  t::write_ini(srv.dir, {"Port=" + std::to_string(srv.port), "LogFile=" + log2,
                         "StartTime=" + std::to_string(start_time), "PackFile=" + packs});
  srv.proc = t::ServerProcess{};
  t::start_server(&srv.proc, srv.dir);
  ASSERT_TRUE(t::wait_for_text(log2, "Initialization period", 5s));
  auto restarted = Clock::now();

  Options fresh;
  fresh.servers = {"127.0.0.1:" + std::to_string(srv.port)};
  fresh.user = "newcomer";
  Connection newcomer(fresh);
  ASSERT_EQ(newcomer.open(), kOk);
  CheckoutRequest twenty;
  twenty.feature = "cad";
  twenty.tokens = 20;
  // The library waits out the initialization period and then asks.
  auto wants = std::async(std::launch::async, [&] { return newcomer.checkout(twenty); });

  double served_after = -1;
  while (Clock::now() - restarted < std::chrono::seconds(start_time)) {
    if (t::feature_in_use(srv.port, "cad") == kHolders) {
      served_after = std::chrono::duration<double>(Clock::now() - restarted).count();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(served_after, 0) << "every holder is back within the initialization period";
  EXPECT_EQ(wants.get(), kNoLicenses);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(t::feature_in_use(srv.port, "cad"), kHolders);
  for (auto& h : holders) EXPECT_EQ(held_tokens(*h), 1);
  RecordProperty("tokens_lost", lost.load());
  RecordProperty("seconds_until_served", std::to_string(served_after));
  std::printf("restart with a newcomer: %d of %d lost, every holder served after %.1f s\n",
              lost.load(), kHolders, served_after);
}

// Kills the server and starts a new one on its port, with the same packs
// and no initialization period; false when it did not come up.
bool restart_server(t::TestServer* srv, const std::string& log_name) {
  if (kill(srv->proc.pid, SIGKILL) != 0 || t::wait_exit(&srv->proc, 5s) < 0) return false;
  std::string log = srv->dir.file(log_name);
  t::write_ini(srv->dir, {"Port=" + std::to_string(srv->port), "LogFile=" + log, "StartTime=0",
                          "Verbosity=4", "PackFile=" + srv->dir.file("packs.txt")});
  srv->proc = t::ServerProcess{};
  t::start_server(&srv->proc, srv->dir);
  return t::wait_for_text(log, "Initialization period", 5s);
}

// Drops everything, or only the replies to RETURN.
bool drop_all(const unsigned char*, size_t, bool) { return true; }
bool drop_return_replies(const unsigned char* b, size_t n, bool up) {
  return !up && n > kOffCode && b[kOffReplyTo] == 'R';
}

struct ReturnCase {
  const char* name;
  t::DropRule during;  // the loss while the application checks in
  bool unreachable;    // during drops everything
  bool restart;        // the server is killed and started again meanwhile
};

class ReturnOwned : public ::testing::TestWithParam<ReturnCase> {};

// A checkin that no server confirms (its server unreachable, or every reply
// to it lost, and the server killed and started again in between) is still
// a return: the grant leaves holdings() at once and is never asked for
// again; the library gives it back to the session that held it when that
// session is heard again. The grant kept meanwhile is held throughout.
TEST_P(ReturnOwned, ACheckinTheServerNeverConfirmedIsStillAReturn) {
  const ReturnCase& k = GetParam();
  t::TestServer srv;
  ASSERT_TRUE(start_server(&srv, "PACK cad 1 1 10\nPACK keep 2 1 10\n", 0));
  t::Relay relay(srv.port, nullptr);
  Options o;
  o.servers = {"127.0.0.1:" + std::to_string(relay.port())};
  o.user = "alice";
  o.timeout_ms = 100;
  o.keepalive_thread = false;
  Connection c(o);
  ASSERT_EQ(c.open(), kOk);
  CheckoutRequest six;
  six.feature = "cad";
  six.tokens = 6;
  CheckoutRequest one;
  one.feature = "keep";
  ASSERT_EQ(c.checkout(six), kOk);
  ASSERT_EQ(c.checkout(one), kOk);

  relay.set_rule(k.during);
  // An unreachable server is noticed by the keep-alive first, so that the
  // checkin meets a session already in recovery.
  if (k.unreachable) {
    EXPECT_NE(c.keep_alive(), kOk);
  }
  EXPECT_NE(c.checkin("cad"), kOk);
  ASSERT_EQ(c.holdings().size(), 1u);
  EXPECT_EQ(c.holdings()[0].feature, "keep");
  if (k.restart) {
    ASSERT_TRUE(restart_server(&srv, "tlmd2.log"));
  }

  relay.set_rule(nullptr);
  for (int i = 0; i < 3 && c.keep_alive() != kOk; ++i) {
  }
  ASSERT_EQ(c.keep_alive(), kOk);
  EXPECT_EQ(t::feature_in_use(srv.port, "cad"), 0) << "the return is settled, not reclaimed";
  EXPECT_EQ(t::feature_in_use(srv.port, "keep"), 1);
  ASSERT_EQ(c.holdings().size(), 1u);
  EXPECT_EQ(c.holdings()[0].feature, "keep");
  EXPECT_EQ(c.close(), kOk);
  EXPECT_EQ(t::feature_in_use(srv.port, "keep"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failover, ReturnOwned,
    ::testing::Values(ReturnCase{"UnreachableThenBack", drop_all, true, false},
                      ReturnCase{"UnreachableAndRestarted", drop_all, true, true},
                      ReturnCase{"RepliesLostAndRestarted", drop_return_replies, false, true}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

// The C interface hears of a lost grant through its callback.
void count_lost(tlm_conn*, const char* feature, int tokens, int status, void* arg) {
  if (std::string(feature) == "gone" && tokens == 1 && status != TLM_OK) ++*static_cast<int*>(arg);
}

TEST(ClientFaults, CInterfaceReportsALostGrant) {
  t::TestServer srv;
  ASSERT_TRUE(start_server(&srv, "PACK cad 1 1 5\nPACK gone 2 1 1\n", 0));
  int lost = 0;
  tlm_options opts{};
  opts.keepalive_secs = 1;
  opts.on_lost = count_lost;
  opts.on_lost_arg = &lost;
  tlm_conn* c = nullptr;
  std::string servers = "127.0.0.1:" + std::to_string(srv.port);
  ASSERT_EQ(tlm_open_with(servers.c_str(), nullptr, &opts, &c), TLM_OK);
  ASSERT_EQ(tlm_checkout(c, "cad", 1, 0), TLM_OK);
  ASSERT_EQ(tlm_checkout(c, "gone", 1, 0), TLM_OK);

  // Restarted without the pack of "gone": the keep-alive thread finds the
  // new server within a second or so and reports what it could not get back.
  ASSERT_EQ(kill(srv.proc.pid, SIGKILL), 0);
  ASSERT_GE(t::wait_exit(&srv.proc, 5s), 0);
  std::string packs = srv.dir.file("packs.txt");
  t::write_file(packs, "PACK cad 1 1 5\n");
  t::write_ini(srv.dir, {"Port=" + std::to_string(srv.port), "LogFile=" + srv.log, "StartTime=30",
                         "PackFile=" + packs});
  srv.proc = t::ServerProcess{};
  t::start_server(&srv.proc, srv.dir);
  auto deadline = Clock::now() + 10s;
  while (lost == 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(t::feature_in_use(srv.port, "cad"), 1);
  EXPECT_EQ(tlm_close(c), TLM_OK);
}

}  // namespace
}  // namespace tlm
