#include "dispatch/authgate.h"

#include <cstring>

namespace tlmd::dispatch {

AuthGate auth_gate;

namespace {

// The stamp in whole seconds, rounded down also before 1970.
long long stamp_seconds(int64_t stamp_ms) {
  long long s = stamp_ms / 1000;
  return stamp_ms % 1000 < 0 ? s - 1 : s;
}

// An entry is live while a datagram with its stamp could still pass.
bool live(const SeenNonce& e, long long now, long window) {
  return e.used && e.stamp >= now - window;
}

}  // namespace

AuthVerdict auth_admit(AuthGate& gate, const net::AuthCheck& auth, time_t now, long window) {
  if (auth.state == net::AuthState::kNone) return AuthVerdict::kMissing;
  if (auth.state != net::AuthState::kValid) return AuthVerdict::kInvalid;
  long long t = now;
  long long stamp = stamp_seconds(auth.stamp_ms);
  if (stamp < t - window || stamp > t + window) return AuthVerdict::kStale;
  SeenNonce* room = nullptr;
  for (SeenNonce& e : gate.seen) {
    if (!live(e, t, window)) {
      if (room == nullptr) room = &e;
      continue;
    }
    // A nonce is no secret: a plain comparison will do.
    if (std::memcmp(e.nonce, auth.nonce, sizeof e.nonce) == 0) return AuthVerdict::kReplayed;
  }
  if (room == nullptr) return AuthVerdict::kFull;
  std::memcpy(room->nonce, auth.nonce, sizeof room->nonce);
  room->stamp = stamp;
  room->used = true;
  return AuthVerdict::kPass;
}

const char* auth_verdict_text(AuthVerdict v) {
  switch (v) {
    case AuthVerdict::kPass:
      return "valid MAC";
    case AuthVerdict::kMissing:
      return "no MAC";
    case AuthVerdict::kInvalid:
      return "invalid MAC";
    case AuthVerdict::kStale:
      return "stale MAC";
    case AuthVerdict::kReplayed:
      return "replayed MAC";
    case AuthVerdict::kFull:
      return "too many administrative requests in the time window";
  }
  return "refused";
}

}  // namespace tlmd::dispatch
