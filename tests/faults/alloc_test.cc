// Allocation failures one at a time: each operation runs with its 1st, 2nd,
// 3rd ... allocation failing, until a run meets no failure. A failing run
// must be logged, answered as a shortage is answered (or not at all, so that
// the client asks again), leave the token bookkeeping whole and leak nothing;
// and the next request, with memory to spare, must succeed.
//
// The allocations are the server's own blocks (util/mem.h) and, in this
// binary only, every operator new (new_faults.cc). The requests go through
// the real dispatcher; replies come back over a loopback socket pair.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "alloc/slots.h"
#include "catalogue/catalogue.h"
#include "catalogue/packfile.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "datastore/datastore.h"
#include "dispatch/dispatch.h"
#include "net/packet.h"
#include "policy/resvfile.h"
#include "redundancy/peers.h"
#include "support/e2e.h"
#include "support/proto.h"
#include "support/state.h"
#include "util/mem.h"
#include "util/server.h"

namespace tlmd::testing {
namespace {

// What a request was answered: its status letter, or kNoReply.
constexpr char kNoReply = 0;
// Outcomes of the operations that answer nobody.
constexpr char kDone = 'K', kNotDone = 'x';
// No operation here comes near this many allocations: a loop that gets
// there never ends.
constexpr long kMaxAllocations = 1000;

// True when the log says that memory ran short.
bool shortage_logged(const std::string& log) {
  return log.find("Alloc failed") != std::string::npos ||
         log.find("alloc failed") != std::string::npos ||
         log.find("Out of memory") != std::string::npos;
}

// One operation under test.
struct Operation {
  std::function<void()> prepare;  // the state it starts from, built without failures
  std::function<char()> run;      // the operation and what it was answered
  char ok;                        // what a run without a failure is answered
  std::string shortage;           // what a failing run may be answered besides kNoReply
  std::function<char()> next;     // the next request after a failure (unset: run again)
};

class AllocFaultTest : public ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // With every block of the state freed, only what lives outside it.
    ReplySocketTest::TearDown();
    base_live_ = util::mem_faults.live;
    fresh_state();
  }

  // Runs op with allocation 1, 2, 3 ... failing until a run has no failure;
  // returns how many allocations that run made.
  long fail_in_turn(const Operation& op) {
    for (long n = 1; n <= kMaxAllocations; ++n) {
      op.prepare();
      size_t mark = logged().size();
      fail_at_ = n;
      failed_ = 0;
      char answer = op.run();
      fail_at_ = 0;
      std::string log = logged().substr(mark);
      EXPECT_EQ(alloc::bookkeeping_faults(), "") << "allocation " << n << " failed:\n" << log;
      if (failed_ == 0) {
        EXPECT_EQ(answer, op.ok) << log;
        restart();
        return n - 1;
      }
      EXPECT_TRUE(shortage_logged(log)) << "allocation " << n << " failed unlogged:\n" << log;
      EXPECT_TRUE(answer == kNoReply || op.shortage.find(answer) != std::string::npos)
          << "allocation " << n << " failed, answered '" << answer << "':\n"
          << log;
      char after = op.next ? op.next() : op.run();
      EXPECT_EQ(after, op.ok) << "the request after allocation " << n << " failed:\n"
                              << logged().substr(mark);
      EXPECT_EQ(alloc::bookkeeping_faults(), "") << "after allocation " << n << " failed";
      restart();
      if (HasFailure()) return -1;
    }
    ADD_FAILURE() << "more than " << kMaxAllocations << " allocations";
    return -1;
  }

  // Registers c as a new session of process pid, as INIT does.
  void join(ProtoClient* c, int32_t pid) {
    long cid = 0;
    ASSERT_EQ(clients::DO_INIT(kNow, pid, kHere, c->handle, 0, c->user.c_str(), c->host.c_str(),
                               c->display.c_str(), &cid),
              'K');
    c->pid = pid;
    c->cid = cid;
  }

  // Hands pkt to the dispatcher with the fault armed, as the receive loop
  // would; returns the status of the reply, or kNoReply.
  char deliver(const net::Packet_t& pkt) {
    armed([&] { dispatch::process_packet(pkt, to_.dest, server.server_socket); });
    // A reply on loopback is in the socket before sendto returns.
    pollfd fd{client_, POLLIN, 0};
    if (poll(&fd, 1, 20) != 1) return kNoReply;
    reply_ = net::Packet_t{};
    if (recv(client_, reply_.b, sizeof reply_.b, 0) <= 0) return kNoReply;
    return static_cast<char>(reply_.b[net::kOffCode]);
  }

  // Runs fn with the fault armed.
  void armed(const std::function<void()>& fn) {
    util::mem_fail_at(fail_at_);
    fn();
    failed_ += util::mem_faults.failed;
    util::mem_fail_at(0);
  }

  net::Packet_t reply_{};

 private:
  // Ends every session (their grants go back through the server), frees the
  // state, checks that no block of it is left, and builds it again.
  void restart() {
    for (long cid = 1; cid < clients::client_table.size; ++cid) clients::bury_client(cid, kNow);
    ReplySocketTest::TearDown();
    EXPECT_EQ(util::mem_faults.live, base_live_) << "blocks leaked";
    fresh_state();
  }

  // The fixture's state, the log at verbosity 9 included: every line the
  // server has is written.
  void fresh_state() { ReplySocketTest::SetUp(); }

  long fail_at_ = 0;
  long failed_ = 0;
  long base_live_ = 0;
};

// An INIT that finds the table full: the table grows and the process index
// takes the new session.
TEST_F(AllocFaultTest, InitGrowingTheClientTable) {
  int32_t next_pid = 5000;
  Operation op;
  op.prepare = [&] {
    for (int32_t pid = 1; pid < clients::kTableStep; ++pid) {
      ProtoClient c;
      join(&c, pid);
    }
  };
  op.run = [&] {
    ProtoClient c;
    c.pid = ++next_pid;
    char status = deliver(testing::request(&c, net::kInit));
    if (status == net::kStError) {
      EXPECT_EQ(reply_.b[net::kOffMarker], net::kInit);
    }
    return status;
  };
  op.ok = net::kStOk;
  op.shortage = "e";
  long n = fail_in_turn(op);
  std::printf("INIT growing the table: %ld allocations\n", n);
}

// GETLICENSE cases: the first token of the server (the identifier set
// grows), a grant past the slots a pack starts with (the slot array grows),
// a shared grant (the slot gets its opener), and a request that is queued.
struct GrantCase {
  const char* name;
  int32_t licenses;
  int taken;  // tokens another client holds before the request
  uint32_t flags;
  char ok;
  const char* shortage;
  bool held = false;  // the other client has said goodbye and its tokens are held
};

const GrantCase kGrantCases[] = {
    // A token whose identifier set cannot grow is granted without one.
    {"FirstToken", 10, 0, 0, net::kStOk, "Ke"},
    {"SlotArrayGrows", 100, static_cast<int>(catalogue::kFirstSlots) - 1, 0, net::kStOk, "Ne"},
    {"Shared", 10, 0, net::kFlagShared, net::kStOk, "Ke"},
    {"Queued", 1, 1, net::kModeQueue, net::kStQueued, "e"},
    // A held token is taken over only once the new grant's memory is had:
    // until then it stays its holder's.
    {"TakesOverAHeldToken", 1, 1, 0, net::kStOk, "N", true},
};

void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class GrantFaultTest : public AllocFaultTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantFaultTest, GetLicense) {
  const GrantCase& c = GetParam();
  ProtoClient requester;
  long holder = 0;
  Operation op;
  op.prepare = [&] {
    catalogue::Pack* pack = add_test_pack("f", 1, c.licenses);
    ProtoClient other;
    join(&other, 7);
    for (int i = 0; i < c.taken; ++i) give_test_token(other.cid, pack, kNow);
    if (c.held) {
      clients::set_hold(other.cid, 600, kNow, false);
      ASSERT_EQ(deliver(testing::request(&other, net::kBye)), net::kStOk);
      ASSERT_EQ(clients::client_table.rec[other.cid].state, clients::kHeld);
    }
    holder = other.cid;
    join(&requester, 8);
  };
  op.run = [&] {
    net::Packet_t pkt = testing::request(&requester, net::kGetLicense);
    put_feature(&pkt, "f");
    net::le_put(pkt.b + net::kOffFlags, c.flags, net::kLenFlags);
    char status = deliver(pkt);
    // A queue entry that cannot be made is answered 'e' with -1.
    if (status == net::kStError && c.flags == net::kModeQueue) {
      EXPECT_EQ(net::hex_get(reply_.b + net::kOffArg, 8), -1);
    }
    if (c.held && status != net::kStOk) {
      EXPECT_NE(clients::client_table.rec[holder].grants, nullptr) << "the held token was lost";
    }
    return status;
  };
  op.ok = c.ok;
  op.shortage = c.shortage;
  long n = fail_in_turn(op);
  std::printf("GETLICENSE %s: %ld allocations\n", c.name, n);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrantFaultTest, ::testing::ValuesIn(kGrantCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets path's modification time to t.
void set_mtime(const std::string& path, time_t t) {
  timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// A reload of the reservation file, found by the check of an ALIVE, while a
// client holds tokens charged to the entries in effect. The new file has an
// address member, a peer server and an entry for the holder.
TEST_F(AllocFaultTest, ReservationReloadWithTokensHeld) {
  std::string path = dir.file("resv.txt");
  time_t stamp = kNow - 100000;
  ProtoClient holder;
  Operation op;
  op.prepare = [&] {
    server.resource_file = path;
    write_file(path, "f:g:tester:2\n");
    set_mtime(path, ++stamp);
    policy::loadResvFile(path.c_str(), policy::resv_file);
    catalogue::Pack* pack = add_test_pack("f", 1, 10);
    // Granted here, as a GETLICENSE would have found: ALIVE looks.
    pack->master = server.my_addr;
    join(&holder, 9);
    give_test_token(holder.cid, pack, kNow);
    give_test_token(holder.cid, pack, kNow);
  };
  op.run = [&] {
    write_file(path,
               "f:g:tester:1\n"
               "f:lab:bob,@127.0.0.*:3:600\n"
               "%SERVER 127.0.0.3\n"
               "slv:h:@10.1.*.*:1\n");
    set_mtime(path, ++stamp);
    policy::resv_file.last_resv_check = 0;
    char status = deliver(testing::request(&holder, net::kAlive));
    if (status != net::kStOk) return status;
    return policy::resv_file.status == policy::kResvLoaded &&
                   policy::resv_file.mtime.tv_sec == stamp
               ? kDone
               : kNotDone;
  };
  op.ok = kDone;
  // A load that stops keeps the entries in effect; one whose address
  // patterns, index or peer could not be had goes on without them.
  op.shortage = {kNotDone, kDone};
  long n = fail_in_turn(op);
  std::printf("reservation reload: %ld allocations\n", n);
}

// True when the catalogue has the pack of feature with id.
bool has_pack(const char* feature, uint32_t id) {
  for (catalogue::Pack* p = catalogue::first_pack(feature); p != nullptr; p = p->next)
    if (p->id == id) return true;
  return false;
}

// The pack file read at start-up: texts, a second pack of a feature, and a
// pack served by a group of servers whose names are remembered.
TEST_F(AllocFaultTest, PackFileLoad) {
  std::string path = dir.file("packs.txt");
  std::string more = dir.file("more.txt");
  write_file(path,
             "PACK solver 1 0x100 10 softlimit=8 alias=slv vendordata=0502\n"
             "PACK solver 2 0x200 5 vendordata=0403\n"
             "PACK mesher 4 1 20 servers=localhost,127.0.0.2\n");
  write_file(more, "PACK viewer 3.1 7 U\n");
  auto load = [&](const std::string& file) {
    redundancy::remember_names();
    armed([&] { catalogue::read_pack_file(file.c_str()); });
    redundancy::forget_names();
  };
  Operation op;
  op.prepare = [] { server.hostname = "localhost"; };
  op.run = [&] {
    load(path);
    return has_pack("solver", 0x100) && has_pack("solver", 0x200) && has_pack("mesher", 1)
               ? kDone
               : kNotDone;
  };
  op.ok = kDone;
  // A pack that cannot be had is skipped; one without its server list is
  // added all the same.
  op.shortage = {kNotDone, kDone};
  op.next = [&] {
    load(more);
    return has_pack("viewer", 7) ? kDone : kNotDone;
  };
  long n = fail_in_turn(op);
  std::printf("pack file load: %ld allocations\n", n);
}

// The names in directory path.
std::vector<std::string> entries_of(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// A PUTDATA: a failing one is dropped and leaves no temporary file behind.
// A reread of the pack file while tokens are held that lowers one pack
// below its use, retires another and adds a third. A shortage may leave it
// applied in part; the next reread applies it whole.
TEST_F(AllocFaultTest, PackFileReread) {
  std::string path = dir.file("packs.txt");
  ProtoClient holder;
  Operation op;
  op.prepare = [&] {
    server.hostname = "localhost";
    server.pack_file = path;
    write_file(path, "PACK f 1 1 3\nPACK g 1 2 2\n");
    redundancy::remember_names();
    catalogue::read_pack_file(path.c_str());
    redundancy::forget_names();
    join(&holder, 9);
    give_test_token(holder.cid, catalogue::first_pack("f"), kNow);
    give_test_token(holder.cid, catalogue::first_pack("f"), kNow);
    give_test_token(holder.cid, catalogue::first_pack("g"), kNow);
  };
  op.run = [&] {
    write_file(path, "PACK f 1 1 1 softlimit=1\nPACK h 1 5 4 alias=hh vendordata=01\n");
    char status = deliver(testing::request(&holder, net::kReread));
    if (status != net::kStOk) return status;
    const catalogue::Pack* f = catalogue::first_pack("f");
    const catalogue::Pack* g = catalogue::first_pack("g");
    return f != nullptr && f->licenses == 1 && g != nullptr && g->retired && has_pack("h", 5)
               ? kDone
               : kNotDone;
  };
  op.ok = kDone;
  op.shortage = {net::kStError, kNotDone, kDone};
  long n = fail_in_turn(op);
  std::printf("pack file reread: %ld allocations\n", n);
}

TEST_F(AllocFaultTest, PutData) {
  std::string data_dir = dir.file("data");
  ASSERT_EQ(mkdir(data_dir.c_str(), 0700), 0);
  ProtoClient writer;
  Operation op;
  op.prepare = [&] {
    datastore::set_data_dirs(data_dir.c_str());
    join(&writer, 11);
  };
  op.run = [&] {
    net::Packet_t pkt = testing::request(&writer, net::kPutData);
    put_feature(&pkt, "prefs");
    put_text(&pkt, net::kOffData, "abc", 3);
    return deliver(pkt);
  };
  op.ok = net::kStOk;
  long n = fail_in_turn(op);
  std::printf("PUTDATA: %ld allocations\n", n);
  EXPECT_EQ(entries_of(data_dir), std::vector<std::string>{"prefs.dat"});
}

}  // namespace
}  // namespace tlmd::testing
