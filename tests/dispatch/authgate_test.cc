// The replay memory of administrative MACs: what passes, what is refused,
// when a nonce is forgotten, and a record full of live entries.
#include "dispatch/authgate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tlmd::dispatch {
namespace {

constexpr time_t kNow = 1700000000;
constexpr long kWindow = 30;

// A valid trailer stamped at secs (seconds since 1970) with nonce n.
net::AuthCheck valid(long long secs, unsigned n) {
  net::AuthCheck a;
  a.state = net::AuthState::kValid;
  a.stamp_ms = secs * 1000 + 999;
  std::memcpy(a.nonce, &n, sizeof n);
  return a;
}

TEST(AuthGate, JudgesEachTrailer) {
  struct Case {
    const char* what;
    net::AuthCheck auth;
    AuthVerdict verdict;
  };
  net::AuthCheck none, bad;
  bad.state = net::AuthState::kBad;
  const Case cases[] = {
      {"no trailer", none, AuthVerdict::kMissing},
      {"bad MAC", bad, AuthVerdict::kInvalid},
      {"now", valid(kNow, 1), AuthVerdict::kPass},
      {"the window's oldest second", valid(kNow - kWindow, 2), AuthVerdict::kPass},
      {"the window's latest second", valid(kNow + kWindow, 3), AuthVerdict::kPass},
      {"one second too old", valid(kNow - kWindow - 1, 4), AuthVerdict::kStale},
      {"one second too far ahead", valid(kNow + kWindow + 1, 5), AuthVerdict::kStale},
      {"before 1970", valid(-5, 6), AuthVerdict::kStale},
      {"far ahead", valid(1LL << 40, 7), AuthVerdict::kStale},
      {"the first nonce again", valid(kNow, 1), AuthVerdict::kReplayed},
      {"the first nonce, another stamp", valid(kNow + 1, 1), AuthVerdict::kReplayed},
  };
  auto gate = std::make_unique<AuthGate>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(auth_admit(*gate, c.auth, kNow, kWindow), c.verdict);
  }
  // A refusal records nothing: the stale trailer's nonce is still new.
  EXPECT_EQ(auth_admit(*gate, valid(kNow, 4), kNow, kWindow), AuthVerdict::kPass);
}

TEST(AuthGate, ForgetsANonceOnlyOnceItsStampHasLeftTheWindow) {
  auto gate = std::make_unique<AuthGate>();
  ASSERT_EQ(auth_admit(*gate, valid(kNow, 9), kNow, kWindow), AuthVerdict::kPass);
  // Within the window the same bytes are a replay, however late.
  EXPECT_EQ(auth_admit(*gate, valid(kNow, 9), kNow + kWindow, kWindow), AuthVerdict::kReplayed);
  // After it, the datagram is stale before it could be a replay.
  EXPECT_EQ(auth_admit(*gate, valid(kNow, 9), kNow + kWindow + 1, kWindow), AuthVerdict::kStale);
  // A stamp ahead of the clock keeps its nonce for as long as it could pass.
  ASSERT_EQ(auth_admit(*gate, valid(kNow + kWindow, 10), kNow, kWindow), AuthVerdict::kPass);
  EXPECT_EQ(auth_admit(*gate, valid(kNow + kWindow, 10), kNow + 2 * kWindow, kWindow),
            AuthVerdict::kReplayed);
}

TEST(AuthGate, AFullRecordRefusesUntilItsOldestEntriesExpire) {
  auto gate = std::make_unique<AuthGate>();
  // Every slot taken, the first half a second older than the rest.
  for (unsigned n = 0; n < kAuthNonceSlots; ++n) {
    time_t stamp = n < kAuthNonceSlots / 2 ? kNow : kNow + 1;
    ASSERT_EQ(auth_admit(*gate, valid(stamp, n), kNow + 1, kWindow), AuthVerdict::kPass) << n;
  }
  const unsigned fresh = kAuthNonceSlots + 1;
  EXPECT_EQ(auth_admit(*gate, valid(kNow + 1, fresh), kNow + 1, kWindow), AuthVerdict::kFull);
  // Nothing was forgotten to make room.
  EXPECT_EQ(auth_admit(*gate, valid(kNow, 0), kNow + 1, kWindow), AuthVerdict::kReplayed);
  EXPECT_EQ(auth_admit(*gate, valid(kNow + 1, kAuthNonceSlots - 1), kNow + 1, kWindow),
            AuthVerdict::kReplayed);
  // Once the older half has left the window there is room again, and the
  // younger half is still remembered.
  time_t later = kNow + kWindow + 1;
  EXPECT_EQ(auth_admit(*gate, valid(later, fresh), later, kWindow), AuthVerdict::kPass);
  EXPECT_EQ(auth_admit(*gate, valid(kNow + 1, kAuthNonceSlots - 1), later, kWindow),
            AuthVerdict::kReplayed);
}

}  // namespace
}  // namespace tlmd::dispatch
