#include "util/bitset.h"

#include <cstddef>

namespace tlmd::util {

namespace {

constexpr long kWordBits = 64;

long words_for(long members) { return (members + kWordBits - 1) / kWordBits; }

// The lowest set bit of words at or after bit from, or -1: a scan of whole
// words once the first, partial one is done.
long first_set(const std::vector<uint64_t>& words, long from) {
  long w = from / kWordBits;
  long n = static_cast<long>(words.size());
  if (from < 0 || w >= n) return -1;
  uint64_t word = words[static_cast<std::size_t>(w)] & (~uint64_t{0} << (from % kWordBits));
  for (;;) {
    if (word != 0) return w * kWordBits + __builtin_ctzll(word);
    if (++w >= n) return -1;
    word = words[static_cast<std::size_t>(w)];
  }
}

}  // namespace

void bits_reserve(BitSet& set, long capacity) {
  if (capacity <= set.capacity) return;
  set.words.resize(static_cast<std::size_t>(words_for(capacity)), 0);
  set.summary.resize(static_cast<std::size_t>(words_for(static_cast<long>(set.words.size()))), 0);
  set.capacity = capacity;
}

void bits_add(BitSet& set, long i) {
  if (i < 0 || i >= set.capacity) return;
  long w = i / kWordBits;
  set.words[static_cast<std::size_t>(w)] |= uint64_t{1} << (i % kWordBits);
  set.summary[static_cast<std::size_t>(w / kWordBits)] |= uint64_t{1} << (w % kWordBits);
}

void bits_remove(BitSet& set, long i) {
  if (i < 0 || i >= set.capacity) return;
  long w = i / kWordBits;
  uint64_t& word = set.words[static_cast<std::size_t>(w)];
  word &= ~(uint64_t{1} << (i % kWordBits));
  if (word == 0)
    set.summary[static_cast<std::size_t>(w / kWordBits)] &= ~(uint64_t{1} << (w % kWordBits));
}

bool bits_has(const BitSet& set, long i) {
  if (i < 0 || i >= set.capacity) return false;
  return (set.words[static_cast<std::size_t>(i / kWordBits)] >> (i % kWordBits) & 1) != 0;
}

long bits_next(const BitSet& set, long from) {
  if (from < 0) from = 0;
  if (from >= set.capacity) return -1;
  // The word holding from may have members at or after it.
  long w = from / kWordBits;
  uint64_t word = set.words[static_cast<std::size_t>(w)] & (~uint64_t{0} << (from % kWordBits));
  if (word != 0) return w * kWordBits + __builtin_ctzll(word);
  // Else the first non-empty word after it, found through the summary.
  long next_word = first_set(set.summary, w + 1);
  if (next_word < 0) return -1;
  return next_word * kWordBits + __builtin_ctzll(set.words[static_cast<std::size_t>(next_word)]);
}

long bits_count(const BitSet& set) {
  long n = 0;
  for (uint64_t word : set.words) n += __builtin_popcountll(word);
  return n;
}

void bits_clear(BitSet& set) { set = BitSet{}; }

}  // namespace tlmd::util
