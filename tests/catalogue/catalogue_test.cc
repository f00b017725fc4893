/*
 * These tests drive the catalogue as its callers do: a PackSpec goes in through add_pack, and the
 * results are read back through the lookups, the log and the records themselves. Features, their
 * packs and the set of LIDs hang off one global state, so the tests lean on each starting with an
 * empty catalogue. A pack's slots carry tokens, and slot_use keeps the slot, the pack, the
 * feature, any linked reservation entry and the LID set in step. The later tests cover criteria
 * matching on vendor data, then the removal of a pack and of the whole catalogue, where holders,
 * identifiers and queued waiters must go too.
 */
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc/release.h"
#include "alloc/waitq.h"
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

namespace tlmd::catalogue {
namespace {

using testing::kHere;
using testing::kNow;

// The tests name exact ordinals and LIDs, such as 1 for the first lid_alloc, so the base SetUp has
// to run before anything is added.
class CatalogueTest : public testing::StateTest {
 protected:
  void SetUp() override { StateTest::SetUp(); }

  // Adds a pack served by one server; returns add_pack's result.
  static int add(const char* feature, uint32_t id, int32_t number = 1, int32_t subnumber = 0,
                 const char* alias = nullptr, const char* vendordata = nullptr,
                 const char* source = "test") {
    static const char* const kServers[] = {"host1"};
    PackSpec spec;
    spec.feature = feature;
    spec.alias = alias;
    spec.vendordata = vendordata;
    spec.number = number;
    spec.subnumber = subnumber;
    spec.id = id;
    spec.licenses = 10;
    spec.servers = kServers;
    spec.nservers = 1;
    // The source name shows up in the log line for a refused pack; the duplicate test passes
    // "packs:12" to look for it there.
    spec.source_name = source;
    return add_pack(spec);
  }

  // Gives the ids in list order, so comparing with a literal vector checks the order as well as
  // the contents.
  static std::vector<uint32_t> ids_of(const char* feature) {
    std::vector<uint32_t> ids;
    for (const Pack* p = first_pack(feature); p != nullptr; p = p->next) ids.push_back(p->id);
    return ids;
  }
};

TEST_F(CatalogueTest, FeaturesAreKeptInUnsignedByteOrder) {
  // Added out of order on purpose. In the last but one but two names the escape \xE9 ends before
  // the "t", as t is not a hex digit, leaving a three-byte name.
  const char* names[] = {"alpha", "Zeta", "zeta", "\xE9t\xE9", "Alpha", "alph"};
  for (const char* name : names) ASSERT_EQ(add(name, 1), 0) << name;
  ASSERT_EQ(add("alpha", 2), 0) << "a second pack of a feature makes no new feature";

  // Upper case before lower case, a prefix before the longer name, and a
  // byte of 0x80 or more after every ASCII byte.
  const char* want[] = {"Alpha", "Zeta", "alph", "alpha", "zeta", "\xE9t\xE9"};
  for (long n = 1; n <= 6; ++n) {
    ASSERT_NE(feature_by_ordinal(n), nullptr) << n;
    EXPECT_STREQ(feature_by_ordinal(n)->name, want[n - 1]) << n;
  }
  // Ordinals start at 1. Seven packs were added under six names, so 7 is already past the end.
  EXPECT_EQ(feature_by_ordinal(7), nullptr);
  EXPECT_EQ(feature_by_ordinal(0), nullptr);

  EXPECT_EQ(find_feature("zeta"), feature_by_ordinal(5));
  EXPECT_EQ(find_feature("ALPHA"), nullptr) << "names differing in case are different";
  EXPECT_EQ(find_feature("alphas"), nullptr);
  EXPECT_EQ(find_feature(nullptr), nullptr);
  EXPECT_EQ(ids_of("alpha"), (std::vector<uint32_t>{1, 2}));
}

TEST_F(CatalogueTest, PacksInUnsignedIdOrderAndDuplicateIdRejected) {
  // Ids arrive as 7, 3, 0x80000000, 5. Compared as signed numbers, 0x80000000 would be negative
  // and come first instead of last.
  ASSERT_EQ(add("f", 7), 0);
  ASSERT_EQ(add("f", 3), 0);
  ASSERT_EQ(add("f", 0x80000000u), 0);
  ASSERT_EQ(add("f", 5, 2, 1), 0);
  EXPECT_EQ(ids_of("f"), (std::vector<uint32_t>{3, 5, 7, 0x80000000u}));

  // The number 9.9 is new and only the id repeats, so the refusal rests on the id alone. The
  // message names the pack already there, 2.1, with its number padded to two digits.
  EXPECT_EQ(add("f", 5, 9, 9, nullptr, nullptr, "packs:12"), -52);
  EXPECT_NE(logged().find(": Duplicate License Pack packs:12 rejected: same ID as Pack 02.1."),
            std::string::npos)
      << logged();
  EXPECT_EQ(ids_of("f"), (std::vector<uint32_t>{3, 5, 7, 0x80000000u}));
  EXPECT_EQ(pack_by_number("f", 9, 9), nullptr) << "the rejected pack is not kept";

  // Ids need to be unique only within their feature.
  EXPECT_EQ(add("g", 5), 0) << "the same id in another feature is accepted";
  EXPECT_EQ(ids_of("g"), (std::vector<uint32_t>{5}));
}

TEST_F(CatalogueTest, NewPackRecord) {
  std::string name = "feat";
  std::string alias = "al";
  std::string vendor = "0510";
  const char* servers[] = {"h1", "h2", "h3"};
  PackSpec spec;
  spec.feature = name.c_str();
  spec.alias = alias.c_str();
  spec.vendordata = vendor.c_str();
  spec.number = 4;
  spec.subnumber = 2;
  spec.id = 99;
  spec.licenses = kUnlimited;
  spec.softlimit = 6;
  spec.servers = servers;
  spec.nservers = 3;
  ASSERT_EQ(add_pack(spec), 0);
  // If the pack had kept the callers' pointers, the lookups and comparisons below would meet
  // "Xeat", "Xl" and "X510".
  name[0] = alias[0] = vendor[0] = 'X';  // the pack keeps copies

  Feature* f = find_feature("feat");
  ASSERT_NE(f, nullptr);
  Pack* p = f->packs;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->feature, f);
  EXPECT_STREQ(p->name, "feat");
  // Compares the pointers, not the texts: both read "feat", but neither record depends on the
  // storage of the other.
  EXPECT_NE(p->name, f->name) << "the feature owns a name of its own";
  EXPECT_STREQ(p->alias, "al");
  EXPECT_STREQ(p->vendordata, "0510");
  EXPECT_EQ(p->number, 4);
  EXPECT_EQ(p->subnumber, 2);
  EXPECT_EQ(p->id, 99u);
  EXPECT_EQ(p->licenses, kUnlimited);
  EXPECT_EQ(p->softlimit, 6);
  // Slots 0 to 50. Slot 0 is not handed out, which leaves 50 to use, and the unlimited licence
  // count does not change the size.
  EXPECT_EQ(p->numslots, 51);
  EXPECT_EQ(p->nservers, 3);
  ASSERT_NE(p->servers, nullptr);
  // Three servers fill entries 0 to 2, so index 3 is inside the array and is the terminator.
  EXPECT_EQ(p->servers[3].peer, nullptr) << "the list ends with an empty entry";
  EXPECT_EQ(p->status, 0);
  EXPECT_EQ(p->in_use_resv + p->inuse_free, 0);
  for (long i = 0; i < p->numslots; ++i) ASSERT_EQ(p->slots[i].ntokens, 0);

  ASSERT_EQ(add("plain", 1), 0);
  // A text that was not given stays null and does not become an empty string.
  EXPECT_EQ(first_pack("plain")->alias, nullptr);
  EXPECT_EQ(first_pack("plain")->vendordata, nullptr);
}

TEST_F(CatalogueTest, TextsAreCutToTheirWidths) {
  std::string name(40, 'n');
  std::string vendor(100, 'v');
  std::string alias(33, 'a');
  ASSERT_EQ(add(name.c_str(), 1, 1, 0, alias.c_str(), vendor.c_str()), 0);
  // Fetched by position, so the test does not depend on how a lookup treats the uncut name of 40
  // characters.
  const Pack* p = feature_by_ordinal(1)->packs;
  EXPECT_EQ(std::string(p->name), std::string(32, 'n'));
  EXPECT_EQ(std::string(p->alias), std::string(32, 'a'));
  // The widths differ: 32 characters for the name and the alias, 94 for the vendor data. Each
  // input is longer than its width, the alias by just one.
  EXPECT_EQ(std::string(p->vendordata), std::string(94, 'v'));
}

TEST_F(CatalogueTest, TotalresvSumsPositiveEntriesNamingThePackOrItsAlias) {
  struct Entry {
    const char* feature;
    int32_t qty;
  } entries[] = {{"f", 3}, {"al", 4}, {"f", -2}, {"other", 10}, {"f", 0}, {"F", 5}, {"f", 1}};
  constexpr size_t kCount = sizeof entries / sizeof entries[0];
  policy::Resv_t resv[kCount] = {};
  for (size_t i = 0; i < kCount; ++i) {
    resv[i].feature = const_cast<char*>(entries[i].feature);
    resv[i].qty = entries[i].qty;
    resv[i].chain = i + 1 < kCount ? &resv[i + 1] : nullptr;
  }
  // The chain has to be in place and indexed before the packs are added, since no later call gives
  // them their totals.
  policy::resv_file.chain = &resv[0];
  policy::index_chain(policy::resv_file);

  ASSERT_EQ(add("f", 1, 1, 0, "al"), 0);
  ASSERT_EQ(add("f", 2), 0);
  ASSERT_EQ(add("other", 1, 1, 0, "f"), 0);
  // 3 + 4 + 1 = 8: the two "f" entries above zero and the one for "al". The -2 is left out and not
  // subtracted, and "F" is another name.
  EXPECT_EQ(pack_of_feature("f", 1)->totalresv, 8);
  EXPECT_EQ(pack_of_feature("f", 2)->totalresv, 4) << "without the alias";
  // The alias "f" brings in 3 + 1, which with its own 10 makes 14. One entry can thus count
  // towards packs of several features.
  EXPECT_EQ(first_pack("other")->totalresv, 14) << "its own 10 and the 4 under its alias";
  // The entries live on this test's stack, so the global chain must let go of them before the test
  // returns.
  policy::resv_file.chain = nullptr;
}

TEST_F(CatalogueTest, Lookups) {
  // Id 20 goes in before id 10, so the positions checked below can only come from id order, not
  // from the order of adding.
  ASSERT_EQ(add("b", 20, 2, 1), 0);
  ASSERT_EQ(add("b", 10, 2, 0), 0);
  ASSERT_EQ(add("a", 1, 7, 0), 0);
  ASSERT_EQ(add("c", 5, 3, 3), 0);

  EXPECT_EQ(first_pack("b")->id, 10u);
  EXPECT_EQ(first_pack("nope"), nullptr);
  EXPECT_EQ(first_pack(nullptr), nullptr);

  EXPECT_EQ(pack_by_number("b", 2, 1)->id, 20u);
  EXPECT_EQ(pack_by_number("b", 2, 0)->id, 10u);
  EXPECT_EQ(pack_by_number("b", 2, 2), nullptr);
  EXPECT_EQ(pack_by_number("a", 2, 0), nullptr) << "numbers are per feature";
  EXPECT_EQ(pack_by_number(nullptr, 2, 0), nullptr);

  // The second argument is a position within the feature, counted from 1, and not the pack's
  // number: both packs here have number 2.
  EXPECT_EQ(pack_of_feature("b", 1)->id, 10u);
  EXPECT_EQ(pack_of_feature("b", 2)->id, 20u);
  EXPECT_EQ(pack_of_feature("b", 3), nullptr);
  EXPECT_EQ(pack_of_feature("b", 0), nullptr);

  // Over the whole catalogue: feature a, then b's two packs, then c.
  const uint32_t want[] = {1, 10, 20, 5};
  // The count runs on across features. For n = 3, feature a uses up one pack, so the second pack
  // of b is meant, id 20.
  for (long n = 1; n <= 4; ++n) {
    ASSERT_NE(pack_by_ordinal(n), nullptr) << n;
    EXPECT_EQ(pack_by_ordinal(n)->id, want[n - 1]) << n;
  }
  EXPECT_EQ(pack_by_ordinal(5), nullptr);
  EXPECT_EQ(pack_by_ordinal(0), nullptr);
  EXPECT_EQ(pack_by_ordinal(-1), nullptr);
}

TEST_F(CatalogueTest, GrowSlotsAddsFiftyZeroedSlotsAndKeepsTheOld) {
  ASSERT_EQ(add("f", 1), 0);
  Pack* p = first_pack("f");
  ASSERT_EQ(p->numslots, 51);
  // Slot 50 is the last one before the growth, so a copy that stopped one short would lose these
  // marks.
  testing::FixtureWrite::set(p->slots[50].ntokens, 3);
  p->slots[50].lid = 77;
  set_share_count(testing::FixtureWrite::key(), p, 1, 1);

  // The result is the index of the first new slot, which equals the old numslots: 51 here and 101
  // on the next call.
  EXPECT_EQ(grow_slots(p), 51);
  EXPECT_EQ(p->numslots, 101);
  EXPECT_EQ(p->slots[50].ntokens, 3);
  EXPECT_EQ(p->slots[50].lid, 77);
  EXPECT_EQ(p->slots[1].share_count, 1);
  // Each new slot must start with no tokens, sharers, reservation or user, as it can be handed out
  // at once.
  for (long i = 51; i < 101; ++i) {
    ASSERT_EQ(p->slots[i].ntokens, 0) << i;
    ASSERT_EQ(p->slots[i].share_count, 0) << i;
    ASSERT_EQ(p->slots[i].resv_cid, 0) << i;
    ASSERT_EQ(p->slots[i].user, nullptr) << i;
  }
  EXPECT_EQ(grow_slots(p), 101);
  EXPECT_EQ(p->numslots, 151);
}

TEST_F(CatalogueTest, LidSetHandsOutTheLowestFreeIdentifier) {
  // The set has no words until the first identifier is asked for.
  EXPECT_EQ(state.lid_nwords, 0);
  EXPECT_EQ(lid_alloc(), 1) << "0 is never handed out";
  EXPECT_EQ(state.lid_nwords, 32);
  // 32 words of 32 bits cover 0 to 1023. As 0 is kept back, 1023 is the last identifier that fits,
  // and 1024 makes the set grow by another 32 words.
  for (int32_t want = 2; want <= 1023; ++want) ASSERT_EQ(lid_alloc(), want);
  EXPECT_EQ(state.lid_nwords, 32);
  EXPECT_EQ(lid_alloc(), 1024);
  EXPECT_EQ(state.lid_nwords, 64);
  EXPECT_EQ(lid_alloc(), 1025);

  // Freed with the higher one first, so getting 7 back before 500 shows that the lowest is taken
  // and not the latest freed. With both gaps filled, counting goes on at 1026.
  lid_free(500);
  lid_free(7);
  EXPECT_EQ(lid_alloc(), 7);
  EXPECT_EQ(lid_alloc(), 500);
  EXPECT_EQ(lid_alloc(), 1026);

  // Identifiers outside the set, and 0, are ignored.
  lid_free(0);
  lid_free(-3);
  // 64 * 32 = 2048 is the first identifier past the 64 words held now.
  lid_free(64 * 32);
  lid_free(1 << 30);
  EXPECT_EQ(lid_alloc(), 1027);
  // Freeing 1 << 30 must not have made the set grow to reach it.
  EXPECT_EQ(state.lid_nwords, 64);
}

TEST_F(CatalogueTest, SlotUseKeepsTheCountersAndIdentifiers) {
  ASSERT_EQ(add("f", 1), 0);
  ASSERT_EQ(add("f", 2), 0);
  Pack* p = pack_of_feature("f", 1);
  Pack* q = pack_of_feature("f", 2);
  Feature* f = find_feature("f");
  policy::Resv_t entry{};
  // Starts at 5, so the checks can tell adding to the entry's count from overwriting it.
  testing::FixtureWrite::set(entry.inuse, 5);

  testing::FixtureWrite::slot_use(p, 1, 2);  // free pool
  EXPECT_EQ(p->slots[1].lid, 1);
  EXPECT_EQ(p->slots[1].ntokens, 2);
  EXPECT_EQ(p->inuse_free, 2);
  EXPECT_EQ(f->inuse_free, 2);

  // The link is set before slot_use, which goes by it to choose the counters: with an entry the
  // reserved ones and the entry's own, without one the free pool.
  p->slots[2].resv = &entry;
  testing::FixtureWrite::slot_use(p, 2, 3);
  EXPECT_EQ(p->slots[2].lid, 2);
  EXPECT_EQ(entry.inuse, 8);
  EXPECT_EQ(p->in_use_resv, 3);
  EXPECT_EQ(f->in_use_resv, 3);
  EXPECT_EQ(p->inuse_free, 2) << "a linked slot leaves the free pool alone";

  testing::FixtureWrite::slot_use(p, 2, 1);
  EXPECT_EQ(p->slots[2].lid, 2) << "more tokens keep the identifier";
  EXPECT_EQ(p->slots[2].ntokens, 4);

  testing::FixtureWrite::slot_use(q, 1, 1);
  EXPECT_EQ(q->slots[1].lid, 3);
  // 2 tokens in p and 1 in q.
  EXPECT_EQ(f->inuse_free, 3) << "the feature counts over all its packs";
  EXPECT_EQ(q->inuse_free, 1);

  // The entry's count went 5, 8, 9 and now returns to 5, so the tokens must be taken off through
  // the link before the link is cleared.
  testing::FixtureWrite::slot_use(p, 2, -4);
  EXPECT_EQ(p->slots[2].ntokens, 0);
  EXPECT_EQ(p->slots[2].lid, 0);
  EXPECT_EQ(p->slots[2].resv, nullptr) << "an emptied slot is unlinked";
  EXPECT_EQ(entry.inuse, 5);
  EXPECT_EQ(p->in_use_resv, 0);
  EXPECT_EQ(f->in_use_resv, 0);

  // LIDs 1 and 3 are still in use, which makes 2 the lowest free one.
  testing::FixtureWrite::slot_use(p, 3, 1);
  EXPECT_EQ(p->slots[3].lid, 2) << "the freed identifier comes back first";
  testing::FixtureWrite::slot_use(p, 1, -1);
  EXPECT_EQ(p->slots[1].lid, 1) << "a slot still holding tokens keeps its identifier";
  // One token left in slot 1 and one in slot 3.
  EXPECT_EQ(p->inuse_free, 2);
}

TEST_F(CatalogueTest, ClearSetAsideAndFreeSlots) {
  ASSERT_EQ(add("f", 1), 0);
  Pack* p = first_pack("f");
  // The reference stays usable because nothing below grows the pack's slots.
  Slot_t& s = p->slots[4];
  testing::FixtureWrite::set(s.ntokens, 2);
  s.lid = 9;
  set_aside_slot(testing::FixtureWrite::key(), p, 4, SetAside{4, 99, kHere, 3, kNow, 60});
  EXPECT_EQ(s.resv_cid, 4);
  EXPECT_EQ(s.resv_since, kNow);
  EXPECT_EQ(s.hold, 60);
  EXPECT_FALSE(slot_is_free(s));
  clear_set_aside(testing::FixtureWrite::key(), p, 4);
  EXPECT_EQ(s.resv_cid, 0);
  EXPECT_EQ(s.resv_pid, 0);
  EXPECT_TRUE(net::addr_is_null(s.resv_addr));
  // A cleared handle is -1 and not 0, unlike the other numeric fields.
  EXPECT_EQ(s.resv_handle, -1);
  EXPECT_EQ(s.resv_since, 0);
  EXPECT_EQ(s.hold, 0);
  EXPECT_EQ(s.ntokens, 2) << "the tokens are slot_use's business";
  EXPECT_EQ(s.lid, 9);
  // Tokens do not decide whether a slot is free: this one still holds 2. Being set aside or having
  // a sharer makes it not free.
  EXPECT_TRUE(slot_is_free(s));
  set_share_count(testing::FixtureWrite::key(), p, 4, 1);
  EXPECT_FALSE(slot_is_free(s));
  // The tokens and the LID were written straight into the slot without slot_use, so they are taken
  // out by hand as well.
  testing::FixtureWrite::set(s.ntokens, 0);
  s.lid = 0;
  set_share_count(testing::FixtureWrite::key(), p, 4, 0);
  EXPECT_EQ(index_faults(), "");
}

// Builds a criterion record; value is cut to 14 characters.
Criterion crit(unsigned char type, unsigned char op, const char* value) {
  // The record starts zeroed. strncpy adds no terminator when the text has 14 characters or more,
  // so the last byte of value is the one that ends it.
  Criterion c{};
  c.type = type;
  c.op = op;
  std::strncpy(c.value, value, 14);
  return c;
}

TEST_F(CatalogueTest, CriteriaCompareVendorDataFields) {
  // Vendor data is read as fields of two characters, and a criterion's type is 128 plus the
  // field's number. Type 131 is field 3, characters 5 and 6 of the text, so "02" here.
  ASSERT_EQ(add("full", 1, 1, 0, nullptr, "05100203"), 0);  // fields 05 10 02 03
  ASSERT_EQ(add("short", 1, 1, 0, nullptr, "0510"), 0);
  ASSERT_EQ(add("odd", 1, 1, 0, nullptr, "05102"), 0);  // field 3 is "2"
  ASSERT_EQ(add("none", 1), 0);
  const Pack& full = *first_pack("full");
  const Pack& shrt = *first_pack("short");
  const Pack& odd = *first_pack("odd");
  const Pack& none = *first_pack("none");

  // Ops 1 to 5 are <, <=, =, >= and >, with the field on the left. Op 6 wants the field inside the
  // value, op 7 the value inside the field, and op 0 accepts any contents. Higher ops fail. Only
  // fields 1 to 4 exist: another number fails even with op 0, while a field past the end of the
  // data counts as empty and can still match.
  struct Case {
    const char* what;
    std::vector<Criterion> criteria;
    const Pack* pack;
    bool match;
  } cases[] = {
      {"empty list", {crit(0, 0, "")}, &full, true},
      {"type 0 ends the list", {crit(0, 0, ""), crit(131, 3, "99")}, &full, true},
      {"field 3 = 02", {crit(131, 3, "02")}, &full, true},
      {"field 3 of short data", {crit(131, 3, "02")}, &shrt, false},
      {"field 3 cut by the end", {crit(131, 3, "2")}, &odd, true},
      {"field 3 without data", {crit(131, 3, "02")}, &none, false},
      {"field 1 = 05", {crit(129, 3, "05")}, &full, true},
      {"field 4 = 03", {crit(132, 3, "03")}, &full, true},
      {"field 4 = 0", {crit(132, 3, "0")}, &full, false},
      {"field 5", {crit(133, 0, "")}, &full, false},
      {"field 0", {crit(128, 0, "")}, &full, false},
      {"field 127", {crit(255, 0, "")}, &full, false},
      {"type without high bit", {crit(1, 0, "")}, &full, false},
      {"op 0", {crit(130, 0, "zz")}, &full, true},
      {"op 6 empty field", {crit(131, 6, "anything")}, &shrt, true},
      {"op 6 empty field, empty value", {crit(131, 6, "")}, &none, true},
      {"op 6 contained", {crit(131, 6, "x02y")}, &full, true},
      {"op 6 not contained", {crit(131, 6, "0")}, &full, false},
      {"op 7 contains", {crit(131, 7, "2")}, &full, true},
      {"op 7 empty value", {crit(131, 7, "")}, &full, true},
      {"op 7 longer value", {crit(131, 7, "021")}, &full, false},
      {"op 8", {crit(131, 8, "02")}, &full, false},
      {"op 9", {crit(131, 9, "02")}, &full, false},
      {"op 255", {crit(131, 255, "02")}, &full, false},
      {"02 < 03", {crit(131, 1, "03")}, &full, true},
      {"02 <= 03", {crit(131, 2, "03")}, &full, true},
      {"02 >= 03", {crit(131, 4, "03")}, &full, false},
      {"02 > 03", {crit(131, 5, "03")}, &full, false},
      {"02 < 02", {crit(131, 1, "02")}, &full, false},
      {"02 <= 02", {crit(131, 2, "02")}, &full, true},
      {"02 >= 02", {crit(131, 4, "02")}, &full, true},
      {"prefix is smaller: 02 > 0", {crit(131, 5, "0")}, &full, true},
      {"prefix is smaller: 02 < 020", {crit(131, 1, "020")}, &full, true},
      {"empty field is smallest", {crit(131, 1, "0")}, &shrt, true},
      {"unsigned bytes: 02 < \\x80", {crit(131, 1, "\x80")}, &full, true},
      {"unsigned bytes: 02 > \\x80", {crit(131, 5, "\x80")}, &full, false},
      {"every record must hold", {crit(129, 3, "05"), crit(130, 3, "11")}, &full, false},
      {"all hold", {crit(129, 3, "05"), crit(130, 3, "10"), crit(0, 0, "")}, &full, true},
  };
  for (const Case& c : cases) {
    std::vector<Criterion> list = c.criteria;
    // criteria_match gets a bare pointer with no length, so the list must either be full or hold a
    // record of type 0 to stop at.
    list.resize(kMaxCriteria);  // type 0 after the records given
    EXPECT_EQ(criteria_match(list.data(), *c.pack), c.match) << c.what;
  }
  EXPECT_TRUE(criteria_match(nullptr, full)) << "no criteria";
}

TEST_F(CatalogueTest, CriteriaReadAtMostSixRecordsOfAtMostFourteenCharacters) {
  ASSERT_EQ(add("f", 1, 1, 0, nullptr, "xxxxxxxx"), 0);
  const Pack& p = *first_pack("f");
  // Every record asks for field 1 = "xx", which holds. The extra one asks for "no", so reading it
  // would turn the result false.
  std::vector<Criterion> list(kMaxCriteria + 1, crit(129, 3, "xx"));
  list[kMaxCriteria] = crit(129, 3, "no");
  EXPECT_TRUE(criteria_match(list.data(), p)) << "a seventh record is not read";
  // The same failing record one place earlier, in the last position that counts, must be read.
  list[kMaxCriteria - 1] = crit(129, 3, "no");
  EXPECT_FALSE(criteria_match(list.data(), p));

  // A value straight from a packet may fill its 15 bytes without a
  // terminator; the record is the last bytes of its block, so reading a
  // sixteenth byte would be caught by the address sanitizer.
  auto one = std::make_unique<Criterion[]>(1);
  one[0].type = 129;
  one[0].op = 5;
  std::memset(one[0].value, 'x', sizeof one[0].value);
  // Only 14 of the 15 bytes count. The field "xx" is a prefix of them, and a prefix is the smaller
  // one.
  EXPECT_FALSE(criteria_match(one.get(), p)) << "xx is not above 14 x's";
  one[0].op = 7;
  EXPECT_FALSE(criteria_match(one.get(), p)) << "xx does not contain 14 x's";
}

TEST_F(CatalogueTest, RemovePackBuriesItsHoldersOnly) {
  long holder = 0;
  // Two active clients are needed: one with a grant on the doomed pack, and one without, who must
  // come through untouched.
  ASSERT_EQ(clients::DO_INIT(kNow, 10, kHere, 1, 0, "u1", "h1", "d1", &holder), 'K');
  long other = 0;
  ASSERT_EQ(clients::DO_INIT(kNow, 11, kHere, 1, 0, "u2", "h2", "d2", &other), 'K');

  ASSERT_EQ(add("f", 1), 0);
  ASSERT_EQ(add("f", 2), 0);
  Pack* keep = pack_of_feature("f", 1);
  Pack* gone = pack_of_feature("f", 2);
  // Records one holding in all three places: the client's grant list, the token counters and the
  // slot's share count. They must agree, or the release would not bring the counters back to where
  // they were. slot_use also takes the next LID, hence the numbers noted at the calls.
  auto grant = [](long cid, Pack* pack, long slot) {
    auto* g = static_cast<Grant_t*>(std::calloc(1, sizeof(Grant_t)));
    g->pack = pack;
    g->slot = slot;
    g->since = kNow;
    clients::append_grant(testing::FixtureWrite::key(), cid, g);
    testing::FixtureWrite::slot_use(pack, slot, 1);
    set_share_count(testing::FixtureWrite::key(), pack, slot, 1);
  };
  grant(other, keep, 1);   // LID 1
  grant(holder, keep, 2);  // LID 2
  grant(holder, gone, 1);  // LID 3
  // A slot of the removed pack set aside for a queued client.
  testing::FixtureWrite::slot_use(gone, 2, 2);  // LID 4
  set_aside_slot(testing::FixtureWrite::key(), gone, 2, SetAside{40, 0, net::Addr_t{}, -1, 0, 0});
  set_slot_user(testing::FixtureWrite::key(), gone, 2,
                static_cast<User_t*>(std::calloc(1, sizeof(User_t))));

  alloc::remove_pack(gone, kNow + 10);

  std::string log = logged();
  EXPECT_NE(log.find("Releasing client " + std::to_string(holder) + " using removed pack."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Releasing client " + std::to_string(other)), std::string::npos);
  // The holder goes as a whole, and so does its grant on the pack that stays.
  EXPECT_EQ(clients::client_table.rec[holder].state, clients::kFree);
  EXPECT_EQ(clients::client_table.rec[other].state, clients::kActive);
  ASSERT_NE(clients::client_table.rec[other].grants, nullptr);
  EXPECT_EQ(ids_of("f"), (std::vector<uint32_t>{1}));
  Feature* f = find_feature("f");
  // Before the removal the feature counted 5: two in the pack that stays, three in the one
  // removed.
  EXPECT_EQ(f->inuse_free, 1) << "only the other client's token is still in use";
  EXPECT_EQ(keep->inuse_free, 1);
  // LID 1 is still with the other client, so 2, 3 and 4 are the lowest free ones in turn.
  EXPECT_EQ(lid_alloc(), 2) << "the identifiers of both packs' freed slots are back";
  EXPECT_EQ(lid_alloc(), 3);
  EXPECT_EQ(lid_alloc(), 4);

  clients::bury_client(other, kNow + 20);
  EXPECT_EQ(f->inuse_free, 0);
}

TEST_F(CatalogueTest, ResetFreesEverything) {
  ASSERT_EQ(add("f", 1), 0);
  ASSERT_EQ(add("g", 1, 1, 0, "alias", "vend"), 0);
  Pack* p = first_pack("g");
  // A new pack ends at slot 50. It has to grow before slot 70 exists and can own a user record.
  ASSERT_GE(grow_slots(p), 0);
  set_slot_user(testing::FixtureWrite::key(), p, 70,
                static_cast<User_t*>(std::calloc(1, sizeof(User_t))));
  Feature* f = find_feature("f");
  // Pushes two waiters at the head of the queue, so the reset must walk the list and not free just
  // the first.
  for (int i = 0; i < 2; ++i) {
    auto* w = static_cast<alloc::Waiter_t*>(std::calloc(1, sizeof(alloc::Waiter_t)));
    w->next = f->waitq;
    f->waitq = w;
  }
  ASSERT_EQ(lid_alloc(), 1);

  // The leak checker of the sanitizer build sees anything left over.
  reset_catalogue();
  EXPECT_EQ(state.features, nullptr);
  EXPECT_EQ(state.lid_words, nullptr);
  EXPECT_EQ(state.lid_nwords, 0);
  // LID 1 was handed out before the reset and never freed. Getting it again shows that the set was
  // thrown away.
  EXPECT_EQ(lid_alloc(), 1);
  EXPECT_EQ(find_feature("f"), nullptr);
}

}  // namespace
}  // namespace tlmd::catalogue
