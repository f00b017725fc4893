#include "alloc/info.h"

namespace tlmd::alloc {

void ulist(const char*, unsigned char, long) {}
void featureinfo(const char*, const Requester&, unsigned char, long) {}
void packinfo(const char*, const Requester&, unsigned char, long, int32_t, int32_t) {}
void feature_summary(catalogue::Feature*) {}

}  // namespace tlmd::alloc
