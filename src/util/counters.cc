/*
 * Holds the one counter record; resetting assigns a value-initialised one, zeroing both arrays.
 */
#include "util/counters.h"

namespace tlmd {

Counters counters;

void counters_reset() { counters = Counters{}; }

}  // namespace tlmd
