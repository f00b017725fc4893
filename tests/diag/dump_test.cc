#include "diag/dump.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "alloc/grant.h"
#include "alloc/waitq.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/addr.h"
#include "net/packet.h"
#include "net/reply.h"
#include "policy/resvfile.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/server.h"

namespace tlmd::diag {
namespace {

using catalogue::Pack;
using testing::kHere;
using testing::kNow;

// A banner line: the title between two runs of n dashes.
std::string banner(int n, const std::string& title) {
  // An empty title still leaves both spaces, so banner(37, "") is two runs of 37 dashes with two
  // blanks between them.
  return std::string(n, '-') + " " + title + " " + std::string(n, '-');
}

// The lines, each ended by a newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and gives the same lines whether or not the last one was ended, so a
  // comparison of these lines alone can't prove the final newline.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The in-process state with local time pinned to UTC, so every time text of
// the dump is known.
class DumpTest : public testing::StateTest {
 protected:
  // As a member it lives as long as the fixture object, so it also spans the TearDown and SetUp
  // calls that the control byte test makes itself.
  testing::UtcTimeZone utc_;

  // The text one dump_state call adds to the log.
  std::string dump() {
    // The cut is by length, which works because the log only grows between the two reads.
    size_t before = logged().size();
    dump_state();
    return logged().substr(before);
  }

  // Registers user@host:disp<cid> with pid 100 + cid and handle cid.
  long client(const char* user, const char* host, const char* display,
              const net::Addr_t& addr = kHere) {
    // The CID is asked for first because pid and handle are derived from it. DO_INIT then has to
    // register that same record, which the comparison with registered confirms.
    long cid = clients::NEW_CLIENT();
    long registered = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, static_cast<int32_t>(100 + cid), addr,
                               static_cast<int32_t>(cid), 0, user, host, display, &registered),
              'K');
    EXPECT_EQ(registered, cid);
    return cid;
  }

  // Writes the reservation file with modification time mtime and loads it.
  void load_resv(const std::string& text, time_t mtime) {
    std::string path = dir.file("resv.txt");
    testing::write_file(path, text);
    // Both access and modification time are set, and before the load, because the dump prints the
    // file's time as Mtime.
    utimbuf times{mtime, mtime};
    // A failed ASSERT leaves only this helper, so a caller that goes on to use the entries has to
    // check HasFatalFailure itself.
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    policy::loadResvFile(path.c_str(), policy::resv_file);
    ASSERT_EQ(policy::resv_file.status, policy::kResvLoaded);
  }
};

TEST_F(DumpTest, EmptyStateGivesTheHeadingsOnly) {
  // With no file loaded the time is 0, which prints as the start of 1970, and the status is 0.
  const std::vector<std::string> want = {
      banner(30, "START OF DUMP"),
      "*** Clients table:",
      banner(28, "*** Features table"),
      "*** Reserve table:",
      "------- User resource -------",
      "Mtime=Thu Jan  1 00:00:00 1970",
      "Status=0",
      "-------------- CHAIN -----------------------",
      "-------------- END OF CHAIN ----------------",
      banner(31, "END OF DUMP"),
  };
  EXPECT_EQ(dump(), joined(want));
}

TEST_F(DumpTest, ClosedLogStreamGetsNothing) {
  // The pack gives the dump something to write beyond its headings.
  ASSERT_NE(testing::add_test_pack("f", 1, 1), nullptr);
  std::string before = logged();
  FILE* stream = logging::log_state.stream;
  logging::log_state.stream = nullptr;
  dump_state();
  policy::dump_resv("title");
  // The stream is put back before the log is read again and before the fixture is torn down.
  logging::log_state.stream = stream;
  EXPECT_EQ(logged(), before);
}

// Held, active, dead and queued clients, a freed record, one without a user, two features (one with
// a wait queue), a pack with alias and vendor data, an unlimited pack, slots in use and set aside,
// and a loaded reservation file.
TEST_F(DumpTest, FullStateDumpsEveryBlock) {
  catalogue::PackSpec spec;
  spec.feature = "alpha";
  spec.alias = "al";
  spec.vendordata = "VD=1 x";
  spec.number = 7;
  spec.id = 7;
  spec.licenses = 3;
  spec.softlimit = 2;
  ASSERT_EQ(catalogue::add_pack(spec), 0);
  Pack* a7 = catalogue::first_pack("alpha");
  Pack* a9 = testing::add_test_pack("alpha", 9, catalogue::kUnlimited);
  Pack* b2 = testing::add_test_pack("beta", 2, 2);
  ASSERT_NE(a9, nullptr);
  ASSERT_NE(b2, nullptr);
  ASSERT_EQ(a7->id, 7u);

  load_resv("alpha:grpA:ann,@h2:2\n# comment\nbeta:grpB::E\nalpha:grpC:dave:1:600\n", 365L * 86400);
  ASSERT_FALSE(HasFatalFailure());
  policy::Resv_t* grp_a = policy::resv_file.entries;
  ASSERT_NE(grp_a, nullptr);
  // The chain has links of its own: ordering it third entry, then first
  // shows that the dump follows them rather than the file list.
  policy::Resv_t* grp_c = grp_a->next->next;
  ASSERT_NE(grp_c, nullptr);
  policy::resv_file.chain = grp_c;
  grp_c->chain = grp_a;
  grp_a->chain = nullptr;
  policy::index_chain(policy::resv_file);

  const net::Addr_t ann_addr = net::addr_from(0x0A010203);  // 10.1.2.3
  long hana = client("hana", "h1", "disp1");
  long ann = client("ann", "h2", "disp2", ann_addr);
  long gone = client("gone", "h3", "disp3");
  long carol = client("carol", "h4", "disp4");
  long dave = client("dave", "h5", "disp5");
  client("", "h6", "disp6");  // registered without a user name: not listed
  ASSERT_FALSE(HasFatalFailure());

  clients::Client* rec = clients::client_table.rec;
  clients::set_state(hana, clients::kHeld);
  rec[hana].hold_until = kNow + 600;
  rec[ann].started_time = kNow - 3600;
  rec[ann].alive_time = kNow - 60;
  rec[ann].check_time = kNow - 10;
  clients::set_state(gone, clients::kFree);  // freed: its host stays, its user is gone
  rec[gone].who.user[0] = '\0';
  clients::set_state(carol, clients::kDead);

  // Slot 1 of pack 7 set aside for carol (LID 1); then the grants.
  catalogue::slot_use(testing::FixtureWrite::key(), a7, 1, 1);
  catalogue::Slot_t& aside = a7->slots[1];
  aside.resv_cid = static_cast<int32_t>(carol);
  aside.resv_pid = 104;
  aside.resv_addr = kHere;
  aside.resv_handle = 4;
  aside.resv_since = kNow - 30;
  ASSERT_TRUE(alloc::give_client_feature(hana, b2, 1, 0, "hana", "h1", "disp1", 1, kNow));
  a7->slots[2].resv = grp_a;  // charged to grpA
  ASSERT_TRUE(alloc::give_client_feature(ann, a7, 2, 0, "ann", "h2", "disp2", 2, kNow));
  ASSERT_TRUE(alloc::give_client_feature(ann, b2, 2, 0, "ann", "h2", "disp2", 1, kNow));
  ASSERT_TRUE(alloc::give_client_feature(ann, a9, 1, 0, "ann", "h2", "disp2", 1, kNow));

  catalogue::Feature* alpha = a7->feature;
  ASSERT_EQ(alloc::enqueue(alpha, dave, 105, kHere, 5, "dave", "h5", "disp5", 2, kNow - 120), 1);
  ASSERT_EQ(alloc::enqueue(alpha, ann, 102, ann_addr, 2, "ann", "h2", "disp2", 1, kNow - 20), 2);

  const std::string unset = " resv_cid=0 resv_pid=0/0.0.0.0/-1";
  const std::vector<std::string> want = {
      banner(30, "START OF DUMP"),
      "*** Clients table:",
      "<01> hana@h1:disp1 pid=101, ip=127.0.0.1, handle=1",
      "\tStarted\t23-Nov-14 22:13:20",
      "\tAlive\t23-Nov-14 22:13:20",
      "\tHold\t23-Nov-14 22:23:20",
      "\tCheck\t23-Nov-14 22:13:20",
      "\tfeature #1: beta Slot 1 LID 2",
      "<02> ann@h2:disp2 pid=102, ip=10.1.2.3, handle=2",
      "\tStarted\t23-Nov-14 21:13:20",
      "\tAlive\t23-Nov-14 22:12:20",
      "\tHold\t70-Jan-01 00:00:00",
      "\tCheck\t23-Nov-14 22:13:10",
      "\tfeature #1: alpha Slot 2 LID 3",
      "\tfeature #2: beta Slot 2 LID 4",
      "\tfeature #3: alpha Slot 1 LID 5",
      "<04> carol@h4:disp4 pid=104, ip=127.0.0.1, handle=4",
      "\tStarted\t23-Nov-14 22:13:20",
      "\tAlive\t23-Nov-14 22:13:20",
      "\tHold\t70-Jan-01 00:00:00",
      "\tCheck\t23-Nov-14 22:13:20",
      "<05> dave@h5:disp5 pid=105, ip=127.0.0.1, handle=5",
      "\tStarted\t23-Nov-14 22:13:20",
      "\tAlive\t23-Nov-14 22:13:20",
      "\tHold\t70-Jan-01 00:00:00",
      "\tCheck\t23-Nov-14 22:13:20",
      banner(28, "*** Features table"),
      banner(29, "WAIT QUEUE START"),
      "    [01] dave@h5:disp5",
      "\tcid 5, pid 105 ip 127.0.0.1 handle 5 ntokens 2",
      "\tIn wait queue since 23-Nov-14 22:11:20",
      "    [02] ann@h2:disp2",
      "\tcid 2, pid 102 ip 10.1.2.3 handle 2 ntokens 1",
      "\tIn wait queue since 23-Nov-14 22:13:00",
      banner(30, "WAIT QUEUE END"),
      banner(30, "LICPAKS alpha"),
      "(01) alpha alias=\"al\"; 000000007",
      "\tvdata=VD=1 x numslots=51 licenses=3 softlimit=2 totalresv=3",
      "\tin_use_resv=2 inuse_free=1",
      "     SLOTS: ----------------------------",
      "\t[01] ntokens=1 share_count=0 resv_cid=4 resv_pid=104/127.0.0.1/4"
      " reserved since 23-Nov-14 22:12:50",
      "\t[02] ntokens=2 share_count=1" + unset,
      "(01) alpha alias=\"none\"; 000000009",
      "\tvdata=(none) numslots=51 licenses=U softlimit=0 totalresv=0",
      "\tin_use_resv=0 inuse_free=1",
      "     SLOTS: ----------------------------",
      "\t[01] ntokens=1 share_count=1" + unset,
      banner(37, ""),
      banner(31, "LICPAKS beta"),
      "(02) beta alias=\"none\"; 000000002",
      "\tvdata=(none) numslots=51 licenses=2 softlimit=0 totalresv=0",
      "\tin_use_resv=0 inuse_free=2",
      "     SLOTS: ----------------------------",
      "\t[01] ntokens=1 share_count=1" + unset,
      "\t[02] ntokens=1 share_count=1" + unset,
      banner(37, ""),
      "*** Reserve table:",
      "------- User resource -------",
      "Mtime=Fri Jan  1 00:00:00 1971",
      "Status=4",
      "<01> alpha        grpA         ann,@h2 qty= 2 inuse=02",
      "<02> beta         grpB          qty=-1 inuse=00",
      "<03> alpha        grpC         dave qty= 1 inuse=00",
      "-------------- CHAIN -----------------------",
      "<01> alpha        grpC         dave qty= 1 inuse=00",
      "<02> alpha        grpA         ann,@h2 qty= 2 inuse=02",
      "-------------- END OF CHAIN ----------------",
      banner(31, "END OF DUMP"),
  };

  std::string got = dump();
  std::vector<std::string> got_lines = lines_of(got);
  for (size_t i = 0; i < want.size() && i < got_lines.size(); ++i)
    EXPECT_EQ(got_lines[i], want[i]) << "line " << i + 1;
  EXPECT_EQ(got_lines.size(), want.size());
  EXPECT_EQ(got, joined(want)) << "every line ends in a newline";
}

// The loader writes the reservation section before and after the share-out
// only at verbosity 8 and up.
TEST_F(DumpTest, LoaderTracesTheReservationsFromVerbosity8) {
  ASSERT_NE(testing::add_test_pack("f", 1, 4), nullptr);
  for (int verbosity : {8, 7}) {
    SCOPED_TRACE(verbosity);
    server.verbosity = verbosity;
    // Starting from here keeps the headings logged in the verbosity 8 round out of the text
    // checked for 7.
    size_t start = logged().size();
    load_resv("f:g:m:2\n", 1000 + verbosity);
    std::string text = logged().substr(start);
    size_t done = text.find("LOADRESVFILE: Done");
    size_t before = text.find("Resv file dump (BEFORE dole out):\n");
    size_t after = text.find("Resv file dump (AFTER dole out):\n");
    if (verbosity >= 8) {
      ASSERT_NE(done, std::string::npos);
      ASSERT_NE(before, std::string::npos);
      ASSERT_NE(after, std::string::npos);
      EXPECT_LT(done, before);
      EXPECT_LT(before, after);
      EXPECT_NE(text.find("<01> f            g            m qty= 2 inuse=00\n", before),
                std::string::npos);
    } else {
      EXPECT_EQ(before, std::string::npos);
      EXPECT_EQ(after, std::string::npos);
    }
  }
}

// A control byte in any text that came from a packet or a file shows as '?',
// and no control byte other than the line ends and tabs of the formats
// reaches the log.
TEST_F(DumpTest, ControlBytesShowAsQuestionMarks) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* shown;
  };
  // The first user name is written with an octal escape because a hex escape would take the
  // following b as another digit and give the single byte 0x1b.
  const Case cases[] = {
      {"user", [this] { client("bo\001b", "h", "d"); }, "<01> bo?b@h:d pid=101"},
      {"host and display of a waiter",
       [] {
         Pack* p = testing::add_test_pack("f", 1, 1);
         // No client is registered in this case: user, host and display come from the queue entry
         // itself.
         alloc::enqueue(p->feature, 1, 1, kHere, 1, "w", "h\x1b", "d\x7f", 1, kNow);
       },
       "    [01] w@h?:d?\n"},
      {"feature name", [] { testing::add_test_pack("f\x02x", 1, 1); },
       "(01) f?x alias=\"none\"; 000000001\n"},
      {"alias and vendor data",
       [] {
         catalogue::PackSpec spec;
         spec.feature = "f";
         spec.alias = "a\tb";
         spec.vendordata = "v\nd";
         spec.id = 1;
         spec.licenses = 1;
         catalogue::add_pack(spec);
       },
       "(01) f alias=\"a?b\"; 000000001\n\tvdata=v?d numslots="},
      {"reservation group and members", [this] { load_resv("f:g\x03:m\x05x:1\n", 1000); },
       "<01> f            g?           m?x qty= 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp and will run TearDown after the body, so calling them in
    // this order keeps the pairs balanced.
    TearDown();  // each case starts from the fixture's fresh state
    SetUp();
    c.setup();
    ASSERT_FALSE(HasFatalFailure());
    std::string text = dump();
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    // Tabs and newlines pass this scan because the formats use them, so the alias and vendor data
    // case relies on the fragment check above.
    for (char ch : text) {
      // Where char is signed, a byte such as 0xE9 would be negative and count as below a space; as
      // unsigned it passes.
      unsigned char b = static_cast<unsigned char>(ch);
      if ((b >= ' ' && b != 0x7f) || ch == '\n' || ch == '\t') continue;
      ADD_FAILURE() << "byte " << int{b} << " in\n" << text;
      // One report per case is enough, since each prints the whole dump.
      break;
    }
  }
}

}  // namespace
}  // namespace tlmd::diag
