// The global operator new and delete of the allocation-failure test, and of
// no other binary: every form asks util::mem_should_fail first, so that the
// standard containers of the server fail at the same points as its own
// blocks. The throwing forms throw std::bad_alloc and the nothrow forms
// return nullptr, as the library's do when memory is short. Blocks come from
// malloc (aligned_alloc for the aligned forms) and go back to free, so the
// address sanitizer still checks each of them; it only stops seeing them as
// new and delete.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "util/mem.h"

namespace {

void* take(std::size_t size) {
  if (tlmd::util::mem_should_fail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* take_aligned(std::size_t size, std::align_val_t align) {
  if (tlmd::util::mem_should_fail()) return nullptr;
  std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a whole number of alignments, and never 0 bytes.
  std::size_t rounded = size == 0 ? a : (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded);
}

void* take_or_throw(std::size_t size) {
  void* p = take(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* take_aligned_or_throw(std::size_t size, std::align_val_t align) {
  void* p = take_aligned(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return take_or_throw(size); }
void* operator new[](std::size_t size) { return take_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return take_aligned_or_throw(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return take_aligned_or_throw(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_aligned(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
