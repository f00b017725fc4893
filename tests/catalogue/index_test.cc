// The catalogue's indexes against plain models, on random operation
// sequences: the features list stays in unsigned byte order and the packs of
// a feature in ascending id order whatever order they come in, duplicates
// are refused, the lowest free LID is handed out, and each pack's slot sets
// follow its slots. index_faults must stay empty throughout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/state.h"

namespace tlmd::catalogue {
namespace {

using testing::kHere;
using testing::kNow;

constexpr unsigned kSeeds[] = {1, 2, 3, 17, 2024, 99991};

class IndexTest : public testing::StateTest {};

// A short random name over bytes that order differently signed and
// unsigned, so that a signed comparison would show.
std::string random_name(std::mt19937& rng) {
  static const char kBytes[] = {'a', 'b', 'B', '\x7f', '\x80', '\xe9', '0'};
  std::string name;
  int len = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < len; ++i) name += kBytes[rng() % sizeof kBytes];
  return name;
}

int add(const std::string& feature, uint32_t id) {
  PackSpec spec;
  spec.feature = feature.c_str();
  spec.id = id;
  spec.number = static_cast<int32_t>(id);
  spec.licenses = 5;
  return add_pack(spec);
}

// The catalogue as lists: each feature's name with its pack ids, in list
// order.
std::map<std::string, std::vector<uint32_t>> listed(std::vector<std::string>* order) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const Feature* f = state.features; f != nullptr; f = f->next) {
    order->push_back(f->name);
    for (const Pack* p = f->packs; p != nullptr; p = p->next) out[f->name].push_back(p->id);
  }
  return out;
}

TEST_F(IndexTest, PacksInAnyOrderKeepTheListsOrderedAndRefuseDuplicateIds) {
  for (unsigned seed : kSeeds) {
    SCOPED_TRACE(seed);
    reset_catalogue();
    std::mt19937 rng(seed);
    // std::string orders its bytes unsigned, as the catalogue must.
    std::map<std::string, std::set<uint32_t>> model;
    for (int step = 0; step < 400; ++step) {
      std::string name = random_name(rng);
      if (!model[name].empty() && rng() % 6 == 0) {
        // Now and then a pack goes, to be added again later maybe.
        uint32_t id = *model[name].begin();
        Pack* p = first_pack(name.c_str());
        ASSERT_EQ(p->id, id);
        unlink_pack(p);
        model[name].erase(id);
        continue;
      }
      uint32_t id = rng() % 12 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng() % 20);
      bool fresh = model[name].insert(id).second;
      ASSERT_EQ(add(name, id), fresh ? 0 : -52) << name << " id " << id;
    }
    ASSERT_EQ(index_faults(), "");
    std::vector<std::string> order;
    std::map<std::string, std::vector<uint32_t>> got = listed(&order);
    std::vector<std::string> want_order;
    for (const auto& [name, ids] : model) {
      want_order.push_back(name);
      EXPECT_EQ(got[name], std::vector<uint32_t>(ids.begin(), ids.end())) << name;
      const Feature* f = find_feature(name.c_str());
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->name, name);
    }
    EXPECT_EQ(order, want_order);
    EXPECT_EQ(find_feature("zz-none"), nullptr);
  }
}

TEST_F(IndexTest, LidAllocGivesTheLowestFreeIdentifier) {
  for (unsigned seed : kSeeds) {
    SCOPED_TRACE(seed);
    reset_catalogue();
    std::mt19937 rng(seed);
    std::set<int32_t> used;
    for (int step = 0; step < 5000; ++step) {
      if (!used.empty() && rng() % 3 == 0) {
        // Frees a random one, at times a whole run so that full words open.
        auto it = used.lower_bound(static_cast<int32_t>(rng() % (*used.rbegin() + 1)));
        if (it == used.end()) it = used.begin();
        int32_t lid = *it;
        int run = rng() % 20 == 0 ? 40 : 1;
        for (int k = 0; k < run && used.count(lid + k) != 0; ++k) {
          lid_free(lid + k);
          used.erase(lid + k);
        }
        continue;
      }
      int32_t want = 1;
      while (used.count(want) != 0) ++want;
      ASSERT_EQ(lid_alloc(), want) << "step " << step;
      used.insert(want);
    }
    EXPECT_EQ(index_faults(), "");
  }
}

// A walk for the first slot with a property, as the indexes replace it.
template <typename Has>
long first_by_walk(const Pack& p, Has has) {
  for (long i = 1; i < p.numslots; ++i)
    if (has(p.slots[i])) return i;
  return -1;
}

TEST_F(IndexTest, SlotSetsFollowEveryChangeOfTheSlots) {
  for (unsigned seed : kSeeds) {
    SCOPED_TRACE(seed);
    reset_catalogue();
    std::mt19937 rng(seed);
    ASSERT_EQ(add("f", 1), 0);
    Pack* p = first_pack("f");
    for (int step = 0; step < 600; ++step) {
      long slot = 1 + static_cast<long>(rng() % static_cast<unsigned>(p->numslots - 1));
      Slot_t& s = p->slots[slot];
      switch (rng() % 6) {
        case 0:
          set_share_count(testing::FixtureWrite::key(), p, slot, s.share_count + 1);
          break;
        case 1:
          set_share_count(testing::FixtureWrite::key(), p, slot,
                          s.share_count > 0 ? s.share_count - 1 : 0);
          break;
        case 2:
          set_aside_slot(testing::FixtureWrite::key(), p, slot,
                         SetAside{static_cast<int32_t>(1 + rng() % 9), 7, kHere, 1,
                                  rng() % 2 == 0 ? kNow : 0, 30});
          break;
        case 3:
          clear_set_aside(testing::FixtureWrite::key(), p, slot);
          break;
        case 4:
          set_slot_user(
              testing::FixtureWrite::key(), p, slot,
              rng() % 2 == 0 ? static_cast<User_t*>(std::calloc(1, sizeof(User_t))) : nullptr);
          break;
        default:
          if (p->numslots < 300) {
            ASSERT_GE(grow_slots(p), 0);
          }
          break;
      }
      ASSERT_EQ(index_faults(), "") << "step " << step;
      EXPECT_EQ(util::bits_next(p->free_slots, 1), first_by_walk(*p, slot_is_free));
    }
  }
}

// The check itself: every kind of index fault it looks for is reported,
// and the state is clean again once the fault is undone. The fuzzers and
// the debug build lean on it, so a check that says nothing would hide them.
TEST_F(IndexTest, EveryIndexFaultIsReported) {
  ASSERT_EQ(add("a", 1), 0);
  ASSERT_EQ(add("b", 1), 0);
  ASSERT_EQ(add("b", 2), 0);
  Feature* a = state.features;
  Feature* b = a->next;
  Pack* b1 = b->packs;
  Pack* b2 = b1->next;
  long lid = lid_alloc();
  ASSERT_GT(lid, 0);
  ASSERT_EQ(index_faults(), "");

  struct Case {
    const char* fault;
    std::function<void()> make, undo;
  };
  Feature* b_indexed = nullptr;
  Pack* b2_indexed = nullptr;
  const Case cases[] = {
      {"feature b not in the name index",
       [&] {
         b_indexed = state.features_by_name.at(b->name);
         state.features_by_name.erase(b->name);
       },
       [&] { state.features_by_name[b->name] = b_indexed; }},
      {"feature a out of order after b", [&] { std::swap(a->name, b->name); },
       [&] { std::swap(a->name, b->name); }},
      {"b pack id 2 not in the id index",
       [&] {
         b2_indexed = state.packs_by_id.at({b, 2});
         state.packs_by_id.erase({b, 2});
       },
       [&] {
         state.packs_by_id[{b, 2}] = b2_indexed;
       }},
      {"out of order after id", [&] { std::swap(b1->id, b2->id); },
       [&] { std::swap(b1->id, b2->id); }},
      {"b pack id 2 names another feature", [&] { b2->feature = a; }, [&] { b2->feature = b; }},
      {"LID word 0 not full but not in the open set",
       [&] { util::bits_remove(state.open_lid_words, 0); },
       [&] { util::bits_add(state.open_lid_words, 0); }},
      {"LID open set goes past word",
       [&] {
         util::bits_reserve(state.open_lid_words, state.lid_nwords + 1);
         util::bits_add(state.open_lid_words, state.lid_nwords);
       },
       [&] { util::bits_remove(state.open_lid_words, state.lid_nwords); }},
      {"slot 0 in the free set", [&] { util::bits_add(b1->free_slots, 0); },
       [&] { util::bits_remove(b1->free_slots, 0); }},
      {"slot 3 not in the free set", [&] { util::bits_remove(b1->free_slots, 3); },
       [&] { util::bits_add(b1->free_slots, 3); }},
      {"free set goes past slot",
       [&] {
         util::bits_reserve(b1->free_slots, b1->numslots + 1);
         util::bits_add(b1->free_slots, b1->numslots);
       },
       [&] { util::bits_remove(b1->free_slots, b1->numslots); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    c.make();
    EXPECT_NE(index_faults().find(c.fault), std::string::npos) << index_faults();
    c.undo();
    EXPECT_EQ(index_faults(), "");
  }
  lid_free(lid);
}

}  // namespace
}  // namespace tlmd::catalogue
