#include "alloc/slots.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "log/log.h"
#include "net/addr.h"
#include "net/packet.h"
#include "net/reply.h"
#include "policy/resvfile.h"
#include "support/e2e.h"
#include "support/state.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::alloc {
namespace {

using catalogue::Pack;
using policy::Resv_t;

using testing::kHere;
using testing::kNow;

// One reservation line as the tests write it.
struct EntrySpec {
  const char* feature;
  const char* group;
  const char* members;
  int32_t qty;
  long hold = 0;
};

class SlotsTest : public testing::StateTest {
 protected:
  void SetUp() override { StateTest::SetUp(); }

  Pack* add(const char* feature, uint32_t id, int32_t licenses, const char* alias = nullptr) {
    return testing::add_test_pack(feature, id, licenses, alias);
  }

  // Makes the given entries the chain in effect, in order; returns the first.
  Resv_t* set_chain(std::initializer_list<EntrySpec> specs) {
    Resv_t* head = nullptr;
    Resv_t** tail = &head;
    for (const EntrySpec& s : specs) {
      Resv_t& e = entries.emplace_back();
      e.feature = text(s.feature);
      e.group = text(s.group);
      e.members = text(s.members);
      e.qty = s.qty;
      e.hold = s.hold;
      *tail = &e;
      tail = &e.chain;
    }
    policy::resv_file.chain = head;
    policy::index_chain(policy::resv_file);
    return head;
  }

  char* text(const char* s) { return texts.emplace_back(s).data(); }

  // Searches a slot and takes n tokens in it for one holder, as a grant does.
  long take(Pack* p, const char* user, int32_t n, int32_t* hold = nullptr) {
    int32_t h = -1;
    long slot = find_slot(p, user, "host", kHere, n, &h);
    if (hold != nullptr) *hold = h;
    if (slot < 1) return slot;
    testing::FixtureWrite::slot_use(p, slot, n);
    catalogue::set_share_count(testing::FixtureWrite::key(), p, slot, 1);
    return slot;
  }

  long client(const char* user, const char* host, int32_t pid) {
    long cid = 0;
    EXPECT_EQ(clients::DO_INIT(kNow, pid, kHere, 1, 0, user, host, "disp", &cid), 'K');
    return cid;
  }

  // Records a grant of the slot in the client's list.
  void grant(long cid, Pack* p, long slot) {
    auto* g = static_cast<catalogue::Grant_t*>(std::calloc(1, sizeof(catalogue::Grant_t)));
    g->pack = p;
    g->slot = slot;
    clients::append_grant(testing::FixtureWrite::key(), cid, g);
  }

  // Sets a one-token slot of p aside for the queued client cid (pid, handle 1).
  long set_aside(Pack* p, long cid, int32_t pid) {
    long s = take(p, "x", 1);
    catalogue::set_share_count(testing::FixtureWrite::key(), p, s, 0);
    catalogue::set_aside_slot(
        testing::FixtureWrite::key(), p, s,
        catalogue::SetAside{static_cast<int32_t>(cid), pid, kHere, 1, kNow, 0});
    return s;
  }

  std::deque<Resv_t> entries;
  std::deque<std::string> texts;
};

// Ten tokens, 4 reserved for group A and 8 for group B: B's share is what A
// leaves, 6, and the free pool is empty.
TEST_F(SlotsTest, TwoGroupsShareTenTokens) {
  Pack* p = add("f", 1, 10);
  set_chain({{"f", "A", "alice", 4}, {"f", "B", "bob", 8}});
  dole_out();
  ASSERT_EQ(p->totalresv, 10);
  Resv_t* b = &entries[1];

  for (int i = 1; i <= 6; ++i) {
    long slot = take(p, "bob", 1);
    ASSERT_EQ(slot, i) << "bob's token " << i;
    EXPECT_EQ(p->slots[slot].resv, b);
  }
  EXPECT_EQ(b->inuse, 6);
  EXPECT_EQ(p->in_use_resv, 6);
  EXPECT_EQ(p->inuse_free, 0);
  EXPECT_EQ(take(p, "bob", 1), kNoRoom) << "B's share is used up and the free pool is empty";
  EXPECT_EQ(take(p, "carol", 1), kNoRoom) << "an outsider finds the free pool empty";
  // The walk logs the entries that include the requester, with the share
  // left to each.
  std::string log = logged();
  EXPECT_EQ(log.find("find_slot: f A alice"), std::string::npos);
  EXPECT_NE(log.find("find_slot: f B bob qty=8->6 hold=0"), std::string::npos);
}

TEST_F(SlotsTest, OutsiderGetsNoRoomBeforeAnyTokenIsUsed) {
  Pack* p = add("f", 1, 10);
  set_chain({{"f", "A", "alice", 4}, {"f", "B", "bob", 8}});
  dole_out();
  EXPECT_EQ(take(p, "carol", 1), kNoRoom);
  EXPECT_EQ(p->slots[1].resv, nullptr) << "a refused search links nothing";
}

TEST_F(SlotsTest, DoleOutFillsPacksInOrderAndLooksAtFeatureNamesOnly) {
  Pack* five = add("g", 1, 5);
  Pack* ten = add("g", 2, 10, "galias");
  Pack* other = add("h", 1, 10);
  set_chain({{"g", "grp", "", 12},
             {"galias", "byalias", "", 3},
             {"h", "deny", "", -1},
             {"nosuch", "grp", "", 4}});
  dole_out();
  EXPECT_EQ(five->totalresv, 5);
  EXPECT_EQ(ten->totalresv, 7);
  EXPECT_EQ(other->totalresv, 0);

  set_chain({{"g", "grp", "", 20}});
  dole_out();
  EXPECT_EQ(five->totalresv, 5);
  EXPECT_EQ(ten->totalresv, 10) << "what the packs cannot hold is dropped";
  set_chain({});
  dole_out();
  EXPECT_EQ(five->totalresv, 0);
  EXPECT_EQ(ten->totalresv, 0);
}

// An exclusion wins wherever it stands before the entry that would reserve
// tokens, whether the request comes from a share or from the free pool, and
// whether it names the pack or its alias.
TEST_F(SlotsTest, ExcludedEvenWithReservingEntryFurtherDown) {
  struct Case {
    const char* excluding_feature;
    int32_t ntokens;
  } cases[] = {{"f", 1}, {"f", 6}, {"falias", 1}, {"falias", 6}};
  for (const Case& c : cases) {
    Pack* p = add("f", 1, 10, "falias");
    set_chain({{c.excluding_feature, "deny", "bob", -1}, {"f", "B", "bob", 5}});
    dole_out();
    EXPECT_EQ(take(p, "bob", c.ntokens), kExcluded) << c.excluding_feature << " n=" << c.ntokens;
    EXPECT_EQ(take(p, "alice", 1), 1) << "others still draw from the free pool";
    catalogue::reset_catalogue();
  }
}

TEST_F(SlotsTest, UsedUpShareFallsBackToFreePoolWithTheGroupsHold) {
  Pack* p = add("f", 1, 10);
  set_chain({{"f", "A", "alice", 2, 600}, {"f", "B", "bob", 3}});
  dole_out();
  Resv_t* a = &entries[0];
  ASSERT_EQ(p->totalresv, 5);

  int32_t hold = 0;
  for (int i = 0; i < 2; ++i) {
    long slot = take(p, "alice", 1, &hold);
    ASSERT_GE(slot, 1);
    EXPECT_EQ(p->slots[slot].resv, a);
    EXPECT_EQ(hold, 600);
  }
  // The reserved share could still take a token (B's), but A's is used up.
  long slot = take(p, "alice", 1, &hold);
  ASSERT_GE(slot, 1);
  EXPECT_EQ(p->slots[slot].resv, nullptr);
  EXPECT_EQ(hold, 600);
  EXPECT_EQ(p->inuse_free, 1);

  for (int i = 0; i < 3; ++i) ASSERT_GE(take(p, "bob", 1, &hold), 1);
  EXPECT_EQ(hold, 0);
  EXPECT_EQ(p->in_use_resv, 5);
  // Now the reserved share itself is full.
  slot = take(p, "alice", 1, &hold);
  ASSERT_GE(slot, 1);
  EXPECT_EQ(p->slots[slot].resv, nullptr);
  EXPECT_EQ(hold, 600);

  // Free pool: 10 - 5 reserved, 2 taken; 3 more fit, the 4th does not.
  EXPECT_GE(take(p, "carol", 3, &hold), 1);
  EXPECT_EQ(hold, 0);
  EXPECT_EQ(take(p, "carol", 1), kNoRoom);
}

TEST_F(SlotsTest, NoReservationsServesFromTheWholePack) {
  Pack* p = add("f", 1, 4);
  EXPECT_EQ(take(p, "alice", 3), 1);
  EXPECT_EQ(take(p, "bob", 2), kNoRoom);
  EXPECT_EQ(take(p, "bob", 1), 2);
  EXPECT_EQ(p->inuse_free, 4);
}

TEST_F(SlotsTest, GrowsTheSlotArrayWhenEverySlotIsTaken) {
  Pack* p = add("f", 1, 100);
  ASSERT_EQ(p->numslots, 51);
  for (long i = 1; i <= 50; ++i) ASSERT_EQ(take(p, "alice", 1), i);
  EXPECT_EQ(take(p, "alice", 1), 51);
  EXPECT_EQ(p->numslots, 101);
  catalogue::set_share_count(testing::FixtureWrite::key(), p, 7, 0);
  testing::FixtureWrite::slot_use(p, 7, -1);
  EXPECT_EQ(take(p, "alice", 1), 7) << "the lowest free slot comes first";
}

TEST_F(SlotsTest, TokensAvailable) {
  add("only", 1, 10);
  add("unl", 1, catalogue::kUnlimited);
  add("two", 1, 5);
  add("two", 2, 10);
  add("mixed", 1, 5);
  add("mixed", 2, catalogue::kUnlimited);
  add("resv", 1, 10);
  set_chain({{"only", "deny", "bob", -1}, {"resv", "A", "alice", 4}, {"unl", "deny", "bob", -1}});
  dole_out();
  struct Case {
    const char* feature;
    const char* user;
    int32_t available;
    int32_t reserved;
  } cases[] = {
      {"only", "bob", 0, -1},
      {"only", "alice", 10, 0},
      {"unl", "alice", catalogue::kUnlimited, 0},
      {"unl", "bob", 0, -1},
      {"two", "alice", 15, 0},
      {"mixed", "alice", catalogue::kUnlimited, 0},
      {"resv", "alice", 10, 4},
      {"resv", "carol", 6, 0},
      {"nosuch", "alice", 0, 0},
  };
  for (const Case& c : cases) {
    Availability a = tokens_available(c.feature, c.user, "host", kHere);
    EXPECT_EQ(a.available, c.available) << c.feature << " " << c.user;
    EXPECT_EQ(a.reserved, c.reserved) << c.feature << " " << c.user;
  }

  Pack* p = catalogue::first_pack("resv");
  take(p, "alice", 3);
  take(p, "carol", 5);
  Availability a = pack_available(*p, "alice", "host", kHere);
  EXPECT_EQ(a.available, 2) << "1 left of the share and 1 of the free pool";
  EXPECT_EQ(a.reserved, 4);
}

// A slot shared by two clients is charged once, however often it is relinked.
TEST_F(SlotsTest, RelinkChargesASharedSlotOnce) {
  Pack* p = add("f", 1, 10);
  set_chain({{"f", "old", "", 5}});
  dole_out();
  long alice = client("alice", "h1", 11);
  long bob = client("bob", "h2", 12);
  long slot = take(p, "alice", 2);
  ASSERT_EQ(slot, 1);
  grant(alice, p, slot);
  grant(bob, p, slot);
  catalogue::set_share_count(testing::FixtureWrite::key(), p, slot, 2);
  ASSERT_EQ(p->slots[slot].resv, &entries[0]);

  // A load replaces the entries.
  Resv_t* fresh = set_chain({{"f", "new", "", 5}});
  for (int load = 1; load <= 2; ++load) {
    dole_out();
    relink_grants();
    EXPECT_EQ(p->slots[slot].resv, fresh) << "load " << load;
    EXPECT_EQ(fresh->inuse, 2) << "load " << load;
    EXPECT_EQ(p->in_use_resv, 2);
    EXPECT_EQ(p->inuse_free, 0);
    EXPECT_EQ(p->feature->in_use_resv, 2);
    EXPECT_EQ(p->feature->inuse_free, 0);
  }
}

// Granted slots go to the first entry with room for them; a slot set aside
// for a queued client is charged with that client's identity, one set aside
// for a client that has gone stays in the free pool.
TEST_F(SlotsTest, RelinkChargesEachSlotToTheFirstEntryThatFits) {
  Pack* p = add("f", 1, 10);
  long alice = client("alice", "h1", 11);
  long bob = client("bob", "h2", 12);
  long carol = client("carol", "h3", 13);
  long gone = client("dave", "h4", 14);

  long a = take(p, "alice", 3);
  grant(alice, p, a);
  long b = take(p, "bob", 1);
  grant(bob, p, b);
  long c = set_aside(p, carol, 13);
  long d = set_aside(p, gone, 14);
  clients::bury_client(gone, kNow);
  ASSERT_EQ(p->inuse_free, 6);

  set_chain(
      {{"f", "A", "alice", 2}, {"f", "C", "carol", 1}, {"f", "all", "", 5}, {"f", "spare", "", 3}});
  dole_out();
  relink_grants();
  Resv_t* group_a = &entries[0];
  Resv_t* group_c = &entries[1];
  Resv_t* all = &entries[2];
  Resv_t* spare = &entries[3];
  EXPECT_EQ(p->slots[a].resv, all) << "3 tokens do not fit A's 2";
  EXPECT_EQ(p->slots[b].resv, all);
  EXPECT_EQ(p->slots[c].resv, group_c) << "charged as the queued client";
  EXPECT_EQ(p->slots[d].resv, nullptr);
  EXPECT_EQ(group_a->inuse, 0);
  EXPECT_EQ(group_c->inuse, 1);
  EXPECT_EQ(all->inuse, 4);
  EXPECT_EQ(spare->inuse, 0);
  EXPECT_EQ(p->in_use_resv, 5);
  EXPECT_EQ(p->inuse_free, 1);
  EXPECT_EQ(p->feature->in_use_resv, 5);
  EXPECT_EQ(p->feature->inuse_free, 1);
}

// Whatever a load of the reservation file changes, every entry is charged
// exactly the tokens of the slots linked to it and each pack's split of its
// tokens adds up, with tokens granted, shared and set aside.
TEST_F(SlotsTest, LoadsKeepTheBookkeeping) {
  Pack* p = add("f", 1, 10);
  Pack* q = add("f", 2, 4);
  std::string path = dir.file("resv.txt");
  time_t mtime = 1000;
  auto load = [&](const std::string& text) {
    testing::write_file(path, text);
    ++mtime;
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    policy::loadResvFile(path.c_str(), policy::resv_file);
  };
  load("f:A:alice:3\nf:all::4\n");
  ASSERT_EQ(policy::resv_file.status, policy::kResvLoaded);
  long alice = client("alice", "h1", 11);
  long bob = client("bob", "h2", 12);
  long carol = client("carol", "h3", 13);
  long dave = client("dave", "h4", 14);
  grant(alice, p, take(p, "alice", 2));
  long shared = take(p, "bob", 3);
  grant(bob, p, shared);
  grant(carol, p, shared);
  catalogue::set_share_count(testing::FixtureWrite::key(), p, shared, 2);
  grant(carol, q, take(q, "carol", 4));
  set_aside(p, dave, 14);
  ASSERT_EQ(bookkeeping_faults(), "");

  const char* files[] = {
      "f:B:bob:2\nf:A:alice,dave:1\n",
      "f:none:nobody:20\n",
      "",
      "f:X:carol:E\nf:all::100\n",
      "f:A:alice:3\nf:g\n",  // stops: the entries stay
      "f:all::3\nf:all::3\nf:all::3\nf:all::3\nf:all::3\n",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    load(text);
    EXPECT_EQ(bookkeeping_faults(), "");
    EXPECT_EQ(p->in_use_resv + p->inuse_free, 6);
    EXPECT_EQ(q->in_use_resv + q->inuse_free, 4);
  }
}

// Every grant belongs to a client record in use, and each slot counts the
// grants on it: a record freed under its grant, and a slot whose grant no
// record lists any more (the freed CID registered again), are both reported.
TEST_F(SlotsTest, EveryGrantHasAnOwnerInUse) {
  Pack* p = add("f", 1, 4);
  long alice = client("alice", "h1", 11);
  long bob = client("bob", "h2", 12);
  long shared = take(p, "alice", 1);
  grant(alice, p, shared);
  grant(bob, p, shared);
  catalogue::set_share_count(testing::FixtureWrite::key(), p, shared, 2);
  ASSERT_EQ(bookkeeping_faults(), "");

  std::string uncounted =
      "f: slot " + std::to_string(shared) + " share_count 2 != 1 grants of clients in use\n";
  clients::set_state(bob, clients::kFree);
  EXPECT_EQ(bookkeeping_faults(),
            "CID " + std::to_string(bob) + " is free but holds grants\n" + uncounted);
  catalogue::Grant_t* lost = clients::take_grants(testing::FixtureWrite::key(), bob);
  EXPECT_EQ(bookkeeping_faults(), uncounted);
  clients::append_grant(testing::FixtureWrite::key(), bob, lost);  // for TearDown to free
}

// find_slot's outcome: the slot (1 for any slot), kNoRoom or kExcluded, the
// hold found, and the entry the slot is linked to.
struct SlotOutcome {
  long slot;
  int32_t hold;
  const Resv_t* chosen;
  bool operator==(const SlotOutcome&) const = default;
};

std::vector<const Resv_t*> naming(const Pack& p) {
  std::vector<const Resv_t*> out;
  for (const Resv_t* e = policy::resv_file.chain; e != nullptr; e = e->chain)
    if (catalogue::names_pack(e->feature, p)) out.push_back(e);
  return out;
}

// find_slot as a plain walk over every entry naming the pack.
SlotOutcome plain_find_slot(const Pack& p, const char* user, const char* host,
                            const net::Addr_t& addr, int32_t n) {
  SlotOutcome out{1, 0, nullptr};
  bool allowed = true;
  bool free_pool = static_cast<long>(p.in_use_resv) + n > p.totalresv;
  long remaining = p.licenses;
  for (const Resv_t* e : naming(p)) {
    long share = -1;
    if (!free_pool && e->qty > 0) {
      share = std::min(remaining, static_cast<long>(e->qty));
      remaining -= share;
    }
    if (policy::matchResvMembers(user, host, addr, *e)) {
      if (e->qty < 0) {
        allowed = false;
        break;
      }
      out.hold = static_cast<int32_t>(e->hold);
      if (free_pool) break;
      if (static_cast<long>(e->inuse) + n <= share) {
        out.chosen = e;
        break;
      }
    }
    if (!free_pool && remaining < n) break;
  }
  if (!allowed) return SlotOutcome{kExcluded, out.hold, nullptr};
  long used =
      static_cast<long>(p.inuse_free) + (out.chosen != nullptr ? p.in_use_resv : p.totalresv);
  if (used + n > p.licenses) return SlotOutcome{kNoRoom, out.hold, nullptr};
  return out;
}

// pack_available as a plain walk.
std::pair<int32_t, int32_t> plain_available(const Pack& p, const char* user, const char* host,
                                            const net::Addr_t& addr) {
  long available = 0;
  long reserved = 0;
  for (const Resv_t* e : naming(p)) {
    if (!policy::matchResvMembers(user, host, addr, *e)) continue;
    if (e->qty < 0)
      return reserved == 0 ? std::pair{0, -1} : std::pair{int32_t(available), int32_t(reserved)};
    available += static_cast<long>(e->qty) - e->inuse;
    reserved += e->qty;
  }
  if (p.licenses == catalogue::kUnlimited) return {catalogue::kUnlimited, int32_t(reserved)};
  available += static_cast<long>(p.licenses) - p.totalresv - p.inuse_free;
  available = std::clamp(available, 0L, static_cast<long>(p.licenses));
  return {int32_t(available), int32_t(reserved)};
}

// Random reservation files of users, @hosts, address members, empty members
// and items past the cut, in every kind of count, for random requesters,
// token counts, pack sizes and tokens in use: find_slot and pack_available
// give what the plain walks give, and find_slot's logged walk agrees too.
TEST_F(SlotsTest, RandomReservationsGiveWhatThePlainWalksGive) {
  const std::string cut(78, 'x');
  const std::string items[] = {"ann",        "bob",       "@h1",      "@h2",
                               "@127.0.0.1", "@10.*.*.*", cut + "yz", "@" + cut};
  const char* const counts[] = {"-1", "E", "0", "1", "2", "3", "7", "2147483647"};
  const char* const users[] = {"ann", "bob", "cat", cut.c_str()};
  const char* const hosts[] = {"h1", "h2", ""};
  const net::Addr_t addrs[] = {kHere, net::addr_from(0x0A000001), net::addr_from(0xC0A80001)};
  const int32_t sizes[] = {0, 1, 3, 8, 20, 1000, catalogue::kUnlimited};
  std::string host77 = cut.substr(0, 77);
  long outcomes[3] = {0, 0, 0};  // chosen, excluded, no room
  Pack* p = add("f", 1, 10, "al");
  std::string path = dir.file("resv.txt");
  for (unsigned seed : {2u, 17u, 99u, 4242u, 80808u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 30; ++round) {
      std::string text;
      for (int i = 0, lines = static_cast<int>(rng() % 30); i < lines; ++i) {
        text += std::string(rng() % 3 == 0 ? "al" : rng() % 5 == 0 ? "g" : "f") + ":g:";
        for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k)
          if (k > 0) text += rng() % 2 ? "," : " ";
        text += items[rng() % 8];
        text += ':';
        text += counts[rng() % 8];
        if (rng() % 2 == 0) text += ':' + std::to_string(rng() % 50);
        text += "\n";
      }
      server.verbosity = 0;
      testing::write_file(path, text);
      policy::loadResvFile(path.c_str(), policy::resv_file);
      ASSERT_EQ(policy::resv_file.status, policy::kResvLoaded);
      for (int trial = 0; trial < 40; ++trial) {
        p->licenses = sizes[rng() % 7];
        int32_t room = std::min(p->licenses, 30);
        p->totalresv = rng() % 3 == 0 ? p->licenses : static_cast<int32_t>(rng() % (room + 1));
        testing::FixtureWrite::set(p->in_use_resv,
                                   static_cast<int32_t>(rng() % (std::min(p->totalresv, 30) + 2)));
        testing::FixtureWrite::set(p->inuse_free, static_cast<int32_t>(rng() % (room + 1)));
        for (Resv_t* e = policy::resv_file.chain; e != nullptr; e = e->chain)
          testing::FixtureWrite::set(e->inuse, static_cast<int32_t>(rng() % 4));
        const char* user = users[rng() % 4];
        const char* host = rng() % 4 == 3 ? host77.c_str() : hosts[rng() % 3];
        const net::Addr_t& addr = addrs[rng() % 3];
        int32_t n = static_cast<int32_t>(rng() % 5);
        SlotOutcome want = plain_find_slot(*p, user, host, addr, n);
        for (int verbosity : {0, 8}) {
          server.verbosity = verbosity;
          int32_t hold = -1;
          long slot = find_slot(p, user, host, addr, n, &hold);
          SlotOutcome got{slot >= 1 ? 1 : slot, hold, slot >= 1 ? p->slots[slot].resv : nullptr};
          ASSERT_EQ(got, want) << "verbosity " << verbosity << " trial " << trial << "\n" << text;
          if (trial % 8 != 0) break;  // the logged walk only now and then
        }
        server.verbosity = 0;
        outcomes[0] += want.chosen != nullptr;
        outcomes[1] += want.slot == kExcluded;
        outcomes[2] += want.slot == kNoRoom;
        Availability a = pack_available(*p, user, host, addr);
        ASSERT_EQ(std::pair(a.available, a.reserved), plain_available(*p, user, host, addr))
            << text;
      }
    }
  }
  EXPECT_GT(outcomes[0], 100);
  EXPECT_GT(outcomes[1], 100);
  EXPECT_GT(outcomes[2], 100);
}

}  // namespace
}  // namespace tlmd::alloc
