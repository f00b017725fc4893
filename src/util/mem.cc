/*
 * Wraps the C allocator: each allocating call first consults the shared fault record, then counts
 * a new block as live until mem_free takes it back.
 */
#include "util/mem.h"

#include <cstdlib>
#include <cstring>

namespace tlmd::util {

MemFaults mem_faults;

void mem_fail_at(long n) {
  mem_faults.fail_at = n;
  mem_faults.seen = 0;
  mem_faults.failed = 0;
}

bool mem_should_fail() {
  // The server never arms a fault: it pays one comparison.
  if (mem_faults.fail_at == 0) return false;
  // After mem_fail_at(3) the first two calls pass, the third fails, and later ones pass because
  // seen is beyond 3.
  if (++mem_faults.seen != mem_faults.fail_at) return false;
  ++mem_faults.failed;
  return true;
}

void* mem_malloc(size_t size) {
  if (mem_should_fail()) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) ++mem_faults.live;
  return block;
}

void* mem_calloc(size_t count, size_t size) {
  if (mem_should_fail()) return nullptr;
  void* block = std::calloc(count, size);
  if (block != nullptr) ++mem_faults.live;
  return block;
}

void* mem_realloc(void* block, size_t size) {
  if (mem_should_fail()) return nullptr;
  void* moved = std::realloc(block, size);
  // Only a null block makes this a new allocation; a resized one is already counted.
  if (moved != nullptr && block == nullptr) ++mem_faults.live;
  return moved;
}

void mem_free(void* block) {
  if (block == nullptr) return;
  --mem_faults.live;
  std::free(block);
}

}  // namespace tlmd::util
