// A growable set of non-negative integers that finds its lowest member at
// or after a point without walking every member below it.
//
// The indexes that stand in for walks over the client table, a pack's slots
// and the token identifiers are built from it: a walk "for the first i >= n
// with property P" becomes bits_next(set, n) when the set holds exactly the
// i with P. Words of 64 members are summarised one bit per word, so a search
// looks at one summary bit per 64 members and at most two member words.
#pragma once

#include <cstdint>
#include <vector>

namespace tlmd::util {

struct BitSet {
  std::vector<uint64_t> words;    // member i is bit i % 64 of word i / 64
  std::vector<uint64_t> summary;  // bit w set when words[w] != 0
  long capacity = 0;              // members are 0 .. capacity - 1
};

// Makes room for members 0 .. capacity - 1; never shrinks. New members are
// absent. Throws std::bad_alloc when memory is short, like any vector.
void bits_reserve(BitSet& set, long capacity);
// Adds or removes i; an i outside 0 .. capacity - 1 is ignored.
void bits_add(BitSet& set, long i);
void bits_remove(BitSet& set, long i);
// True when i is a member.
bool bits_has(const BitSet& set, long i);
// The lowest member >= from, or -1 when there is none.
long bits_next(const BitSet& set, long from);
// The number of members (a walk: for checks and tests).
long bits_count(const BitSet& set);
// Empties the set and gives back its memory.
void bits_clear(BitSet& set);

}  // namespace tlmd::util
