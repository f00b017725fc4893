// The gate of authenticated administration: judges the MAC trailer of an
// administrative request (made with the administration key) and keeps the
// nonces of the trailers it let through.
//
// A trailer passes when its MAC is valid, its time stamp lies within the
// window of this server's clock, and its nonce is not among those accepted
// within the window. Only holders of the key can make a valid trailer, so
// the record holds genuine requests only: when every entry of it is still
// live, a new request is refused rather than an entry forgotten, since a
// forgotten nonce could be replayed. An entry stops being live once its
// stamp has left the window, when its datagram would be refused as stale
// anyway. The dispatcher's administrative check (admin.h) is the only
// caller; refusing, answering and logging are its job, not this module's.
#pragma once

#include <cstddef>
#include <ctime>

#include "net/auth.h"
#include "net/protocol.h"

namespace tlmd::dispatch {

// Trailers remembered at most: more administrative requests than this
// within one window are refused until the oldest leave it.
inline constexpr size_t kAuthNonceSlots = 1024;

// One accepted trailer: its nonce and its stamp in seconds.
struct SeenNonce {
  unsigned char nonce[net::kLenAuthNonce] = {};
  long long stamp = 0;
  bool used = false;
};

// The nonces of the trailers accepted lately. Tests build it fresh.
struct AuthGate {
  SeenNonce seen[kAuthNonceSlots];
};
extern AuthGate auth_gate;

enum class AuthVerdict {
  kPass,
  kMissing,   // no trailer
  kInvalid,   // a trailer whose MAC is not the key's
  kStale,     // a stamp outside the window, before now or after it
  kReplayed,  // a nonce accepted within the window
  kFull,      // every entry of the record is live
};

// Judges auth (as net::auth_check gave it) at now against a window of
// window seconds either side; on kPass the nonce is recorded in gate.
AuthVerdict auth_admit(AuthGate& gate, const net::AuthCheck& auth, time_t now, long window);
// A few words for a refusal's log line: "no MAC", "invalid MAC", ...
const char* auth_verdict_text(AuthVerdict v);

}  // namespace tlmd::dispatch
