#include "util/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tlmd::util {
namespace {

// The lowest member >= from of a reference set, as bits_next must find it.
long reference_next(const std::set<long>& ref, long from) {
  auto it = ref.lower_bound(from < 0 ? 0 : from);
  return it == ref.end() ? -1 : *it;
}

// Random adds, removes and growths checked against a std::set after every
// step; sizes cross word and summary-word borders.
TEST(BitSet, AgreesWithAnOrderedSetOnRandomSequences) {
  for (unsigned seed : {1u, 2u, 3u, 42u, 4096u, 65537u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    BitSet set;
    std::set<long> ref;
    long capacity = 1 + static_cast<long>(rng() % 200);
    bits_reserve(set, capacity);
    for (int step = 0; step < 5000; ++step) {
      long i = static_cast<long>(rng() % static_cast<unsigned>(capacity + 10)) - 5;
      switch (rng() % 8) {
        case 0:
          capacity += static_cast<long>(rng() % 5000);
          bits_reserve(set, capacity);
          break;
        case 1:
        case 2:
        case 3:
          bits_add(set, i);
          if (i >= 0 && i < capacity) ref.insert(i);
          break;
        default:
          bits_remove(set, i);
          ref.erase(i);
          break;
      }
      ASSERT_EQ(bits_has(set, i), ref.count(i) == 1);
      ASSERT_EQ(bits_next(set, i), reference_next(ref, i));
      ASSERT_EQ(bits_next(set, 0), reference_next(ref, 0));
    }
    ASSERT_EQ(bits_count(set), static_cast<long>(ref.size()));
  }
}

TEST(BitSet, EmptyAndOutOfRange) {
  BitSet set;
  EXPECT_EQ(bits_next(set, 0), -1);
  bits_add(set, 3);  // no room yet: ignored
  EXPECT_FALSE(bits_has(set, 3));
  bits_reserve(set, 64 * 64 * 3);
  bits_add(set, 64 * 64 * 3 - 1);
  EXPECT_EQ(bits_next(set, -7), 64 * 64 * 3 - 1);
  EXPECT_EQ(bits_next(set, 64 * 64 * 3), -1);
  bits_clear(set);
  EXPECT_EQ(bits_next(set, 0), -1);
}

}  // namespace
}  // namespace tlmd::util
