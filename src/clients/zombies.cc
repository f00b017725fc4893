#include "clients/zombies.h"

#include <algorithm>
#include <cstdint>

#include "clients/clients.h"
#include "limits/limits.h"
#include "log/log.h"
#include "net/reply.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::clients {

ZombieState zombie_state;

namespace {

// Seconds between two clean-up passes.
constexpr time_t kCleanupInterval = 60;

// True when the pass may write one more line of a session it ends: a pass
// that ends a flood of sessions (one host's thousands, say) writes the first
// kPassLines and then sums the rest up in one line at its end.
bool line_of_pass() {
  if (zombie_state.pass_lines < kPassLines) {
    ++zombie_state.pass_lines;
    return true;
  }
  ++zombie_state.pass_unlogged;
  return false;
}

// Frees a held record whose hold has run out.
void end_hold(long cid, time_t now, const char* why) {
  ++counters.holds_expired;
  if (logging::logs(logging::Level::kSessions) && line_of_pass())
    logging::log_event(cid, nullptr, 1, "%s", why);
  bury_client(cid, now, EndReason::kHoldExpiry);
}

// One record of the clean-up pass; true when it ended the session.
bool check_client(long cid, time_t now) {
  Client& rec = client_table.rec[cid];
  switch (rec.state) {
    case kFree:
      return false;
    case kHeld:
      if (rec.hold_until > now) return false;
      end_hold(cid, now, "Hold Period expired");
      return true;
    default:
      break;
  }
  // Active or dead: alive until its zombie interval has passed in silence.
  if (rec.alive_time == 0 || rec.alive_time + rec.zombie_secs >= now) return false;
  if (rec.hold_until != 0) {
    set_state(cid, kHeld);
    if (rec.hold_until > now) {
      if (client_hooks.hold_started != nullptr) client_hooks.hold_started(cid, now);
      return false;
    }
    // The log call adds its own full stop after this one.
    end_hold(cid, now, "Hold Period expired (Zombied).");
    return true;
  }
  ++counters.zombies_buried;
  if (logging::logs(logging::Level::kEvents) && line_of_pass())
    logging::log_event(cid, nullptr, 1, "Zombie");
  bury_client(cid, now, EndReason::kZombie);
  return true;
}

// A 'K' reply that carries value at 190 as a 4-byte little-endian integer.
void reply_with_value(const net::Request& r, uint32_t value) {
  net::Packet_t pkt;
  net::make_reply(r, &pkt, net::kStOk);
  net::le_put(pkt.b + net::kOffValue32, value, net::kLenValue32);
  net::send_reply(r, &pkt);
}

}  // namespace

void bury_zombies() {
  time_t now = util::now_seconds();
  if (zombie_state.next_cid == 0 && now < zombie_state.last_cleanup + kCleanupInterval) {
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(0, nullptr, 1, "bury_zombies: Too soon for next cleanup");
    return;
  }
  if (client_table.rec == nullptr || client_table.size == 0) {
    zombie_state.next_cid = 0;
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(0, nullptr, 1, "BURY_ZOMBIES: None to check");
    return;
  }
  if (zombie_state.next_cid == 0) {
    if (logging::logs(logging::Level::kDetail))
      logging::log_event(0, nullptr, 1, "BURY_ZOMBIES: Start");
    zombie_state.last_cleanup = now;
    zombie_state.next_cid = 1;
    zombie_state.pass_lines = 0;
    zombie_state.pass_unlogged = 0;
  }
  // One slice. Burial never grows the table, so the size read here stays
  // valid; a table grown between two slices is looked at to its new end.
  long cid = zombie_state.next_cid;
  long end = std::min(client_table.size, cid + kSliceRecords);
  for (long burials = 0; cid < end && burials < kSliceBurials; ++cid)
    burials += check_client(cid, now) ? 1 : 0;
  if (cid < client_table.size) {
    zombie_state.next_cid = cid;
    return;
  }
  zombie_state.next_cid = 0;
  if (zombie_state.pass_unlogged != 0)
    logging::log_event(0, nullptr, 1,
                       "BURY_ZOMBIES: %ld more sessions ended, not logged one by one",
                       zombie_state.pass_unlogged);
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(0, nullptr, 1, "BURY_ZOMBIES: Done");
}

bool set_hold(long cid, long secs, time_t now, bool may_clear) {
  if (client_table.rec == nullptr || cid < 0 || cid >= client_table.size) return false;
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(cid, nullptr, 1, "Setting hold to %ld seconds", secs);
  Client& rec = client_table.rec[cid];
  if (secs != 0 ? secs <= rec.hold_secs : !may_clear) return false;
  rec.hold_secs = static_cast<int32_t>(secs);
  rec.hold_until = secs != 0 ? now + secs : 0;
  session_changed(cid);
  return true;
}

bool set_zombie(long cid, long secs) {
  if (client_table.rec == nullptr || cid < 0 || cid >= client_table.size) return false;
  if (logging::logs(logging::Level::kDetail))
    logging::log_event(cid, nullptr, 1, "Setting zombie time to %ld seconds", secs);
  client_table.rec[cid].zombie_secs = static_cast<int32_t>(secs);
  session_changed(cid);
  return true;
}

namespace {

// True when a client's SETHOLD or SETZOMBIE of secs is above most (0: no
// bound); it has then been answered 'O'. Without a bound one client could
// keep its session, and its tokens, for ever.
bool over_bound(const net::Request& r, long secs, long most) {
  if (most <= 0 || secs <= most) return false;
  limits::note_refusal(limits::Limit::kTimer, r.sender.w[0], util::now_ms(), most);
  net::quick_reply(r, net::kStOverLimit);
  return true;
}

}  // namespace

void sethold_request(const net::Request& r) {
  if (over_bound(r, r.arg, server.max_hold)) return;
  bool done = set_hold(r.cid, r.arg, r.now, true);
  net::quick_reply(r, done ? net::kStOk : net::kStFailed);
}

void gethold_request(const net::Request& r) {
  reply_with_value(r, static_cast<uint32_t>(client_table.rec[r.cid].hold_secs));
}

void setholdby_request(const net::Request& r) {
  client_table.rec[r.cid].holdby = static_cast<uint32_t>(r.arg);
  session_changed(r.cid);
  net::quick_reply(r, net::kStOk);
}

void getholdby_request(const net::Request& r) {
  reply_with_value(r, client_table.rec[r.cid].holdby);
}

void setzombie_request(const net::Request& r) {
  if (over_bound(r, r.arg, server.max_zombie)) return;
  bool done = set_zombie(r.cid, r.arg);
  net::quick_reply(r, done ? net::kStOk : net::kStFailed);
}

void bury_request(const net::Request& r) {
  // Compared without sign, so a negative CID is outside the table too.
  unsigned long target = static_cast<unsigned long>(r.arg);
  if (target == 0 || client_table.rec == nullptr ||
      target >= static_cast<unsigned long>(client_table.size) ||
      client_table.rec[target].state == kFree) {
    net::quick_reply(r, net::kStFailed);
    return;
  }
  long cid = static_cast<long>(target);
  if (client_hooks.release_grants != nullptr)
    client_hooks.release_grants(cid, r.now, EndReason::kBuried);
  set_state(cid, kDead);
  net::quick_reply(r, net::kStOk);
}

}  // namespace tlmd::clients
