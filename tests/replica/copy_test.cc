// The replicated books: the records a shadow applies to its copy (strictly
// in order, however the datagrams come), the snapshot it builds a copy from,
// and the take-over that enters a complete copy into the books.
#include "replica/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "alloc/grant.h"
#include "alloc/ledger.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "net/packet.h"
#include "net/protocol.h"
#include "replica/replica.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/keyfile.h"
#include "util/server.h"

namespace tlmd::replica {
namespace {

using testing::kHere;
using testing::kNow;

constexpr size_t kRoom = net::kEndReplRecords - net::kOffReplRecords;

// The records first..first+count-1 of one datagram.
struct Datagram {
  uint64_t first = 0;
  int count = 0;
  std::vector<unsigned char> bytes;
};

Datagram datagram(uint64_t first, std::initializer_list<RecordWriter> records) {
  Datagram d;
  d.first = first;
  for (const RecordWriter& w : records) {
    d.bytes.insert(d.bytes.end(), w.b, w.b + w.len);
    ++d.count;
  }
  return d;
}

Taken take(Copy& copy, uint64_t gen, const Datagram& d) {
  return take_records(copy, gen, d.first, d.count, d.bytes.data(), d.bytes.size());
}

CopySession session(int32_t pid, const char* user, bool secret = false) {
  CopySession cs;
  cs.s.pid = pid;
  cs.s.handle = pid % 100;
  cs.s.addr = kHere;
  cs.s.state = clients::kActive;
  cs.started_wall = 1600000000 + pid;
  util::set_identity(cs.s.who, user, "h", "d");
  if (secret) {
    cs.s.has_secret = true;
    for (size_t i = 0; i < sizeof cs.s.secret; ++i)
      cs.s.secret[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  return cs;
}

CopyGrant grant(const char* feature, int32_t number, int32_t sub, int32_t slot, int32_t tokens,
                bool shared = false) {
  return CopyGrant{feature, number, sub, slot, tokens, shared};
}

RecordWriter session_rec(int32_t cid, const CopySession& cs) {
  RecordWriter w;
  put_session(w, cid, cs);
  return w;
}
RecordWriter grant_rec(int32_t cid, const CopyGrant& g) {
  RecordWriter w;
  put_grant(w, cid, g);
  return w;
}
RecordWriter ungrant_rec(int32_t cid, const CopyGrant& g) {
  RecordWriter w;
  put_ungrant(w, cid, g);
  return w;
}
RecordWriter end_rec(int32_t cid) {
  RecordWriter w;
  put_end(w, cid);
  return w;
}

Copy empty_copy(uint64_t gen) {
  Copy c;
  c.gen = gen;
  c.valid = true;
  return c;
}

// Datagrams lost, repeated, reordered and overlapping, and one of another
// generation, leave the copy that applying every record once in order
// gives; a datagram past the next number changes nothing.
TEST(RecordsTest, DatagramsInAnyOrderApplyEveryRecordOnce) {
  constexpr uint64_t kGen = 7;
  CopySession alice = session(101, "alice", true), bob = session(102, "bob"),
              carol = session(103, "carol");
  CopySession alice_held = alice;
  alice_held.s.state = clients::kHeld;
  alice_held.s.departed = true;
  alice_held.hold_left = 600;
  const Datagram d1 = datagram(
      1, {session_rec(3, alice), session_rec(5, bob), grant_rec(3, grant("f", 1, 0, 1, 2))});
  const Datagram d2 = datagram(
      4, {grant_rec(5, grant("g", 2, 0, 1, 1, true)), grant_rec(3, grant("g", 2, 0, 1, 1, true)),
          ungrant_rec(3, grant("f", 1, 0, 1, 0))});
  const Datagram d3 = datagram(7, {session_rec(9, carol), end_rec(5)});
  // Records 7 and 8 again, with two more.
  const Datagram d4 =
      datagram(7, {session_rec(9, carol), end_rec(5), grant_rec(9, grant("f", 1, 1, 2, 3)),
                   session_rec(3, alice_held)});

  Copy in_order = empty_copy(kGen);
  for (const Datagram* d : {&d1, &d2, &d4}) ASSERT_EQ(take(in_order, kGen, *d), Taken::kApplied);
  EXPECT_EQ(in_order.applied, 10u);
  EXPECT_EQ(in_order.faults, 0u);
  // The same session's new state keeps its grants; an ended one goes with
  // its grants.
  EXPECT_EQ(copy_text(in_order),
            "session 3 state=1 pid=101/127.0.0.1/1 user=alice host=h departed secret\n"
            "  grant g/2.0 slot=1 tokens=1 shared\n"
            "session 9 state=2 pid=103/127.0.0.1/3 user=carol host=h\n"
            "  grant f/1.1 slot=2 tokens=3\n");
  ASSERT_EQ(in_order.sessions.count(3), 1u);
  EXPECT_EQ(std::memcmp(in_order.sessions[3].s.secret, alice.s.secret, sizeof alice.s.secret), 0);
  EXPECT_EQ(in_order.sessions[3].hold_left, 600);
  EXPECT_EQ(in_order.sessions[3].started_wall, alice.started_wall);

  struct Step {
    const Datagram* d;
    uint64_t gen;
    Taken want;
    uint64_t applied;
    const char* what;
  };
  const Step steps[] = {
      {&d1, kGen, Taken::kApplied, 3, "the first"},
      {&d1, kGen, Taken::kApplied, 3, "the first again"},
      {&d3, kGen, Taken::kGap, 3, "a later one before the second"},
      {&d2, kGen + 1, Taken::kOtherGen, 3, "the second, of another generation"},
      {&d2, kGen, Taken::kApplied, 6, "the second"},
      {&d2, kGen, Taken::kApplied, 6, "the second again"},
      {&d3, kGen, Taken::kApplied, 8, "the later one again"},
      {&d4, kGen, Taken::kApplied, 10, "one that overlaps it"},
      {&d1, kGen, Taken::kApplied, 10, "the first, late"},
  };
  Copy copy = empty_copy(kGen);
  for (const Step& s : steps) {
    std::string before = copy_text(copy);
    uint64_t applied_before = copy.applied;
    EXPECT_EQ(take(copy, s.gen, *s.d), s.want) << s.what;
    EXPECT_EQ(copy.applied, s.applied) << s.what;
    EXPECT_TRUE(copy.valid) << s.what;
    if (copy.applied == applied_before) {
      EXPECT_EQ(copy_text(copy), before) << s.what;
    }
  }
  EXPECT_EQ(copy_text(copy), copy_text(in_order));
  EXPECT_EQ(copy.faults, 0u);

  // A copy of no generation, or record number 0, takes nothing.
  Copy none;
  EXPECT_EQ(take(none, 0, d1), Taken::kOtherGen);
  EXPECT_TRUE(none.sessions.empty());
  Datagram zero = d1;
  zero.first = 0;
  Copy fresh = empty_copy(kGen);
  EXPECT_EQ(take(fresh, kGen, zero), Taken::kGap);
  EXPECT_TRUE(fresh.sessions.empty());
}

// The compact forms the master's stream uses (a pack's number told once,
// then grants naming it) leave the copy the full forms leave, are read past
// in a repeat, and a compact grant of a pack never told cannot be read.
TEST(RecordsTest, CompactRecordsApplyAsTheFullOnes) {
  const CopyGrant f1 = grant("f", 1, 0, 3, 2), g7 = grant("g", 7, 1, 4, 1, true);
  auto pack_rec = [](uint32_t ref, const CopyGrant& g) {
    RecordWriter w;
    put_pack(w, ref, PackKey{g.feature, g.number, g.subnumber});
    return w;
  };
  auto grant_ref = [](int32_t cid, uint32_t ref, const CopyGrant& g) {
    RecordWriter w;
    put_grant_ref(w, cid, ref, g);
    return w;
  };
  auto ungrant_ref = [](int32_t cid, uint32_t ref, int32_t slot) {
    RecordWriter w;
    put_ungrant_ref(w, cid, ref, slot);
    return w;
  };
  Copy full = empty_copy(4);
  ASSERT_EQ(take(full, 4,
                 datagram(1, {session_rec(1, session(11, "a")), grant_rec(1, f1), grant_rec(1, g7),
                              ungrant_rec(1, f1), grant_rec(1, f1)})),
            Taken::kApplied);
  Copy compact = empty_copy(4);
  Datagram d = datagram(
      1, {session_rec(1, session(11, "a")), pack_rec(0, f1), pack_rec(1, g7), grant_ref(1, 0, f1),
          grant_ref(1, 1, g7), ungrant_ref(1, 0, 3), grant_ref(1, 0, f1)});
  ASSERT_EQ(take(compact, 4, d), Taken::kApplied);
  EXPECT_EQ(copy_text(compact), copy_text(full));
  EXPECT_EQ(take(compact, 4, d), Taken::kApplied) << "a repeat is read past";
  EXPECT_EQ(copy_text(compact), copy_text(full));
  EXPECT_EQ(compact.faults, 0u);

  Copy untold = empty_copy(4);
  EXPECT_EQ(take(untold, 4, datagram(1, {session_rec(1, session(11, "a")), grant_ref(1, 5, f1)})),
            Taken::kBad);
  EXPECT_FALSE(untold.valid);
}

// A record that cannot be read leaves a copy that is not to be trusted: it
// takes nothing more until it is built again. One that names a grant the
// copy lacks is only counted.
TEST(RecordsTest, AnUnreadableRecordInvalidatesTheCopy) {
  constexpr uint64_t kGen = 3;
  const Datagram base =
      datagram(1, {session_rec(4, session(201, "dan")), grant_rec(4, grant("f", 1, 0, 1, 1))});
  RecordWriter cut = grant_rec(4, grant("f", 1, 0, 2, 1));
  cut.len -= 3;
  RecordWriter bad_kind = grant_rec(4, grant("f", 1, 0, 2, 1));
  bad_kind.b[0] = 'X';
  CopySession bad_state = session(202, "erin");
  bad_state.s.state = 7;
  Datagram one_short = datagram(3, {grant_rec(4, grant("f", 1, 0, 2, 1))});
  ++one_short.count;

  struct Case {
    const char* what;
    Datagram d;
    Taken want;
    uint64_t faults;
  };
  const Case cases[] = {
      {"a record cut short", datagram(3, {cut}), Taken::kBad, 0},
      {"a bad kind", datagram(3, {bad_kind}), Taken::kBad, 0},
      {"a session in a state that is none", datagram(3, {session_rec(6, bad_state)}), Taken::kBad,
       0},
      {"more records counted than held", one_short, Taken::kBad, 0},
      {"an ungrant of a grant it lacks", datagram(3, {ungrant_rec(4, grant("f", 1, 0, 9, 0))}),
       Taken::kApplied, 1},
      {"a grant to a session it lacks", datagram(3, {grant_rec(8, grant("f", 1, 0, 2, 1))}),
       Taken::kApplied, 1},
  };
  const Datagram next = datagram(4, {end_rec(4)});
  for (const Case& c : cases) {
    Copy copy = empty_copy(kGen);
    ASSERT_EQ(take(copy, kGen, base), Taken::kApplied);
    std::string before = copy_text(copy);
    EXPECT_EQ(take(copy, kGen, c.d), c.want) << c.what;
    EXPECT_EQ(copy.faults, c.faults) << c.what;
    if (c.want == Taken::kBad) {
      // The records read before the bad one are applied; nothing after it.
      EXPECT_FALSE(copy.valid) << c.what;
      std::string after = copy_text(copy);
      EXPECT_EQ(take(copy, kGen, next), Taken::kOtherGen) << c.what;
      EXPECT_EQ(copy_text(copy), after) << c.what;
    } else {
      EXPECT_TRUE(copy.valid) << c.what;
      EXPECT_EQ(copy.applied, 3u) << c.what;
      EXPECT_EQ(copy_text(copy), before) << c.what;
    }
  }
}

// With a group key a session secret never travels as it is, and the other
// end, holding the same key, reads it back; without one it is carried as
// it is.
TEST(RecordsTest, ASecretTravelsMaskedUnderTheGroupKey) {
  const CopySession alice = session(101, "alice", true);
  for (bool keyed : {false, true}) {
    server.group_key = keyed ? util::random_key(util::kAuthKeyBytes) : util::Secret{};
    RecordWriter w = session_rec(3, alice);
    bool in_clear = std::search(w.b, w.b + w.len, alice.s.secret,
                                alice.s.secret + sizeof alice.s.secret) != w.b + w.len;
    EXPECT_EQ(in_clear, !keyed) << "keyed " << keyed;
    Copy copy = empty_copy(1);
    ASSERT_EQ(take(copy, 1, datagram(1, {w})), Taken::kApplied) << "keyed " << keyed;
    ASSERT_EQ(copy.sessions.count(3), 1u);
    EXPECT_EQ(std::memcmp(copy.sessions[3].s.secret, alice.s.secret, sizeof alice.s.secret), 0)
        << "keyed " << keyed;
  }
  server.group_key = util::Secret{};
}

// Real books, built through the request handlers: a secret, a shared slot
// joined by a second client, a held session, a session with no grants, and
// tokens of several packs, two of them of one feature.
class BooksTest : public testing::ReplySocketTest {
 protected:
  void SetUp() override {
    ReplySocketTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    f1_ = testing::add_test_pack("f", 1, 2);
    f2_ = testing::add_test_pack("f", 2, 2);
    g_ = testing::add_test_pack("g", 3, 2);
    h_ = testing::add_test_pack("h", 4, 20);
    k_ = testing::add_test_pack("k", 5, 5);
    ASSERT_FALSE(HasFailure());
  }

  long join(int32_t pid, const char* user) {
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, pid, kHere, pid % 1000, 0, user, "host", "disp", &cid), 'K');
    return cid;
  }
  char ask(long cid, const char* feature, long tokens = 1, uint32_t flags = 0) {
    net::Request r = request(cid, net::kGetLicense, ++seq_);
    std::strcpy(r.feature, feature);
    r.flags = flags | (tokens > 1 ? net::kFlagTokens : 0);
    r.tokens = tokens;
    alloc::getlicense(r);
    net::Packet_t reply{};
    if (!receive(&reply)) return 0;
    return static_cast<char>(reply.b[net::kOffCode]);
  }

  void build_books() {
    alice_ = join(101, "alice");
    clients::new_session_secret(alice_, secret_);
    ASSERT_EQ(ask(alice_, "f", 2), 'K');
    bob_ = join(102, "bob");
    bob2_ = join(103, "bob");
    ASSERT_EQ(ask(bob_, "g", 1, net::kFlagShared), 'K');
    ASSERT_EQ(ask(bob2_, "g", 1, net::kFlagShared), 'K');
    carol_ = join(104, "carol");
    ASSERT_EQ(ask(carol_, "f"), 'K');
    ASSERT_TRUE(clients::set_hold(carol_, 600, kNow, true));
    clients::bye_request(request(carol_, net::kBye, ++seq_));
    net::Packet_t reply{};
    ASSERT_TRUE(receive(&reply));
    dan_ = join(105, "dan");
    for (int i = 0; i < 12; ++i) {
      // Built piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a
      // literal plus a string.
      std::string user = std::to_string(i);
      user.insert(0, 1, 'u');
      long cid = join(200 + i, user.c_str());
      ASSERT_EQ(ask(cid, "h"), 'K');
      if (i < 2) {
        ASSERT_EQ(ask(cid, "k"), 'K');
      }
    }
    ASSERT_EQ(clients::client_table.rec[carol_].state, clients::kHeld);
    ASSERT_EQ(alloc::bookkeeping_faults(), "");
    // The books are what the tests mean them to be.
    std::string text = copy_text(copy_of_books(kNow));
    ASSERT_NE(text.find(" departed"), std::string::npos) << text;
    ASSERT_NE(text.find(" secret"), std::string::npos) << text;
    ASSERT_NE(text.find("grant f/2.0"), std::string::npos) << text;
    ASSERT_NE(text.find("shared\n", text.find("shared\n") + 1), std::string::npos) << text;
  }

  catalogue::Pack *f1_ = nullptr, *f2_ = nullptr, *g_ = nullptr, *h_ = nullptr, *k_ = nullptr;
  long alice_ = 0, bob_ = 0, bob2_ = 0, carol_ = 0, dan_ = 0;
  unsigned char secret_[net::kLenSecret] = {};
  unsigned char seq_ = 0;
};

// Feeds part i of parts to a; what take_part says.
bool feed(Assembly& a, const std::vector<net::Packet_t>& parts, size_t i) {
  const unsigned char* b = parts[i].b;
  return take_part(a, net::le_get64(b + net::kOffReplGen), net::le_get64(b + net::kOffReplSeq),
                   static_cast<int>(net::le_get(b + net::kOffReplPart, 4)),
                   static_cast<int>(net::le_get(b + net::kOffReplParts, 4)),
                   static_cast<int>(net::le_get(b + net::kOffReplCount, 2)),
                   b + net::kOffReplRecords, kRoom);
}

// The parts of a snapshot, come in any order and some more than once, build
// the master's books; a part of another snapshot starts the assembly again.
TEST_F(BooksTest, ASnapshotInAnyOrderBuildsTheBooks) {
  build_books();
  ASSERT_FALSE(HasFatalFailure());
  const Copy books = copy_of_books(kNow);
  std::vector<net::Packet_t> parts = snapshot_parts(books, 5, 42);
  ASSERT_GE(parts.size(), 3u) << "the test wants a snapshot of several parts";

  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(12345);
  std::shuffle(order.begin(), order.end(), rng);
  Assembly a;
  std::vector<bool> have(parts.size(), false);
  for (size_t n = 0; n < order.size(); ++n) {
    bool last = n + 1 == order.size();
    EXPECT_EQ(feed(a, parts, order[n]), last) << "part " << order[n];
    have[order[n]] = true;
    int missing = static_cast<int>(std::find(have.begin(), have.end(), false) - have.begin());
    EXPECT_EQ(first_missing(a), last ? 0 : missing);
    // One already taken comes again.
    if (!last) {
      EXPECT_FALSE(feed(a, parts, order[n / 2])) << "part " << order[n / 2] << " again";
    }
  }
  Copy built;
  ASSERT_TRUE(build_copy(a, &built));
  EXPECT_TRUE(built.valid);
  EXPECT_EQ(built.gen, 5u);
  EXPECT_EQ(built.applied, 42u);
  EXPECT_EQ(copy_text(built), copy_text(books));
  ASSERT_EQ(built.sessions.count(static_cast<int32_t>(alice_)), 1u);
  EXPECT_EQ(
      std::memcmp(built.sessions[static_cast<int32_t>(alice_)].s.secret, secret_, sizeof secret_),
      0);

  // All but one part of this snapshot, then the books move on: the next
  // snapshot's parts replace what was taken of this one.
  Assembly b;
  for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_FALSE(feed(b, parts, i));
  clients::bury_client(dan_, kNow);
  clients::bury_client(alice_, kNow);
  const Copy later = copy_of_books(kNow);
  std::vector<net::Packet_t> next = snapshot_parts(later, 5, 50);
  ASSERT_NE(copy_text(later), copy_text(books));
  for (size_t i = 0; i < next.size(); ++i) {
    EXPECT_EQ(feed(b, next, i), i + 1 == next.size()) << "part " << i;
    if (i == 0) {
      EXPECT_EQ(b.have, 1);
    }
  }
  Copy rebuilt;
  ASSERT_TRUE(build_copy(b, &rebuilt));
  EXPECT_EQ(rebuilt.applied, 50u);
  EXPECT_EQ(copy_text(rebuilt), copy_text(later));
}

// A session's records after the master's wall clock was stepped stand for
// the same session: the shadow keeps its grants. The records are made as
// the master makes them: the session without its grants, then each grant.
TEST_F(BooksTest, ASessionRecordAfterAWallClockStepKeepsItsGrants) {
  long alice = join(101, "alice");
  ASSERT_EQ(ask(alice, "f"), 'K');
  const CopySession first = session_of(alice, kNow);
  ASSERT_EQ(first.grants.size(), 1u);
  const int32_t cid = static_cast<int32_t>(alice);
  Copy copy = empty_copy(1);
  ASSERT_EQ(take(copy, 1,
                 datagram(1, {session_rec(cid, session_of(alice, kNow, false)),
                              grant_rec(cid, first.grants[0])})),
            Taken::kApplied);
  ASSERT_EQ(copy_text(copy), copy_text(copy_of_books(kNow)));

  util::step_test_wall_clock(120);
  ASSERT_TRUE(clients::set_hold(alice, 600, kNow, true));
  ASSERT_EQ(take(copy, 1, datagram(3, {session_rec(cid, session_of(alice, kNow, false))})),
            Taken::kApplied);
  EXPECT_EQ(copy_text(copy), copy_text(copy_of_books(kNow)));
}

// A part whose numbers cannot be is refused and leaves the assembly as it
// was; the most parts allowed are taken.
TEST(SnapshotTest, PartsOutOfRangeAreRefused) {
  RecordWriter reset;
  put_reset(reset);
  struct Case {
    int part, parts, count;
  };
  const Case refused[] = {{0, kMaxParts + 1, 1}, {0, 0, 1}, {2, 2, 1}, {-1, 2, 1}, {0, 2, -1}};
  Assembly a;
  ASSERT_FALSE(take_part(a, 1, 9, 1, 2, 1, reset.b, reset.len));
  for (const Case& c : refused) {
    EXPECT_FALSE(take_part(a, 1, 9, c.part, c.parts, c.count, reset.b, reset.len))
        << c.part << " of " << c.parts << ", count " << c.count;
    EXPECT_EQ(a.parts, 2);
    EXPECT_EQ(a.have, 1);
    EXPECT_EQ(first_missing(a), 0) << "part 0 is still missing";
  }
  Copy none;
  EXPECT_FALSE(build_copy(a, &none));
  EXPECT_TRUE(take_part(a, 1, 9, 0, 2, 1, reset.b, reset.len));
  EXPECT_TRUE(build_copy(a, &none));

  Assembly most;
  EXPECT_FALSE(take_part(most, 1, 9, kMaxParts - 1, kMaxParts, 1, reset.b, reset.len));
  EXPECT_EQ(most.parts, kMaxParts);
  EXPECT_EQ(most.have, 1);
}

// The copy with every slot number 0: slots are numbered afresh where the
// books are entered again.
std::string without_slots(Copy copy) {
  for (auto& [cid, cs] : copy.sessions)
    for (CopyGrant& g : cs.grants) g.slot = 0;
  return copy_text(copy);
}

int32_t in_use(const catalogue::Pack* p) { return p->inuse_free + p->in_use_resv; }

// A complete copy taken over: every session at its CID as it was, every
// grant on a pack this server masters with its tokens, shared slots shared
// again; a session of this server's own that holds nothing gives its CID up.
TEST_F(BooksTest, ATakeOverInstallsACompleteCopy) {
  build_books();
  ASSERT_FALSE(HasFatalFailure());
  Copy copy = copy_of_books(kNow);
  // One more session, past the table's size, holding a token.
  CopySession far = session(300, "far");
  far.grants.push_back(grant("h", 4, 0, 17, 1));
  far.s.hold_secs = 90;
  copy.sessions[120] = far;
  catalogue::Pack* packs[] = {f1_, f2_, g_, h_, k_};
  std::vector<int32_t> want_in_use;
  for (catalogue::Pack* p : packs) want_in_use.push_back(in_use(p));
  ASSERT_EQ(in_use(k_), 2);
  want_in_use[3] += 1;  // far's token
  want_in_use[4] = 0;   // k is granted by another server now

  // This server's books are empty, but for one session of its own at a CID
  // the copy holds.
  for (long cid = 1; cid < clients::client_table.size; ++cid)
    if (clients::client_table.rec[cid].state != clients::kFree) clients::bury_client(cid, kNow);
  for (catalogue::Pack* p : packs) ASSERT_EQ(in_use(p), 0);
  long own = join(999, "own");
  ASSERT_EQ(copy.sessions.count(static_cast<int32_t>(own)), 1u);
  for (catalogue::Pack* p : packs) catalogue::set_master(p, server.my_addr);
  catalogue::set_master(k_, net::addr_from(0x0A000009));

  ShadowSide& in = replica_state.in;
  in.copy = copy;
  in.copy.gen = 3;
  in.copy.applied = 40;
  in.copy.valid = true;
  in.master = net::addr_from(0x0A000002);
  in.master_gen = 3;
  in.seen = 40;
  // Dates travel as wall-clock dates: this server's wall clock stands 50
  // seconds past its own clock.
  util::step_test_wall_clock(50);
  const time_t later = kNow + 30;
  ASSERT_TRUE(take_over(later));

  Copy want = copy;
  for (auto& [cid, cs] : want.sessions)
    std::erase_if(cs.grants, [](const CopyGrant& g) { return g.feature == "k"; });
  EXPECT_EQ(without_slots(copy_of_books(later)), without_slots(want));
  for (const auto& [cid, cs] : copy.sessions) {
    const clients::Client& rec = clients::client_table.rec[cid];
    EXPECT_EQ(rec.pid, cs.s.pid) << cid;
    EXPECT_EQ(rec.handle, cs.s.handle) << cid;
    EXPECT_TRUE(net::addr_equal(rec.addr, cs.s.addr)) << cid;
    EXPECT_EQ(rec.state, cs.s.state) << cid;
    EXPECT_EQ(rec.has_secret, cs.s.has_secret) << cid;
    EXPECT_EQ(rec.hold_secs, cs.s.hold_secs) << cid;
    EXPECT_EQ(rec.started_time, cs.started_wall - 50) << cid;
  }
  EXPECT_TRUE(clients::session_secret_ok(alice_, secret_));
  unsigned char wrong[net::kLenSecret];
  std::memcpy(wrong, secret_, sizeof wrong);
  wrong[0] ^= 1;
  EXPECT_FALSE(clients::session_secret_ok(alice_, wrong));
  EXPECT_FALSE(clients::session_secret_ok(alice_, nullptr));
  EXPECT_EQ(clients::client_table.rec[carol_].hold_until, later + 600) << "the hold left";
  EXPECT_EQ(clients::client_table.rec[120].hold_until, later + 90) << "an active session's hold";

  for (size_t i = 0; i < std::size(packs); ++i)
    EXPECT_EQ(in_use(packs[i]), want_in_use[i]) << packs[i]->name << "/" << packs[i]->number;
  const catalogue::Feature* f = f1_->feature;
  EXPECT_EQ(f->inuse_free + f->in_use_resv, want_in_use[0] + want_in_use[1]) << "feature f";
  const catalogue::Grant_t* b1 = clients::client_table.rec[bob_].grants;
  const catalogue::Grant_t* b2 = clients::client_table.rec[bob2_].grants;
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b1->pack, g_);
  EXPECT_EQ(b2->pack, g_);
  EXPECT_EQ(b1->slot, b2->slot) << "the shared slot is shared again";
  EXPECT_EQ(g_->slots[b1->slot].share_count, 2);
  EXPECT_EQ(alloc::bookkeeping_faults(), "");
  EXPECT_EQ(clients::index_faults(), "");

  EXPECT_EQ(clients::client_table.in_use, static_cast<long>(copy.sessions.size()));
  EXPECT_NE(logged().find("Session ended: the books taken over hold its CID"), std::string::npos);
  EXPECT_EQ(replica_state.counts.taken_over, copy.sessions.size());
  EXPECT_GT(replica_state.out.gen, 3u) << "a new generation after the copy's";
}

// A copy that is not complete installs nothing: the books stay as they are.
TEST_F(BooksTest, AnIncompleteCopyIsNotTakenOver) {
  long own = join(999, "own");
  Copy copy = empty_copy(3);
  copy.applied = 40;
  CopySession s = session(101, "alice");
  s.grants.push_back(grant("f", 1, 0, 1, 1));
  copy.sessions[static_cast<int32_t>(own) + 1] = s;
  catalogue::set_master(f1_, server.my_addr);

  struct Case {
    const char* what;
    bool valid;
    uint64_t seen, master_gen;
  };
  const Case cases[] = {{"records seen past those applied", true, 41, 3},
                        {"not valid", false, 40, 3},
                        {"of another generation than the master's", true, 40, 4}};
  for (const Case& c : cases) {
    ShadowSide& in = replica_state.in;
    in.copy = copy;
    in.copy.valid = c.valid;
    in.master = net::addr_from(0x0A000002);
    in.master_gen = c.master_gen;
    in.seen = c.seen;
    EXPECT_FALSE(take_over(kNow)) << c.what;
    EXPECT_EQ(clients::client_table.in_use, 1) << c.what;
    EXPECT_EQ(clients::client_table.rec[own].pid, 999) << c.what;
    EXPECT_EQ(in_use(f1_), 0) << c.what;
    EXPECT_EQ(replica_state.counts.taken_over, 0u) << c.what;
  }
  EXPECT_EQ(logged().find("Took over the books"), std::string::npos);
}

}  // namespace
}  // namespace tlmd::replica
