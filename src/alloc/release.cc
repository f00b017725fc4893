#include "alloc/release.h"

namespace tlmd::alloc {

void release_all(long, time_t) {}

}  // namespace tlmd::alloc
