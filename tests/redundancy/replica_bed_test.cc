// The replicated books of a group of three through the faults that test
// them: the master killed outright, the master cut off from the others and
// joined again, a lossy link to a shadow, a shadow that never got a complete
// copy, and a restarted server taking the role back. Pack f of 50 tokens is
// served by h1, h2 and h3; h3 has the highest address and is master. The
// servers run with the default PING interval and dead time, and a short
// initialization period; the clients are the library's, with its default
// tries and time-out, and call keep_alive() themselves so that its status
// is seen.
//
// The figures measured (seconds from the fault until a newcomer is served,
// the longest pause of new grants across a change of master, seconds until
// a shadow's copy equals the master's books) are recorded as test
// properties and printed; scripts/faults.sh collects them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "net/packet.h"
#include "support/e2e.h"
#include "support/netbed.h"
#include "support/proto.h"

namespace tlmd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::Packet_t;

constexpr int kHosts = 3;  // h3 has the highest address: the master
constexpr int kMaster = 3;
constexpr int kTokens = 50;
constexpr int kStartTime = 4;  // the initialization period, in seconds
// Seconds from a fault to the first newcomer served at the new master, and
// the longest pause of new grants across a heal.
constexpr double kServedWithin = 5, kPauseAtMost = 2;
// Seconds from the end of the churn until a lossy shadow's copy is equal to
// the master's books.
constexpr double kCaughtUpWithin = 10;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string seconds_text(double secs) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", secs);
  return text;
}

char status(const Packet_t& p) { return static_cast<char>(p.b[net::kOffCode]); }

// The "session" and "  grant" lines of the last "*** Replicated books"
// section in log (the lines a master and a shadow with a complete copy
// share), and in *where the line before them that says where the server
// stands.
std::string books_lines(const std::string& log, std::string* where) {
  size_t at = log.rfind("*** Replicated books");
  if (at == std::string::npos) return "";
  std::istringstream in(log.substr(at));
  std::string out, line;
  std::getline(in, line);  // the section's title
  where->clear();
  while (std::getline(in, line) && line.find("END OF DUMP") == std::string::npos) {
    if (line.rfind("session ", 0) == 0 || line.rfind("  grant ", 0) == 0)
      out += line + "\n";
    else if (line.rfind("shadow of ", 0) == 0 || line.rfind("master: ", 0) == 0)
      *where = line;
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A client of the library that holds one token of f, with a thread calling
// keep_alive() about every 2 s.
struct Holder {
  std::unique_ptr<tlm::Connection> conn;
  std::thread keeper;
};

// A client of the library that asks for one token of f from the moment it
// starts until it is served: the seconds it took, -1 until then.
struct Newcomer {
  std::unique_ptr<tlm::Connection> conn;
  std::atomic<double> served{-1};
  std::thread asker;
};

class ReplicaTest : public NetBedTest {
 protected:
  void SetUp() override {
    NetBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 1; i <= kHosts; ++i) servers_.push_back(bed_addr(i));
    sampler_ = std::make_unique<BooksSampler>("f", kHosts, 100ms);
  }
  void TearDown() override {
    stop_ = true;
    stop_churner();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    for (Newcomer& n : newcomers_)
      if (n.asker.joinable()) n.asker.join();
    stop_keepalives();
    if (sampler_ != nullptr) sampler_->stop();
    if (cut_ != 0) netbed_mend(cut_);
    // Every close at once: each may wait out a dead server.
    std::vector<tlm::Connection*> open;
    for (Holder& h : holders_) open.push_back(h.conn.get());
    for (Newcomer& n : newcomers_) open.push_back(n.conn.get());
    if (churner_ != nullptr) open.push_back(churner_.get());
    std::vector<std::future<void>> closing;
    for (tlm::Connection* c : open)
      closing.push_back(std::async(std::launch::async, [c] { c->close(); }));
    for (auto& f : closing) f.get();
    if (!HasFailure()) return;
    for (int i = 1; i <= kHosts; ++i) {
      std::cerr << "--- standard error of " << bed_host(i) << ":\n"
                << read_file(srv_[i].proc.stderr_path) << "--- log of " << bed_host(i) << ":\n"
                << read_file(srv_[i].log);
    }
    if (sampler_ != nullptr)
      std::cerr << "--- f in use (seconds: h1 h2 h3 = total):\n" << sampler_->history();
    std::lock_guard<std::mutex> hold(mu_);
    for (const std::string& e : errors_) std::cerr << "call failed: " << e << "\n";
  }

  // Starts host i's server serving pack f, with extra_env (the drop library,
  // say).
  void start(int i, const std::vector<std::string>& extra_env = {}) {
    write_file(srv_[i].dir.file("packs.txt"), "PACK f 1 1 " + std::to_string(kTokens) +
                                                  " servers=" + pack_servers({1, 2, 3}) + "\n");
    std::vector<std::string> ini = {"StartTime=" + std::to_string(kStartTime), "Verbosity=4",
                                    "PackFile=" + srv_[i].dir.file("packs.txt"),
                                    "AdminHosts=" + bed_client_addr()};
    ASSERT_TRUE(start_bed_server(&srv_[i], i, ini, extra_env))
        << read_file(srv_[i].proc.stderr_path);
    sampler_->set_live(i, true);
  }
  // The three servers, the master's with master_env; returns once every one
  // has heard the others, the shadows follow the master's books and the
  // master grants. The master starts first, so that it is master from the
  // start rather than taking the role over from a server that was master
  // before it came: a master that loses its replication datagrams would
  // never complete the copy that takes the role over.
  void start_group(const std::vector<std::string>& master_env = {}) {
    ASSERT_NO_FATAL_FAILURE(start(kMaster, master_env));
    for (int i = 1; i < kMaster; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    for (int i = 1; i <= kHosts; ++i) {
      for (int j = 1; j <= kHosts; ++j) {
        if (i == j) continue;
        ASSERT_TRUE(wait_for_text(srv_[i].log, "Peer UP: \"" + bed_host(j) + "\"", 15s))
            << bed_host(i) << " hears " << bed_host(j);
      }
    }
    for (int i = 1; i < kMaster; ++i)
      ASSERT_TRUE(wait_for_text(srv_[i].log, "Following the books of " + bed_addr(kMaster), 10s))
          << bed_host(i);
    ASSERT_TRUE(bed_wait_granting(kMaster, Clock::now() + std::chrono::seconds(kStartTime + 15)));
    sampler_->start();
  }
  void kill_server(int i) {
    sampler_->set_live(i, false);
    ASSERT_EQ(kill(srv_[i].proc.pid, SIGKILL), 0);
    ASSERT_EQ(wait_exit(&srv_[i].proc, 5s), 128 + SIGKILL);
  }
  // The drop library on host i's server, losing percent of its replication
  // datagrams (to `to` only, when given), with its trace in drop_trace(i).
  std::vector<std::string> drop_env(int i, int percent, const std::string& to = "") {
    const char* asan = std::getenv("ASAN_OPTIONS");
    bool inherited = asan != nullptr && *asan != '\0';
    // A sanitizer build of the server wants its runtime first of the
    // libraries loaded; the preloaded one comes before it.
    std::string asan_options =
        (inherited ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + TLMD_DROPSHIM,
                                    "TLMD_DROP_REPLICA_PERCENT=" + std::to_string(percent),
                                    "TLMD_DROP_REPLICA_TRACE=" + drop_trace(i),
                                    "ASAN_OPTIONS=" + asan_options};
    if (!to.empty()) env.push_back("TLMD_DROP_REPLICA_TO=" + to);
    return env;
  }
  std::string drop_trace(int i) { return srv_[i].dir.file("drops"); }
  // The drop library's last line: "dropped N of M".
  std::string drops_seen(int i) {
    std::vector<std::string> lines = read_lines(drop_trace(i));
    return lines.empty() ? "" : lines.back();
  }

  // The first time text appears in host i's log past from, by the deadline.
  bool logged_after(int i, size_t from, const std::string& text, Clock::time_point deadline,
                    Clock::time_point* when = nullptr) {
    for (;;) {
      std::string log = read_file(srv_[i].log);
      if (log.size() > from && log.find(text, from) != std::string::npos) {
        if (when != nullptr) *when = Clock::now();
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Library options; the servers in the order h<first>, h<first+1>, ...
  tlm::Options options(const std::string& user, int first = 1) {
    tlm::Options o;
    for (int k = 0; k < kHosts; ++k) o.servers.push_back(servers_[(first - 1 + k) % kHosts]);
    o.user = user;
    o.host = "ws-" + user;
    o.keepalive_thread = false;
    o.on_lost = [this](const tlm::LostGrant&) { ++lost_; };
    return o;
  }
  void failed(const std::string& who, int rc) {
    std::lock_guard<std::mutex> hold(mu_);
    errors_.push_back(who + ": " + std::to_string(rc));
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> hold(mu_);
    return errors_;
  }
  // n holders, each with one token of f and a keep-alive thread; call from
  // the client namespace.
  void add_holders(int n) {
    tlm::CheckoutRequest one;
    one.feature = "f";
    for (int k = 0; k < n; ++k) {
      Holder& h = holders_.emplace_back();
      std::string name = "holder" + std::to_string(k);
      h.conn = std::make_unique<tlm::Connection>(options(name));
      ASSERT_EQ(h.conn->open("f"), tlm::kOk) << name;
      ASSERT_EQ(h.conn->checkout(one), tlm::kOk) << name;
    }
    for (size_t k = 0; k < holders_.size(); ++k) {
      holders_[k].keeper = std::thread([this, k] {
        while (!stop_keepalive_ && !stop_) {
          for (int tick = 0; tick < 20 && !stop_keepalive_ && !stop_; ++tick)
            std::this_thread::sleep_for(100ms);
          if (stop_keepalive_ || stop_) break;
          int rc = holders_[k].conn->keep_alive();
          if (rc != tlm::kOk) failed("keep-alive of holder" + std::to_string(k), rc);
        }
      });
    }
  }
  // Holders of n tokens, seen in the master's books, and a moment for the
  // last grants' records to reach the shadows.
  void hold_at_master(int n) {
    ASSERT_NO_FATAL_FAILURE(add_holders(n));
    Clock::time_point when;
    ASSERT_TRUE(sampler_->wait_for(kMaster, n, Clock::now(), Clock::now() + 5s, &when));
    std::this_thread::sleep_for(500ms);
  }
  void stop_keepalives() {
    stop_keepalive_ = true;
    for (Holder& h : holders_)
      if (h.keeper.joinable()) h.keeper.join();
  }
  // Every holder but the first `returned` (which gave theirs back, and may
  // stay where they are) still holds its one token, at host i; every
  // holder's next keep-alive goes on with no error.
  void expect_holders_at(int i, size_t returned = 0) {
    std::string where = bed_addr(i) + ":" + std::to_string(kBedPort);
    for (size_t k = 0; k < holders_.size(); ++k) {
      tlm::Connection& c = *holders_[k].conn;
      EXPECT_EQ(c.keep_alive(), tlm::kOk) << "holder " << k;
      std::vector<tlm::Holding> held = c.holdings();
      EXPECT_EQ(held.size(), k < returned ? 0u : 1u) << "holder " << k;
      if (held.size() == 1) {
        EXPECT_EQ(held[0].tokens, 1) << "holder " << k;
      }
      if (k >= returned) {
        EXPECT_EQ(c.server(), where) << "holder " << k;
      }
    }
  }
  // Starts a newcomer whose server list starts at h<first>; its seconds are
  // counted from since.
  void start_newcomer(const std::string& name, int first, Clock::time_point since) {
    Newcomer& n = newcomers_.emplace_back();
    n.conn = std::make_unique<tlm::Connection>(options(name, first));
    n.asker = std::thread([this, &n, since] {
      tlm::CheckoutRequest one;
      one.feature = "f";
      while (!stop_) {
        int rc = n.conn->is_open() ? tlm::kOk : n.conn->open("f");
        if (rc == tlm::kOk) rc = n.conn->checkout(one);
        if (rc == tlm::kOk) {
          n.served = seconds_between(since, Clock::now());
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // Waits until every newcomer is served or the deadline; the seconds of the
  // first and the last served (-1 when none was).
  bool wait_newcomers(Clock::time_point deadline, double* first, double* last) {
    auto all = [&] {
      return std::all_of(newcomers_.begin(), newcomers_.end(),
                         [](const Newcomer& n) { return n.served >= 0; });
    };
    while (!all() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    *first = *last = -1;
    for (const Newcomer& n : newcomers_) {
      double secs = n.served;
      if (secs < 0) continue;
      *first = *first < 0 ? secs : std::min(*first, secs);
      *last = std::max(*last, secs);
    }
    return all();
  }

  // The churner: one client checking a token out and in again as fast as it
  // goes, from h<first> on, keeping the time of every grant.
  void start_churner(int first) {
    churner_ = std::make_unique<tlm::Connection>(options("churner", first));
    ASSERT_EQ(churner_->open("f"), tlm::kOk);
    churn_thread_ = std::thread([this] {
      tlm::CheckoutRequest one;
      one.feature = "f";
      while (!stop_churn_ && !stop_) {
        int rc = churner_->checkout(one);
        if (rc != tlm::kOk) {
          failed("churner checkout", rc);
          std::this_thread::sleep_for(5ms);
          continue;
        }
        {
          std::lock_guard<std::mutex> hold(grants_mu_);
          grants_.push_back(Clock::now());
        }
        rc = churner_->checkin("f");
        if (rc != tlm::kOk) failed("churner checkin", rc);
      }
    });
  }
  void stop_churner() {
    stop_churn_ = true;
    if (churn_thread_.joinable()) churn_thread_.join();
  }
  // The longest time from `from` to `until` without a new grant to the
  // churner, and in *count the grants it had between them.
  double longest_pause(Clock::time_point from, Clock::time_point until, size_t* count) {
    std::lock_guard<std::mutex> hold(grants_mu_);
    double most = 0;
    Clock::time_point prev = from;
    *count = 0;
    for (Clock::time_point g : grants_) {
      if (g < from || g > until) continue;
      ++*count;
      most = std::max(most, seconds_between(prev, g));
      prev = g;
    }
    return std::max(most, seconds_between(prev, until));
  }

  // f's tokens in use at host i, from a session of its own (-1 when it did
  // not answer).
  long in_use_at(int i) {
    ProtoClient c;
    c.user = "checker";
    c.handle = 0xf100;
    if (!bed_client_open(&c, i) || client_init(&c) != net::kStOk) return -1;
    Packet_t req = request(&c, net::kFeatureInfo);
    put_feature(&req, "f");
    Packet_t r{};
    if (!transact(&c, req, &r) || status(r) != net::kStOk) return -1;
    return reply_hex(r, net::kOffInUseResv, net::kLenCount) +
           reply_hex(r, net::kOffInUseFree, net::kLenCount);
  }
  // Has host i dump its state through c (a session there) and returns the
  // books lines of the dump, *where as books_lines says; "" with where
  // empty when no dump came.
  std::string dump_books(ProtoClient* c, int i, std::string* where) {
    where->clear();
    size_t before = count_of(read_file(srv_[i].log), "END OF DUMP");
    if (c->cid == 0 && client_init(c) != net::kStOk) return "";
    Packet_t r{};
    if (simple_request(c, net::kDump, &r) != net::kStOk) return "";
    auto deadline = Clock::now() + 3s;
    std::string log;
    while (count_of(log = read_file(srv_[i].log), "END OF DUMP") <= before) {
      if (Clock::now() >= deadline) return "";
      std::this_thread::sleep_for(20ms);
    }
    return books_lines(log, where);
  }

  TestServer srv_[kHosts + 1];
  std::vector<std::string> servers_;
  std::unique_ptr<BooksSampler> sampler_;
  std::vector<Holder> holders_;
  std::deque<Newcomer> newcomers_;  // a deque: each stays where its thread sees it
  std::unique_ptr<tlm::Connection> churner_;
  std::thread churn_thread_;
  std::atomic<bool> stop_churn_{false};
  std::mutex grants_mu_;
  std::vector<Clock::time_point> grants_;  // when the churner was granted
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, stop_keepalive_{false};
  std::atomic<int> lost_{0};
  int cut_ = 0;  // a host cut off from the bridge, mended at the end
  std::mutex mu_;
  std::vector<std::string> errors_;  // "who: status" of every call that failed
};

// 40 holders hold 40 of 50 tokens when the master is killed. h2's copy is
// complete: it takes the books over whole, the holders go on with their
// sessions there with no error and nothing lost, and the 10 newcomers that
// start at the kill are served as soon as the group has seen the master
// gone, with no initialization period.
TEST_F(ReplicaTest, MasterKilledCompleteCopyTakesOverAtOnce) {
  constexpr int kHolders = 40, kNewcomers = 10;
  ASSERT_NO_FATAL_FAILURE(start_group());
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  ASSERT_NO_FATAL_FAILURE(hold_at_master(kHolders));

  size_t h2_log = read_file(srv_[2].log).size();
  ASSERT_NO_FATAL_FAILURE(kill_server(kMaster));
  Clock::time_point killed = Clock::now();
  // Each starts from another server of the list, as sites list them.
  for (int k = 0; k < kNewcomers; ++k)
    start_newcomer("newcomer" + std::to_string(k), 1 + k % kHosts, killed);
  double first = -1, last = -1;
  bool all = wait_newcomers(killed + 30s, &first, &last);
  // A keep-alive period more, for every holder to have been to h2.
  std::this_thread::sleep_for(3s);
  stop_keepalives();
  RecordProperty("seconds_kill_to_first_newcomer", seconds_text(first));
  RecordProperty("seconds_kill_to_last_newcomer", seconds_text(last));
  std::printf("master killed: first newcomer served after %s s, the last after %s s\n",
              seconds_text(first).c_str(), seconds_text(last).c_str());
  std::fflush(stdout);

  EXPECT_TRUE(all) << "every newcomer is served";
  EXPECT_GE(first, 0);
  EXPECT_LE(first, kServedWithin);
  std::string taken = read_file(srv_[2].log).substr(h2_log);
  EXPECT_NE(taken.find("Took over the books of " + bed_addr(kMaster)), std::string::npos);
  EXPECT_NE(taken.find(std::to_string(kHolders) + " grants, 0 left out"), std::string::npos)
      << "h2 took every grant over";
  EXPECT_EQ(taken.find("reclaim their tokens in the initialization period"), std::string::npos);
  for (const std::string& e : errors()) ADD_FAILURE() << "failed: " << e;
  EXPECT_EQ(lost_, 0);
  expect_holders_at(2);
  for (const Newcomer& n : newcomers_) EXPECT_EQ(n.conn->holdings().size(), 1u);
  EXPECT_EQ(in_use_at(2), kHolders + kNewcomers);
  EXPECT_EQ(in_use_at(1), 0);
  sampler_->stop();
  EXPECT_LE(sampler_->most_since({}), kTokens) << "the group listed more than the pack has";
}

// The master is cut off from the others with 40 holders on its books, and
// joined to them again. The majority (h1, h2) elects h2, whose copy is
// complete: it carries the books on and serves a newcomer at once, and 10
// holders give their tokens back there. After the heal h3 takes h2's books
// and the role back, while a client checks a token out and in as fast as
// it goes: its grants never pause long, and h3 lists what h2 had, not what
// it had itself before the cut. While h3 is cut the client namespace
// cannot reach it, so the sampler leaves it out then; it reads h3 again
// from the heal on.
TEST_F(ReplicaTest, PartitionedMasterHealsWithoutDoubleGrantsOrLongPauses) {
  constexpr int kHolders = 40, kReturned = 10;
  ASSERT_NO_FATAL_FAILURE(start_group());
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  ASSERT_NO_FATAL_FAILURE(hold_at_master(kHolders));

  size_t h2_log = read_file(srv_[2].log).size();
  sampler_->set_live(kMaster, false);
  ASSERT_TRUE(netbed_cut(kMaster));
  cut_ = kMaster;
  Clock::time_point cut = Clock::now();
  start_newcomer("newcomer", 1, cut);
  double served = -1, last = -1;
  ASSERT_TRUE(wait_newcomers(cut + 30s, &served, &last)) << "the majority serves a newcomer";
  EXPECT_TRUE(logged_after(2, h2_log, "Took over the books of " + bed_addr(kMaster), cut + 30s));
  for (int k = 0; k < kReturned; ++k)
    EXPECT_EQ(holders_[k].conn->checkin("f"), tlm::kOk) << "holder " << k << " at h2";
  ASSERT_NO_FATAL_FAILURE(start_churner(2));
  std::this_thread::sleep_for(2s);

  size_t h3_log = read_file(srv_[kMaster].log).size();
  h2_log = read_file(srv_[2].log).size();
  ASSERT_TRUE(netbed_mend(kMaster));
  cut_ = 0;
  Clock::time_point mended = Clock::now(), handed{};
  sampler_->set_live(kMaster, true);
  bool moved = logged_after(2, h2_log, "Handing the master role to " + bed_addr(kMaster),
                            mended + 20s, &handed);
  EXPECT_TRUE(moved) << "h2 hands the role back once h3's copy is complete";
  EXPECT_TRUE(logged_after(kMaster, h3_log, "Took over the books of " + bed_addr(2), mended + 20s));
  std::this_thread::sleep_for(3s);
  stop_churner();
  size_t grants = 0;
  double pause = longest_pause(mended, Clock::now(), &grants);
  stop_keepalives();
  double hand_over = moved ? seconds_between(mended, handed) : -1;
  RecordProperty("seconds_cut_to_newcomer", seconds_text(served));
  RecordProperty("seconds_mend_to_hand_over", seconds_text(hand_over));
  RecordProperty("max_grant_pause_after_mend", seconds_text(pause));
  RecordProperty("grants_after_mend", static_cast<int>(grants));
  std::printf(
      "partition: newcomer served %s s after the cut; role handed back %s s after the heal; "
      "%zu grants after the heal, the longest pause %s s\n",
      seconds_text(served).c_str(), seconds_text(hand_over).c_str(), grants,
      seconds_text(pause).c_str());
  std::fflush(stdout);

  EXPECT_LE(served, kServedWithin);
  EXPECT_LE(pause, kPauseAtMost);
  for (const std::string& e : errors()) ADD_FAILURE() << "failed: " << e;
  EXPECT_EQ(lost_, 0);
  expect_holders_at(kMaster, kReturned);
  EXPECT_EQ(churner_->holdings().size(), 0u);
  EXPECT_EQ(in_use_at(kMaster), kHolders - kReturned + 1) << "the holders left and the newcomer";
  EXPECT_EQ(in_use_at(2), 0);
  sampler_->stop();
  EXPECT_LE(sampler_->most_since({}), kTokens) << "the group listed more than the pack has";
}

// The master loses 30 % of its replication datagrams to h2 while clients
// come and go (INIT, checkouts, returns, BYE) and 10 holders keep theirs.
// Once the churn stops, h2's copy catches up: its dump lists the master's
// sessions and grants line for line, and says it is complete; h1, whose
// link loses nothing, is equal too.
TEST_F(ReplicaTest, LossyLinkToAShadowCopyCatchesUpOnceChurnStops) {
  // A fixed amount of churn, some 1,600 records, whatever the machine's
  // speed.
  constexpr int kHolders = 10, kChurners = 4, kRounds = 100;
  ASSERT_NO_FATAL_FAILURE(start_group(drop_env(kMaster, 30, bed_addr(2))));
  sampler_->stop();  // its requests would make records all along
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  ASSERT_NO_FATAL_FAILURE(add_holders(kHolders));

  std::atomic<int> rounds{0};
  Clock::time_point churn_start = Clock::now();
  for (int k = 0; k < kChurners; ++k) {
    threads_.emplace_back([this, k, &rounds] {
      std::string name = "churner" + std::to_string(k);
      tlm::CheckoutRequest one, two;
      one.feature = two.feature = "f";
      two.tokens = 2;
      // Every other round in a session of its own, which ends at once (and
      // so may make no records at all); the others in one long session,
      // whose every grant and return is a record.
      tlm::Connection stays(options(name, 1 + k % kHosts));
      if (stays.open("f") != tlm::kOk) failed(name + " (long session)", -1);
      for (int round = 0; round < kRounds && !stop_; ++round) {
        tlm::Connection brief(options(name, 1 + k % kHosts));
        tlm::Connection& c = round % 2 == 0 ? brief : stays;
        int rc = &c == &brief ? c.open("f") : tlm::kOk;
        for (const tlm::CheckoutRequest* want : {&one, &two}) {
          if (rc == tlm::kOk) rc = c.checkout(*want);
        }
        for (int n = 0; n < 2 && rc == tlm::kOk; ++n) rc = c.checkin("f");
        if (rc == tlm::kOk && &c == &brief) rc = c.close();
        if (rc != tlm::kOk) failed(name, rc);
        ++rounds;
      }
      if (stays.close() != tlm::kOk) failed(name + " (long session)", -2);
    });
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  Clock::time_point stopped = Clock::now();

  ProtoClient at[kHosts + 1];
  for (int i = 1; i <= kHosts; ++i) {
    at[i].user = "dumper";
    at[i].handle = static_cast<uint16_t>(0xf200 + i);
    ASSERT_TRUE(bed_client_open(&at[i], i));
  }
  // Polled for longer than it may take, so that a slow catch-up is
  // measured too.
  std::string books, copy, where, shadow_where;
  double caught_up = -1;
  while (Clock::now() < stopped + 30s) {
    books = dump_books(&at[kMaster], kMaster, &where);
    copy = dump_books(&at[2], 2, &shadow_where);
    if (!books.empty() && copy == books && shadow_where.find(", complete") != std::string::npos) {
      caught_up = seconds_between(stopped, Clock::now());
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  RecordProperty("seconds_until_copy_equal", seconds_text(caught_up));
  RecordProperty("churn_rounds", rounds.load());
  std::printf(
      "30 %% loss: %d rounds of churn in %s s (%s); h2's copy equal to the books %s s after it "
      "stopped\n",
      rounds.load(), seconds_text(seconds_between(churn_start, stopped)).c_str(),
      drops_seen(kMaster).c_str(), seconds_text(caught_up).c_str());
  std::fflush(stdout);

  EXPECT_NE(drops_seen(kMaster), "") << "the master lost replication datagrams";
  EXPECT_TRUE(caught_up >= 0 && caught_up <= kCaughtUpWithin)
      << caught_up << " s; master (" << where << "):\n"
      << books << "h2 (" << shadow_where << "):\n"
      << copy;
  EXPECT_EQ(where.rfind("master: ", 0), 0u) << where;
  EXPECT_EQ(count_of(books, "user=holder"), kHolders);
  EXPECT_EQ(count_of(books, "user=churner"), 0);
  EXPECT_EQ(count_of(books, "  grant "), kHolders);
  std::string h1_where;
  std::string h1_copy = dump_books(&at[1], 1, &h1_where);
  EXPECT_EQ(h1_copy, dump_books(&at[kMaster], kMaster, &where));
  EXPECT_NE(h1_where.find(", complete"), std::string::npos) << h1_where;
  for (const std::string& e : errors()) ADD_FAILURE() << "failed: " << e;
  stop_keepalives();
  EXPECT_EQ(lost_, 0);
}

// GETLICENSE of one token of f; the reply's status.
char take_token(ProtoClient* c) {
  Packet_t req = request(c, net::kGetLicense);
  put_feature(&req, "f");
  Packet_t r{};
  return transact(c, req, &r) ? status(r) : 0;
}

// The record number in a "master: generation G, record N" line; -1 if none.
long record_number(const std::string& where) {
  size_t at = where.find(", record ");
  return where.rfind("master: ", 0) == 0 && at != std::string::npos
             ? std::strtol(where.c_str() + at + 9, nullptr, 10)
             : -1;
}

// Sessions that end soon after they begin (a short query, a token taken
// and the session ended at once) cost the master no records; one that
// stays is in the shadows' copies a moment later, with its token.
TEST_F(ReplicaTest, ShortSessionsMakeNoRecordsOneThatStaysIsCopied) {
  constexpr int kShort = 200;
  ASSERT_NO_FATAL_FAILURE(start_group());
  sampler_->stop();  // its sessions would make records
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  ProtoClient dumper, shadow_dumper;
  dumper.user = shadow_dumper.user = "dumper";
  shadow_dumper.handle = 0xf301;
  ASSERT_TRUE(bed_client_open(&dumper, kMaster));
  ASSERT_TRUE(bed_client_open(&shadow_dumper, 2));
  std::string where, shadow_where;
  dump_books(&dumper, kMaster, &where);
  std::this_thread::sleep_for(200ms);  // the dumper's own session is written
  dump_books(&dumper, kMaster, &where);
  long before = record_number(where);
  ASSERT_GE(before, 0) << where;

  for (int k = 0; k < kShort; ++k) {
    ProtoClient c;
    c.user = "brief" + std::to_string(k);
    c.handle = static_cast<uint16_t>(0x100 + k);
    ASSERT_TRUE(bed_client_open(&c, kMaster));
    ASSERT_EQ(client_init(&c), net::kStOk);
    ASSERT_EQ(take_token(&c), net::kStOk);
    ASSERT_EQ(simple_request(&c, net::kBye), net::kStOk);
  }
  ProtoClient stays;
  stays.user = "stays";
  stays.handle = 0xf302;
  ASSERT_TRUE(bed_client_open(&stays, kMaster));
  ASSERT_EQ(client_init(&stays), net::kStOk);
  ASSERT_EQ(take_token(&stays), net::kStOk);
  std::this_thread::sleep_for(300ms);

  std::string books = dump_books(&dumper, kMaster, &where);
  long after = record_number(where);
  RecordProperty("records_for_short_sessions", after - before - 2);
  std::printf("%d short sessions: %ld records (the one that stays makes 2)\n", kShort,
              after - before);
  std::fflush(stdout);
  // A session slowed past the wait by the machine makes three: a few may.
  EXPECT_LE(after - before, 2 + kShort / 20) << where;
  EXPECT_EQ(count_of(books, "user=stays"), 1u) << books;
  EXPECT_EQ(count_of(books, "  grant "), 1u) << books;
  EXPECT_EQ(count_of(books, "user=brief"), 0u) << books;
  EXPECT_EQ(dump_books(&shadow_dumper, 2, &shadow_where), books) << shadow_where;
}

// The master's replication datagrams are all lost: no shadow ever has a
// complete copy. When the master is killed, h2 becomes master with the
// fallback: an initialization period in which a newcomer is told to wait
// and the holders reclaim their tokens, none lost.
TEST_F(ReplicaTest, IncompleteCopyFallsBackToTheInitializationPeriod) {
  constexpr int kHolders = 10;
  ASSERT_NO_FATAL_FAILURE(start_group(drop_env(kMaster, 100)));
  InNetns client_host(bed_client_ns());
  ASSERT_TRUE(client_host.ok);
  ASSERT_NO_FATAL_FAILURE(hold_at_master(kHolders));
  ProtoClient dumper;
  dumper.user = "dumper";
  dumper.handle = 0xf202;
  ASSERT_TRUE(bed_client_open(&dumper, 2));
  std::string where;
  dump_books(&dumper, 2, &where);
  EXPECT_NE(where.find("shadow of " + bed_addr(kMaster)), std::string::npos) << where;
  EXPECT_NE(where.find(", incomplete"), std::string::npos) << where;

  size_t h2_log = read_file(srv_[2].log).size();
  ASSERT_NO_FATAL_FAILURE(kill_server(kMaster));
  Clock::time_point killed = Clock::now(), master{};
  ASSERT_TRUE(logged_after(2, h2_log, ": clients reclaim their tokens in the initialization period",
                           killed + 15s, &master));
  ProtoClient c;
  c.user = "newcomer";
  ASSERT_TRUE(bed_client_open(&c, 2));
  ASSERT_EQ(client_init(&c), net::kStOk);
  Packet_t req = request(&c, net::kGetLicense);
  put_feature(&req, "f");
  Packet_t r{};
  ASSERT_TRUE(transact(&c, req, &r));
  EXPECT_EQ(status(r), net::kStWait) << "a newcomer waits out the initialization period";

  Clock::time_point back{};
  bool reclaimed = sampler_->wait_for(2, kHolders, killed, killed + 20s, &back);
  // Past the period the newcomer is served.
  char answer = 0;
  while (Clock::now() < master + std::chrono::seconds(kStartTime + 10)) {
    Packet_t again{};
    Packet_t ask = request(&c, net::kGetLicense);
    put_feature(&ask, "f");
    if (transact(&c, ask, &again) && (answer = status(again)) != net::kStWait) break;
    std::this_thread::sleep_for(250ms);
  }
  double served = seconds_between(killed, Clock::now());
  stop_keepalives();
  RecordProperty("seconds_kill_to_fallback_master", seconds_text(seconds_between(killed, master)));
  RecordProperty("seconds_kill_to_holders_back",
                 seconds_text(reclaimed ? seconds_between(killed, back) : -1));
  RecordProperty("seconds_kill_to_newcomer", seconds_text(served));
  std::printf(
      "incomplete copy: fallback master after %s s, holders back after %s s, newcomer served "
      "after %s s\n",
      seconds_text(seconds_between(killed, master)).c_str(),
      seconds_text(reclaimed ? seconds_between(killed, back) : -1).c_str(),
      seconds_text(served).c_str());
  std::fflush(stdout);

  EXPECT_TRUE(reclaimed) << "every holder reclaims its token at h2";
  EXPECT_EQ(answer, net::kStOk) << "the newcomer is served after the period";
  EXPECT_EQ(read_file(srv_[2].log).find("Took over the books", h2_log), std::string::npos);
  for (const std::string& e : errors()) ADD_FAILURE() << "failed: " << e;
  EXPECT_EQ(lost_, 0);
  expect_holders_at(2);
  EXPECT_EQ(in_use_at(2), kHolders + 1);
  sampler_->stop();
  EXPECT_LE(sampler_->most_since({}), kTokens) << "the group listed more than the pack has";
}

// h1 and h2 serve (h2 master) with 10 holders and a churning client when h3,
// the highest server, starts: it takes h2's books, h2 hands it the role,
// and h3 carries the books on. A take-over of the whole books needs no
// initialization period, so the churner's grants never pause long, and
// every token it gave back is off h3's books.
TEST_F(ReplicaTest, RestartedServerTakesTheRoleBackWithoutPausingGrants) {
  constexpr int kHolders = 10;
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_NO_FATAL_FAILURE(start(2));
  ASSERT_TRUE(bed_wait_granting(2, Clock::now() + std::chrono::seconds(kStartTime + 15)));
  sampler_->start();
  {
    // The clients' sockets and threads live in the client namespace.
    InNetns client_host(bed_client_ns());
    ASSERT_TRUE(client_host.ok);
    ASSERT_NO_FATAL_FAILURE(add_holders(kHolders));
    ASSERT_NO_FATAL_FAILURE(start_churner(2));
  }
  std::this_thread::sleep_for(1s);

  size_t h2_log = read_file(srv_[2].log).size();
  Clock::time_point started = Clock::now(), handed{};
  ASSERT_NO_FATAL_FAILURE(start(kMaster));
  bool moved = logged_after(2, h2_log, "Handing the master role to " + bed_addr(kMaster),
                            started + 20s, &handed);
  EXPECT_TRUE(moved) << "h2 hands the role to h3 once h3's copy is complete";
  std::this_thread::sleep_for(3s);
  stop_churner();
  size_t grants = 0;
  double pause = longest_pause(started, Clock::now(), &grants);
  stop_keepalives();
  double hand_over = moved ? seconds_between(started, handed) : -1;
  RecordProperty("seconds_start_to_hand_over", seconds_text(hand_over));
  RecordProperty("max_grant_pause_across_hand_over", seconds_text(pause));
  std::printf(
      "restart: role handed to h3 %s s after it started; %zu grants meanwhile, the longest "
      "pause %s s\n",
      seconds_text(hand_over).c_str(), grants, seconds_text(pause).c_str());
  std::fflush(stdout);

  EXPECT_LE(pause, kPauseAtMost);
  for (const std::string& e : errors()) ADD_FAILURE() << "failed: " << e;
  EXPECT_EQ(lost_, 0);
  expect_holders_at(kMaster);
  EXPECT_EQ(churner_->holdings().size(), 0u);
  EXPECT_EQ(in_use_at(kMaster), kHolders) << "the churner left nothing behind";
  EXPECT_EQ(in_use_at(2), 0);
  sampler_->stop();
  EXPECT_LE(sampler_->most_since({}), kTokens) << "the group listed more than the pack has";
}

}  // namespace
}  // namespace tlmd::testing
