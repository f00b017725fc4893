/*
 * Turns the stream of usage events into hourly totals by integrating levels over time. Before an
 * event changes a level, the level is charged for the time since it was last touched, so each
 * stretch counts at the value that held during it. Levels, slot holders and waiters live on across
 * commits, while the hourly, denials and users maps collect only what is still to be written. A
 * level that no event touches lags behind the clock, so advance_all has to run before the deltas
 * are written. Nothing here locks: one thread at a time may use a Rollups.
 */
#include "usage/rollup.h"

#include <algorithm>

#include "usage/recorder.h"

namespace tlmd::usage {

namespace {

bool adds_tokens(EventKind k) {
  return k == EventKind::kGrant || k == EventKind::kSharedGrant || k == EventKind::kReclaim;
}

// A hold start is not listed, so a held client's tokens stay in use until one of these kinds gives
// them back.
bool takes_tokens(EventKind k) {
  return k == EventKind::kTakeOver || k == EventKind::kReturn || k == EventKind::kHoldExpiry ||
         k == EventKind::kBury || k == EventKind::kRemove;
}

// The delta of an hour of a feature, which records the feature's owned
// level whenever it is touched.
HourDelta& hour_delta(Rollups& r, int64_t hour, TextId feature, const FeatureLevel& f) {
  // The lookup creates the row when the hour has none, so merely touching an hour is enough to
  // have it written. Both owned fields only rise within an hour: going from 15 to 10 owned leaves
  // 15.
  HourDelta& d = r.hourly[HourKey{hour, feature}];
  d.owned = std::max(d.owned, f.owned);
  d.owned_unlimited = d.owned_unlimited || f.unlimited;
  return d;
}

// Records the feature's levels in the hour of t as its peaks.
void note_peaks(Rollups& r, TextId feature, const FeatureLevel& f, int64_t t) {
  HourDelta& d = hour_delta(r, hour_of(t), feature, f);
  d.peak = std::max(d.peak, f.in_use);
  d.peak_demand = std::max(d.peak_demand, f.in_use + f.queued_tokens);
}

// Integrates the feature's levels from its last time to t, hour by hour.
// Nothing is integrated while the server is not running, and a clock that
// went back integrates nothing.
void advance_feature(Rollups& r, TextId feature, FeatureLevel& f, int64_t t) {
  if (t <= f.last_ms) return;
  int64_t a = f.last_ms;
  // The time moves on even while the server is not running, so that downtime is not charged later.
  // A start of 0 means no time is known yet; integrating from it would charge everything since
  // 1970.
  f.last_ms = t;
  if (!r.running || a == 0) return;
  bool idle = f.in_use == 0 && f.owned == 0 && !f.unlimited && f.queued_tokens == 0;
  if (idle) return;
  // With 2 tokens in use from 3,599,000 to 3,601,500, the first pass adds 2,000 token-ms to hour 0
  // and the second 3,000 to hour 3,600,000. Peaks are noted in each pass because an hour may see
  // no event of its own.
  while (a < t) {
    int64_t hour = hour_of(a);
    int64_t b = std::min(t, hour + kHourMs);
    int64_t dt = b - a;
    HourDelta& d = hour_delta(r, hour, feature, f);
    d.peak = std::max(d.peak, f.in_use);
    d.peak_demand = std::max(d.peak_demand, f.in_use + f.queued_tokens);
    d.token_ms += f.in_use * dt;
    if (!f.unlimited) {
      d.owned_ms += f.owned * dt;
      // Time at capacity needs something owned; without the first test, 0 in use of 0 owned would
      // count as full.
      if (f.owned > 0 && f.in_use >= f.owned) d.capacity_ms += dt;
    }
    a = b;
  }
}

void advance_holder(Rollups& r, const HolderKey& k, HolderLevel& h, int64_t t) {
  if (t <= h.last_ms) return;
  int64_t a = h.last_ms;
  h.last_ms = t;
  if (!r.running || a == 0 || h.in_use == 0) return;
  while (a < t) {
    int64_t hour = hour_of(a);
    int64_t b = std::min(t, hour + kHourMs);
    UserDelta& d = r.users[UserHourKey{hour, k}];
    d.token_ms += h.in_use * (b - a);
    d.peak = std::max(d.peak, h.in_use);
    a = b;
  }
}

FeatureLevel& feature_at(Rollups& r, TextId feature, int64_t t) {
  auto [it, added] = r.features.try_emplace(feature);
  // A feature met for the first time starts at t, so it is charged nothing for the time before.
  if (added) it->second.last_ms = t;
  advance_feature(r, feature, it->second, t);
  return it->second;
}

HolderLevel& holder_at(Rollups& r, const HolderKey& k, int64_t t) {
  auto [it, added] = r.holders.try_emplace(k);
  if (added) it->second.last_ms = t;
  advance_holder(r, k, it->second, t);
  return it->second;
}

// Every level back to nothing: a server start or stop, or before the server
// tells its holdings afresh.
void clear_levels(Rollups& r, int64_t t) {
  // Charges the old levels up to t before they are zeroed. The owned counts stay, since only a new
  // pack listing replaces them, and so do the seen users, who must not be counted twice in an
  // hour.
  advance_all(r, t);
  for (auto& [id, f] : r.features) {
    f.in_use = 0;
    f.queued_tokens = 0;
  }
  r.holders.clear();
  r.slot_holders.clear();
  r.waiting.clear();
}

void see_user(Rollups& r, int64_t hour, TextId feature, TextId user, const FeatureLevel& f) {
  if (user == 0) return;
  // The set outlives commits, so a user granted tokens twice in one hour adds 1 to users, even
  // when a commit falls between the two grants.
  if (r.seen_users[HourKey{hour, feature}].insert(user).second)
    ++hour_delta(r, hour, feature, f).users;
}

// Tokens that moved to or from a holder, with the feature's level.
void move_tokens(Rollups& r, const RollupEvent& e, int64_t t, bool add) {
  FeatureLevel& f = feature_at(r, e.feature, t);
  // Joining a shared slot brings 0 tokens and must not replace the opener as the slot's holder.
  if (e.tokens <= 0) return;
  SlotKey slot{e.feature, e.pack_id, e.slot};
  HolderKey who{e.feature, e.user, e.host};
  if (add) {
    r.slot_holders[slot] = who;
  } else {
    // Tokens go back from whoever the slot was booked to, which may not be the user in the event.
    // An unknown slot falls back on the event's own user and host.
    auto it = r.slot_holders.find(slot);
    if (it != r.slot_holders.end()) {
      who = it->second;
      r.slot_holders.erase(it);
    }
  }
  int64_t delta = add ? e.tokens : -static_cast<int64_t>(e.tokens);
  // The floor of 0 covers tokens given back whose grant was not seen here.
  f.in_use = std::max<int64_t>(0, f.in_use + delta);
  note_peaks(r, e.feature, f, t);
  HolderLevel& h = holder_at(r, who, t);
  h.in_use = std::max<int64_t>(0, h.in_use + delta);
  if (add && who.user != 0) {
    UserDelta& d = r.users[UserHourKey{hour_of(t), who}];
    d.peak = std::max(d.peak, h.in_use);
  }
}

void start_listing(Rollups& r, int64_t t) {
  for (auto& [id, f] : r.features) {
    // The old counts are charged up to t first. The pack events that follow then add up from zero:
    // packs of 10 and 5 give 0, 10, 15.
    advance_feature(r, id, f, t);
    f.owned = 0;
    f.unlimited = false;
  }
}

void queue_end(Rollups& r, RollupEvent& e, int64_t t, FeatureLevel& f) {
  auto it = r.waiting.find(WaitKey{e.feature, e.cid});
  if (it != r.waiting.end()) {
    f.queued_tokens = std::max<int64_t>(0, f.queued_tokens - it->second.tokens);
    // A wait measured here replaces the one told, and goes back through e so that the event's row
    // gets it too. Entered at 1,000 and ended at 4,500 gives 3,500.
    e.wait_ms = std::max<int64_t>(0, e.time_ms - it->second.since_ms);
    r.waiting.erase(it);
  }
  // Entries that ended without a grant lower the demand but do not count as waits.
  if (!e.granted) return;
  HourDelta& d = hour_delta(r, hour_of(t), e.feature, f);
  int64_t wait = std::max<int64_t>(0, e.wait_ms);
  ++d.waits;
  d.wait_ms_total += wait;
  d.wait_ms_max = std::max(d.wait_ms_max, wait);
}

}  // namespace

void apply_event(Rollups& r, RollupEvent& e) {
  int64_t t = e.time_ms;
  // A clock that went back: the levels change at the last time reached.
  if (e.feature != 0) {
    auto it = r.features.find(e.feature);
    if (it != r.features.end()) t = std::max(t, it->second.last_ms);
  }
  int64_t hour = hour_of(t);
  switch (e.kind) {
    case EventKind::kServerStart:
      // Levels are cleared while running still has its earlier value, so time after a stop is not
      // integrated.
      clear_levels(r, t);
      r.running = true;
      // Also sets the time back when the clock is now earlier than the last time reached, which
      // advance_feature would not do.
      for (auto& [id, f] : r.features) f.last_ms = t;
      if (e.packs_follow) start_listing(r, t);
      return;
    case EventKind::kServerStop:
      // This must come before running turns false, or the stretch up to the stop would not be
      // integrated.
      clear_levels(r, t);
      r.running = false;
      return;
    case EventKind::kReread:
      if (e.packs_follow) start_listing(r, t);
      return;
    case EventKind::kPack: {
      FeatureLevel& f = feature_at(r, e.feature, t);
      if (e.has_tokens)
        f.owned += e.tokens;
      else
        f.unlimited = true;
      hour_delta(r, hour, e.feature, f);
      return;
    }
    default:
      break;
  }
  if (e.kind == kHoldingsBegin) {
    clear_levels(r, t);
    return;
  }
  if (e.kind == kHolding) {
    // Rebuilds the levels of a holding told afresh without counting a checkout or a user.
    move_tokens(r, e, t, true);
    return;
  }
  if (e.feature == 0) return;
  if (adds_tokens(e.kind)) {
    move_tokens(r, e, t, true);
    // move_tokens has already made this entry, even for an event of 0 tokens, so the lookup adds
    // nothing. Such a join still counts as a checkout below.
    FeatureLevel& f = r.features[e.feature];
    if (e.kind != EventKind::kReclaim) {
      ++hour_delta(r, hour, e.feature, f).checkouts;
      if (e.user != 0) ++r.users[UserHourKey{hour, HolderKey{e.feature, e.user, e.host}}].checkouts;
    }
    see_user(r, hour, e.feature, e.user, f);
    return;
  }
  if (takes_tokens(e.kind)) {
    move_tokens(r, e, t, false);
    return;
  }
  FeatureLevel& f = feature_at(r, e.feature, t);
  switch (e.kind) {
    case EventKind::kDenial:
      ++hour_delta(r, hour, e.feature, f).denials;
      ++r.denials[DenialKey{hour, e.feature, e.reason}];
      if (e.user != 0) ++r.users[UserHourKey{hour, HolderKey{e.feature, e.user, e.host}}].denials;
      see_user(r, hour, e.feature, e.user, f);
      break;
    case EventKind::kQueueEnter:
      ++hour_delta(r, hour, e.feature, f).queued;
      // A second entry by the same client keeps the first time and token count, so queue_end
      // subtracts exactly what was added.
      if (r.waiting.try_emplace(WaitKey{e.feature, e.cid}, Waiting{e.time_ms, e.tokens}).second)
        f.queued_tokens += e.tokens;
      note_peaks(r, e.feature, f, t);
      break;
    case EventKind::kQueueEnd:
      queue_end(r, e, t, f);
      break;
    default:
      break;
  }
}

void advance_all(Rollups& r, int64_t now) {
  for (auto& [id, f] : r.features) advance_feature(r, id, f, now);
  for (auto it = r.holders.begin(); it != r.holders.end();) {
    advance_holder(r, it->first, it->second, now);
    // A holder with nothing in use needs no more integration.
    if (it->second.in_use == 0)
      it = r.holders.erase(it);
    else
      ++it;
  }
  // At 10:20 the sets of 09:00 and 10:00 are kept, and older ones go.
  int64_t keep_from = hour_of(now) - kHourMs;
  std::erase_if(r.seen_users, [keep_from](const auto& kv) { return kv.first.hour < keep_from; });
}

void seed_user(Rollups& r, int64_t hour, TextId feature, TextId user) {
  r.seen_users[HourKey{hour, feature}].insert(user);
}

size_t delta_rows(const Rollups& r) { return r.hourly.size() + r.denials.size() + r.users.size(); }

void clear_deltas(Rollups& r) {
  // Levels and seen users stay. The rows are added to on each write, so deltas must be cleared
  // after a commit or they would count twice.
  r.hourly.clear();
  r.denials.clear();
  r.users.clear();
}

}  // namespace tlmd::usage
