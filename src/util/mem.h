// The one door of the server's raw allocations, and the fault record that
// lets a test fail them.
//
// Every block the server takes with malloc, calloc or realloc (and so
// wrm_mkstr's copies) comes from here and goes back through mem_free, so that a test can make the
// 1st, 2nd, 3rd ... allocation of an operation fail in turn and count the blocks still live
// afterwards. The fault-injection test also replaces operator new with one that asks
// mem_should_fail, so that the standard containers fail at the same points. With no fault armed
// (the server itself) each call is the C library's, plus a counter.
#pragma once

#include <cstddef>

namespace tlmd::util {

struct MemFaults {
  long fail_at = 0;  // the allocation to fail, counted from 1 since armed; 0 = none
  long seen = 0;     // allocations asked for since armed (counted only while armed)
  long failed = 0;   // allocations made to fail since armed
  long live = 0;     // blocks taken here and not yet given back
};
extern MemFaults mem_faults;

// Arms the nth allocation from now to fail (0: none fails) and zeroes seen
// and failed; live is left alone.
void mem_fail_at(long n);
// Counts one allocation while a fault is armed; true when it is the one to
// fail. Only the nth fails: the ones after it succeed again.
bool mem_should_fail();

// malloc, calloc and realloc through the seam: nullptr when memory
// is short or the fault record says so. mem_realloc leaves block untouched
// (and still the caller's) when it fails.
void* mem_malloc(size_t size);
void* mem_calloc(size_t count, size_t size);
void* mem_realloc(void* block, size_t size);
// Gives back a block of the seam; nullptr is ignored.
void mem_free(void* block);

}  // namespace tlmd::util
