// The hourly rollups as the writer keeps them: the levels now (tokens in
// use per feature and per holder, tokens owned, tokens asked by waiters)
// and, per hour, what the events since the last commit added to the rows of
// `hourly`, `hourly_denials` and `user_hourly`. Levels are integrated over
// the events' own times (token-ms), hour by hour, only while the server
// runs; the deltas are added to the rows at each commit, so a commit that
// fails keeps them for the next one.
//
// Texts are known here by small numbers the writer gives them (TextId); 0 is
// the empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "usage/schema.h"

namespace tlmd::usage {

using TextId = uint32_t;
inline constexpr int64_t kHourMs = 3600 * 1000;

inline int64_t hour_of(int64_t ms) {
  int64_t h = ms / kHourMs;
  return (ms % kHourMs < 0 ? h - 1 : h) * kHourMs;
}

// One event with its texts as TextIds: what the rollups look at.
struct RollupEvent {
  int64_t time_ms;
  EventKind kind;
  bool packs_follow;
  bool has_tokens;
  int32_t tokens;
  uint32_t pack_id;
  int32_t slot;
  int32_t cid;
  TextId feature, user, host, reason, addr;
  bool granted;     // a queue end with reason "granted"
  int64_t wait_ms;  // a queue end: as told (< 0 = not told); set to the wait found
};

struct HourKey {
  int64_t hour;
  TextId feature;
  bool operator==(const HourKey&) const = default;
};
struct DenialKey {
  int64_t hour;
  TextId feature, reason;
  auto operator<=>(const DenialKey&) const = default;
};
struct HolderKey {
  TextId feature, user, host;
  bool operator==(const HolderKey&) const = default;
};
struct UserHourKey {
  int64_t hour;
  HolderKey holder;
  bool operator==(const UserHourKey&) const = default;
};
struct SlotKey {
  TextId feature;
  uint32_t pack_id;
  int32_t slot;
  bool operator==(const SlotKey&) const = default;
};
struct WaitKey {
  TextId feature;
  int32_t cid;
  bool operator==(const WaitKey&) const = default;
};

struct KeyHash {
  static size_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull + (h >> 29); }
  size_t operator()(const HourKey& k) const {
    return mix(static_cast<uint64_t>(k.hour), k.feature);
  }
  size_t operator()(const HolderKey& k) const {
    return mix(mix(k.feature, k.user), static_cast<uint64_t>(k.host) << 7);
  }
  size_t operator()(const UserHourKey& k) const {
    return mix((*this)(k.holder), static_cast<uint64_t>(k.hour));
  }
  size_t operator()(const SlotKey& k) const {
    return mix(mix(k.feature, k.pack_id), static_cast<uint32_t>(k.slot));
  }
  size_t operator()(const WaitKey& k) const { return mix(k.feature, static_cast<uint32_t>(k.cid)); }
};

// What an hour of a feature gained since the last commit. owned is the most
// owned at any time of it; owned_unlimited makes owned and owned_ms NULL.
struct HourDelta {
  int64_t owned = 0;
  bool owned_unlimited = false;
  int64_t owned_ms = 0, peak = 0, token_ms = 0, capacity_ms = 0, peak_demand = 0;
  int64_t checkouts = 0, denials = 0, queued = 0, waits = 0, wait_ms_total = 0, wait_ms_max = 0;
  int64_t users = 0;
};
struct UserDelta {
  int64_t token_ms = 0, checkouts = 0, denials = 0, peak = 0;
};

struct FeatureLevel {
  int64_t in_use = 0;
  int64_t owned = 0;
  bool unlimited = false;
  int64_t queued_tokens = 0;  // tokens the waiters ask for
  int64_t last_ms = 0;        // integrated up to here
};
struct HolderLevel {
  int64_t in_use = 0;
  int64_t last_ms = 0;
};
struct Waiting {
  int64_t since_ms;
  int32_t tokens;
};

struct Rollups {
  bool running = false;  // between a server start and its stop
  std::unordered_map<TextId, FeatureLevel> features;
  std::unordered_map<HolderKey, HolderLevel, KeyHash> holders;
  // Who holds the tokens of a slot in use: an ungrant gives them back from
  // there (the opener of a shared slot that its last joiner frees).
  std::unordered_map<SlotKey, HolderKey, KeyHash> slot_holders;
  std::unordered_map<WaitKey, Waiting, KeyHash> waiting;
  // The users of each recent hour of a feature (grants, reclaims, denials).
  std::unordered_map<HourKey, std::unordered_set<TextId>, KeyHash> seen_users;

  // Since the last commit.
  std::unordered_map<HourKey, HourDelta, KeyHash> hourly;
  std::map<DenialKey, int64_t> denials;
  std::unordered_map<UserHourKey, UserDelta, KeyHash> users;
};

// Applies one event (its wait_ms is set when the queue entry it ends is
// known here).
void apply_event(Rollups& r, RollupEvent& e);
// Integrates every level up to now (a commit), and forgets the users of
// hours before the last.
void advance_all(Rollups& r, int64_t now);
// Counts user as seen in the hour of feature, without adding to a delta (the
// users a database already has for the hour, when the writer opens it).
void seed_user(Rollups& r, int64_t hour, TextId feature, TextId user);
// The deltas' size, and dropping them (the database has been failing for
// long enough that they would grow without end).
size_t delta_rows(const Rollups& r);
void clear_deltas(Rollups& r);

}  // namespace tlmd::usage
