// Who a request, a client record, a queued request or a shared slot stands
// for: the user, host and display names, each bounded by the width its
// packet field has.
#pragma once

#include <cstddef>

namespace tlmd::util {

inline constexpr int kUserWidth = 10;
inline constexpr int kHostWidth = 64;
inline constexpr int kDisplayWidth = 64;

struct Identity {
  char user[kUserWidth + 1];
  char host[kHostWidth + 1];
  char display[kDisplayWidth + 1];
};

// Copies the three names into id, each cut to its width (nullptr counts as
// "").
void set_identity(Identity& id, const char* user, const char* host, const char* display);

}  // namespace tlmd::util
