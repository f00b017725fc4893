#include "diag/dump.h"

namespace tlmd::diag {

void dump_state() {}
void dump_resv(const char*) {}

}  // namespace tlmd::diag
