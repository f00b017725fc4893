// Giving tokens back: a client's whole grants list at once.
#pragma once

#include <ctime>

namespace tlmd::alloc {

// Gives back every token that client cid holds and empties its grants list.
// Until the catalogue hands out tokens no client holds any.
void release_all(long cid, time_t now);

}  // namespace tlmd::alloc
