// The client library against the real server: grants, queueing, refusals,
// queries, lost datagrams and recovery after a server restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "client/tlm.h"
#include "support/e2e.h"
#include "support/proto.h"
#include "support/relay.h"

namespace tlm {
namespace {

using Clock = std::chrono::steady_clock;
namespace t = tlmd::testing;
using t::TestServer;

// Starts a server (no initialization period, log flushed line by line) with
// the given pack lines.
bool start_with_packs(TestServer* s, const std::string& packs,
                      std::vector<std::string> extra = {}) {
  std::string path = s->dir.file("packs.txt");
  t::write_file(path, packs);
  std::vector<std::string> lines = {"StartTime=0", "Verbosity=9", "Debugging=on",
                                    "PackFile=" + path};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return t::start_test_server(s, lines);
}

// Options for a server on loopback, the keep-alive thread off.
Options options_for(int port, const std::string& user = "alice") {
  Options o;
  o.servers = {"127.0.0.1:" + std::to_string(port)};
  o.user = user;
  o.host = "h1";
  o.display = ":1";
  o.timeout_ms = 300;
  o.tries = 4;
  o.keepalive_thread = false;
  return o;
}

// Tokens of feature in use as the server counts them; -1 when it cannot be
// had.
long in_use(int port, const std::string& feature) { return t::feature_in_use(port, feature); }

CheckoutRequest one_of(const std::string& feature) {
  CheckoutRequest r;
  r.feature = feature;
  return r;
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

TEST(ClientSession, RefusedAtCountThenQueuedTokenArrives) {
  TestServer srv;
  ASSERT_TRUE(start_with_packs(&srv, "PACK cad 1 1 2\n"));
  Connection a(options_for(srv.port, "alice"));
  Connection b(options_for(srv.port, "bob"));
  ASSERT_EQ(a.open(), kOk);
  ASSERT_EQ(b.open(), kOk);

  CheckoutRequest two;
  two.feature = "cad";
  two.tokens = 2;
  CheckoutResult got;
  ASSERT_EQ(a.checkout(two, &got), kOk);
  EXPECT_GE(got.slot, 1);
  EXPECT_EQ(got.servers, 1);
  EXPECT_EQ(in_use(srv.port, "cad"), 2);

  CheckoutRequest one;
  one.feature = "cad";
  EXPECT_EQ(b.checkout(one), kNoLicenses) << "the pack's count is taken";

  // b queues and waits; the token a gives back is set aside for b, which
  // collects it by asking again.
  CheckoutRequest queued = one;
  queued.mode = Mode::kQueue;
  queued.queue_wait_secs = 20;
  queued.poll_secs = 1;
  CheckoutResult waited;
  auto start = Clock::now();
  auto waiter = std::async(std::launch::async, [&] { return b.checkout(queued, &waited); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CheckoutRequest where = one;
  where.mode = Mode::kPosition;
  CheckoutResult pos;
  EXPECT_EQ(a.checkout(where, &pos), kOk);
  EXPECT_EQ(pos.position, -1) << "a itself is not queued";
  ASSERT_EQ(a.checkin("cad"), kOk);
  ASSERT_EQ(waiter.get(), kOk);
  EXPECT_LT(seconds_since(start), 8.0);
  EXPECT_EQ(waited.position, -1);
  EXPECT_EQ(in_use(srv.port, "cad"), 1);

  std::vector<UserRecord> users;
  ASSERT_EQ(a.users("cad", &users), kOk);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].cid, b.cid());
  EXPECT_EQ(users[0].user, "bob");
  EXPECT_EQ(users[0].tokens, 1);

  // A queue wait that runs out leaves the queue and says so.
  Connection c(options_for(srv.port, "carol"));
  ASSERT_EQ(c.open(), kOk);
  CheckoutRequest wants2 = queued;
  wants2.tokens = 2;
  wants2.queue_wait_secs = 2;
  EXPECT_EQ(c.checkout(wants2), kNoLicenses);
  CheckoutRequest pos_c = wants2;
  pos_c.mode = Mode::kPosition;
  ASSERT_EQ(c.checkout(pos_c, &pos), kOk);
  EXPECT_EQ(pos.position, -1) << "withdrawn after the wait";

  EXPECT_EQ(b.checkin("cad"), kOk);
  EXPECT_EQ(b.checkin("cad"), kNotLicensed);
  EXPECT_EQ(a.close(), kOk);
  EXPECT_EQ(b.close(), kOk);
  EXPECT_EQ(in_use(srv.port, "cad"), 0);
}

TEST(ClientSession, FailureStatuses) {
  TestServer srv;
  // gang is served by a group of three whose other two never answer: no
  // quorum, and no other server of the client's list is master either.
  ASSERT_TRUE(start_with_packs(&srv, "PACK cad 1 1 2\nPACK gang 1 1 2 servers=" + t::host_name() +
                                         ",127.0.0.2,127.0.0.3\n"));
  Connection c(options_for(srv.port));
  ASSERT_EQ(c.open(), kOk);
  auto co = [&](const std::string& feature, int tokens, size_t criteria) {
    CheckoutRequest r;
    r.feature = feature;
    r.tokens = tokens;
    r.criteria.resize(criteria);
    return c.checkout(r);
  };
  FeatureRecord rec;
  std::string text;
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"unknown feature", [&] { return co("nosuch", 1, 0); }, kNoSuchFeature},
      {"no tokens", [&] { return co("cad", 0, 0); }, kInvalidArgument},
      {"seven criteria", [&] { return co("cad", 1, 7); }, kInvalidArgument},
      {"empty feature", [&] { return co("", 1, 0); }, kInvalidArgument},
      {"more than the pack", [&] { return co("cad", 3, 0); }, kNoLicenses},
      {"no master", [&] { return co("gang", 1, 0); }, kInsufficientServers},
      {"checkin of nothing held", [&] { return c.checkin("cad"); }, kNotLicensed},
      {"info of unknown feature", [&] { return c.feature_info("nosuch", &rec); }, kNoSuchFeature},
      {"missing data file", [&] { return c.get_data("absent", &text); }, kCantRead},
      {"data name with a slash", [&] { return c.put_data("a/b", "x"); }, kCantWrite},
      {"zombie interval above a week", [&] { return c.set_zombie(0x7fffffff); }, kOverLimit},
      {"hold above a week", [&] { return c.set_hold(7L * 24 * 3600 + 1); }, kOverLimit},
      {"open naming an unknown feature",
       [&] { return Connection(options_for(srv.port)).open("nosuch"); }, kNoSuchFeature},
      {"checkout when closed",
       [&] { return Connection(options_for(srv.port)).checkout(one_of("cad")); }, kBadInstance},
      {"bury of a CID no session has", [&] { return c.bury(999); }, kClientInvalid},
      {"bury of CID 0", [&] { return c.bury(0); }, kInvalidArgument},
  };
  for (const Case& k : cases) EXPECT_EQ(k.call(), k.want) << k.what;

  // Nobody listens on a fresh port: down after tries x timeout.
  Options down = options_for(t::free_udp_port());
  down.timeout_ms = 100;
  down.tries = 3;
  auto start = Clock::now();
  EXPECT_EQ(Connection(down).open(), kServerDown);
  EXPECT_LT(seconds_since(start), 1.5);

  Options nowhere = options_for(srv.port);
  nowhere.servers = {"no-such-host.invalid"};
  start = Clock::now();
  EXPECT_EQ(Connection(nowhere).open(), kHostUnknown);
  EXPECT_LT(seconds_since(start), 5.0);
  // A malformed address is the caller's mistake, and no name is looked up.
  for (const char* bad :
       {"127.0.0.1:notaport", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", ":7371"}) {
    nowhere.servers = {std::string("127.0.0.1:1,") + bad};
    EXPECT_EQ(malformed_server(nowhere.servers), bad);
    EXPECT_EQ(Connection(nowhere).open(), kInvalidArgument) << bad;
  }
  EXPECT_EQ(malformed_server({"a", "b:1 c:65535"}), "");

  // An unresolvable name in the list is passed over.
  Options mixed = options_for(srv.port);
  mixed.servers = {"no-such-host.invalid, 127.0.0.1:" + std::to_string(srv.port)};
  Connection m(mixed);
  EXPECT_EQ(m.open(), kOk);
  EXPECT_EQ(m.server(), "127.0.0.1:" + std::to_string(srv.port));
}

// With no server given and TLM_SERVERS unset or blank, the library asks
// this host on the default port.
TEST(ClientSession, NoServerGivenAsksLocalhost) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(default_port()));
  if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(sock);
    GTEST_SKIP() << "the default port is in use here";
  }
  const char* env = std::getenv("TLM_SERVERS");
  std::string saved = env != nullptr ? env : "";
  for (const char* value : {static_cast<const char*>(nullptr), " "}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "blank");
    if (value == nullptr)
      unsetenv("TLM_SERVERS");
    else
      setenv("TLM_SERVERS", value, 1);
    Options o = options_for(0);
    o.servers.clear();
    o.timeout_ms = 100;
    o.tries = 1;
    EXPECT_EQ(Connection(o).open(), kServerDown);
    unsigned char got[tlmd::net::kPacketSize] = {};
    EXPECT_EQ(recv(sock, got, sizeof got, MSG_DONTWAIT), tlmd::net::kPacketSize);
    EXPECT_EQ(got[tlmd::net::kOffCode], tlmd::net::kInit);
  }
  if (env != nullptr)
    setenv("TLM_SERVERS", saved.c_str(), 1);
  else
    unsetenv("TLM_SERVERS");
  close(sock);
}

TEST(ClientSession, QueriesDataAndLog) {
  TestServer srv;
  ASSERT_TRUE(start_with_packs(&srv,
                               "PACK cad 1 1 4 softlimit=3 alias=drafting vendordata=v1\n"
                               "PACK cad 1.1 2 2 vendordata=v1\n"
                               "PACK sim 2 1 U\n",
                               {"DataDirs=" + srv.dir.path}));
  Connection c(options_for(srv.port));
  ASSERT_EQ(c.open("cad"), kOk);
  EXPECT_GT(c.cid(), 0);
  EXPECT_GT(c.server_pid(), 0);

  std::vector<FeatureRecord> fs;
  ASSERT_EQ(c.features(&fs), kOk);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].feature, "cad");
  EXPECT_EQ(fs[0].licenses, 6);
  EXPECT_EQ(fs[0].alias, "drafting");
  EXPECT_EQ(fs[0].vendordata, "v1");
  EXPECT_EQ(fs[1].feature, "sim");
  EXPECT_EQ(fs[1].licenses, 0x0FFFFFFF);

  CheckoutRequest r;
  r.feature = "cad";
  r.tokens = 4;
  CheckoutResult got;
  ASSERT_EQ(c.checkout(r, &got), kOk);
  EXPECT_EQ(got.over_soft_limit, 1);
  FeatureRecord info;
  ASSERT_EQ(c.feature_info("cad", &info), kOk);
  EXPECT_EQ(info.in_use_free + info.in_use_reserved, 4);
  EXPECT_EQ(info.available_to_me, 2);

  std::vector<FeatureRecord> ps;
  ASSERT_EQ(c.packs("cad", &ps), kOk);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].pack_number, 1);
  EXPECT_EQ(ps[1].pack_subnumber, 1);
  EXPECT_EQ(ps[0].in_use_free + ps[0].in_use_reserved, 4);
  ASSERT_EQ(c.packs("", &ps), kOk);
  EXPECT_EQ(ps.size(), 3u);

  WhereInfo w;
  ASSERT_EQ(c.where("cad", &w), kOk);
  EXPECT_EQ(w.server, t::host_name());
  EXPECT_EQ(w.master, 0);
  EXPECT_EQ(w.availability, 'L');
  EXPECT_EQ(w.available, 2);

  ASSERT_EQ(c.put_data("notes", "hello there"), kOk);
  std::string text;
  ASSERT_EQ(c.get_data("notes", &text), kOk);
  EXPECT_EQ(text, "hello there");
  // A raw file has no header lines, which GETDATA requires.
  ASSERT_EQ(c.put_data("raw", "exactly this", true), kOk);
  EXPECT_EQ(t::read_file(srv.dir.file("raw.dat")), "exactly this");
  EXPECT_EQ(c.get_data("raw", &text), kCantRead);
  ASSERT_EQ(c.delete_data("notes"), kOk);
  EXPECT_EQ(c.get_data("notes", &text), kCantRead);
  EXPECT_EQ(c.put_data("big", std::string(323, 'x')), kInvalidArgument);

  long hold = -1;
  ASSERT_EQ(c.set_hold(30), kOk);
  ASSERT_EQ(c.get_hold(&hold), kOk);
  EXPECT_EQ(hold, 30);
  uint32_t by = 0;
  ASSERT_EQ(c.set_hold_by(7), kOk);
  ASSERT_EQ(c.get_hold_by(&by), kOk);
  EXPECT_EQ(by, 7u);

  std::string release, path;
  ASSERT_EQ(c.release(&release), kOk);
  EXPECT_EQ(release, "5.0.5");
  ASSERT_EQ(c.log_file(&path), kOk);
  EXPECT_EQ(path, srv.log);
  int level = 0;
  ASSERT_EQ(c.set_verbosity(8), kOk);
  ASSERT_EQ(c.get_verbosity(&level), kOk);
  EXPECT_EQ(level, 8);
  ASSERT_EQ(c.log("a line from the library"), kOk);
  ASSERT_EQ(c.dump(), kOk);
  EXPECT_TRUE(t::wait_for_text(srv.log, "a line from the library", std::chrono::seconds(2)));
}

// A relay that drops every other datagram in each direction.
struct LossyRelay : t::Relay {
  explicit LossyRelay(int server_port)
      : t::Relay(server_port,
                 [up = 0u, down = 0u](const unsigned char*, size_t, bool to_server) mutable {
                   return (to_server ? up++ : down++) % 2 == 0;
                 }) {}
};

TEST(ClientSession, LostDatagramsNeverGrantTwice) {
  TestServer srv;
  ASSERT_TRUE(start_with_packs(&srv, "PACK cad 1 1 5\n"));
  LossyRelay relay(srv.port);
  Options o = options_for(relay.port());
  o.timeout_ms = 150;
  o.tries = 6;
  Connection c(o);
  ASSERT_EQ(c.open(), kOk);
  CheckoutRequest r;
  r.feature = "cad";
  r.tokens = 2;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(c.checkout(r), kOk);
    EXPECT_EQ(in_use(srv.port, "cad"), 2);
    ASSERT_EQ(c.checkin("cad"), kOk);
    EXPECT_EQ(in_use(srv.port, "cad"), 0);
  }
  EXPECT_EQ(c.keep_alive(), kOk);
}

TEST(ClientSession, RestartedServerGivesTokensBackAtOnce) {
  TestServer srv;
  ASSERT_TRUE(start_with_packs(&srv, "PACK cad 1 1 5\nPACK gone 2 1 1\n"));
  std::vector<LostGrant> lost;
  Options o = options_for(srv.port);
  o.on_lost = [&](const LostGrant& g) { lost.push_back(g); };
  Connection a(o);
  ASSERT_EQ(a.open(), kOk);
  CheckoutRequest three;
  three.feature = "cad";
  three.tokens = 3;
  ASSERT_EQ(a.checkout(three), kOk);
  ASSERT_EQ(a.checkout(one_of("gone")), kOk);
  long old_pid = a.server_pid();

  // Killed outright, and started again on the same port with a long
  // initialization period and without the pack of "gone".
  ASSERT_EQ(kill(srv.proc.pid, SIGKILL), 0);
  ASSERT_GE(t::wait_exit(&srv.proc, std::chrono::seconds(5)), 0);
  std::string packs = srv.dir.file("packs.txt");
  t::write_file(packs, "PACK cad 1 1 5\n");
  std::string log2 = srv.dir.file("tlmd2.log");
  t::write_ini(srv.dir, {"Port=" + std::to_string(srv.port), "LogFile=" + log2, "StartTime=30",
                         "Verbosity=9", "Debugging=on", "PackFile=" + packs});
  srv.proc = t::ServerProcess{};
  t::start_server(&srv.proc, srv.dir);
  ASSERT_TRUE(t::wait_for_text(log2, "Initialization period", std::chrono::seconds(5)));
  auto restarted = Clock::now();

  ASSERT_EQ(a.keep_alive(), kOk);
  EXPECT_LT(seconds_since(restarted), 5.0);
  EXPECT_NE(a.server_pid(), old_pid);
  EXPECT_EQ(in_use(srv.port, "cad"), 3) << "reclaimed during the initialization period";
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].feature, "gone");
  EXPECT_EQ(lost[0].tokens, 1);
  EXPECT_NE(lost[0].status, kOk);

  // A new client has to wait out the period.
  Options fresh = options_for(srv.port, "bob");
  fresh.max_wait_secs = 0;
  Connection b(fresh);
  ASSERT_EQ(b.open(), kOk);
  EXPECT_EQ(b.checkout(one_of("cad")), kInitializing);
  EXPECT_GE(b.ready_secs(), 1);
  EXPECT_LE(b.ready_secs(), 30);
  std::string text = status_text(&b, "here", "cad", kInitializing);
  EXPECT_NE(text.find(std::to_string(b.ready_secs())), std::string::npos) << text;

  // The reclaimed grant is an ordinary one: it goes back.
  EXPECT_EQ(a.checkin("cad"), kOk);
  EXPECT_EQ(in_use(srv.port, "cad"), 0);
}

// A server that stops answering for a while (stopped, not restarted) still
// has the session when it comes back: the library must not register again,
// which would hold the tokens twice.
TEST(ClientSession, SilentServerKeepsTheSession) {
  TestServer srv;
  ASSERT_TRUE(start_with_packs(&srv, "PACK cad 1 1 5\n"));
  Options o = options_for(srv.port);
  // A dead server first in the list: open() passes over it.
  o.servers = {"127.0.0.1:" + std::to_string(t::free_udp_port()),
               "127.0.0.1:" + std::to_string(srv.port)};
  o.timeout_ms = 100;
  o.tries = 3;
  Connection c(o);
  ASSERT_EQ(c.open(), kOk);
  CheckoutRequest two = one_of("cad");
  two.tokens = 2;
  ASSERT_EQ(c.checkout(two), kOk);
  long cid = c.cid();

  ASSERT_EQ(kill(srv.proc.pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop takes effect
  EXPECT_EQ(c.keep_alive(), kServerDown);
  EXPECT_EQ(c.keep_alive(), kServerDown) << "the next try finds it still silent";
  ASSERT_EQ(kill(srv.proc.pid, SIGCONT), 0);

  EXPECT_EQ(c.keep_alive(), kOk);
  EXPECT_EQ(c.cid(), cid) << "the same session";
  EXPECT_EQ(in_use(srv.port, "cad"), 2);
  EXPECT_EQ(c.checkin("cad"), kOk);
  EXPECT_EQ(in_use(srv.port, "cad"), 0);
}

// The server buries a client silent past its zombie interval in a clean-up
// pass that runs at most once a minute; the keep-alive thread keeps the
// other one's session, and its token, through it.
TEST(ClientSession, KeepAliveOutlivesTheZombieCleanUp) {
  TestServer srv;
  ASSERT_TRUE(start_with_packs(&srv, "PACK cad 1 1 5\n"));
  Options kept_opts = options_for(srv.port, "kept");
  kept_opts.keepalive_thread = true;
  kept_opts.keepalive_secs = 1;
  Connection kept(kept_opts);
  Connection silent(options_for(srv.port, "silent"));
  ASSERT_EQ(kept.open(), kOk);
  ASSERT_EQ(silent.open(), kOk);
  ASSERT_EQ(kept.set_zombie(2), kOk);
  ASSERT_EQ(silent.set_zombie(2), kOk);
  ASSERT_EQ(kept.checkout(one_of("cad")), kOk);
  ASSERT_EQ(silent.checkout(one_of("cad")), kOk);
  EXPECT_EQ(in_use(srv.port, "cad"), 2);

  std::string buried = "silent@h1,:1 [" + std::to_string(silent.cid()) + "]: Zombie.";
  ASSERT_TRUE(t::wait_for_text(srv.log, buried, std::chrono::seconds(80))) << t::read_file(srv.log);
  std::string kept_buried = "kept@h1,:1 [" + std::to_string(kept.cid()) + "]: Zombie.";
  EXPECT_EQ(t::read_file(srv.log).find(kept_buried), std::string::npos);
  EXPECT_EQ(in_use(srv.port, "cad"), 1);
  std::vector<UserRecord> users;
  ASSERT_EQ(kept.users("cad", &users), kOk);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].user, "kept");
  EXPECT_EQ(kept.checkin("cad"), kOk);
  EXPECT_EQ(in_use(srv.port, "cad"), 0);

  // The buried one finds out with its next ALIVE and registers again.
  EXPECT_EQ(silent.keep_alive(), kOk);
  EXPECT_EQ(in_use(srv.port, "cad"), 1);
  EXPECT_EQ(kept.close(), kOk);
  EXPECT_EQ(silent.close(), kOk);
}

}  // namespace
}  // namespace tlm
