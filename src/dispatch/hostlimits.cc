/*
 * Charges a request to its sender's address and answers 'O' when refusing an INIT or PUTDATA.
 */
#include "dispatch/hostlimits.h"

#include "clients/clients.h"
#include "limits/limits.h"
#include "util/clock.h"
#include "util/server.h"

namespace tlmd::dispatch {

bool host_limited(const net::Request& r) { return !r.local; }

bool reply_allowed(const net::Request& r) {
  // Doesn't ask host_limited: a local sender would spend tokens too.
  return limits::take_reply(r.sender.w[0], util::now_ms());
}

bool request_rate_allowed(const net::Request& r) {
  if (!host_limited(r) || limits::take_request(r.sender.w[0], util::now_ms())) return true;
  net::quick_reply(r, net::kStOverLimit);
  return false;
}

bool host_session_allowed(const net::Request& r) {
  long most = server.max_sessions_per_host;
  // With most 4, a host holding 3 passes; at 4 it is refused.
  if (most <= 0 || !host_limited(r) || clients::host_sessions(r.sender.w[0]) < most) return true;
  // take_request notes its own refusals; this count has no bucket.
  limits::note_refusal(limits::Limit::kSessions, r.sender.w[0], util::now_ms(), most);
  net::quick_reply(r, net::kStOverLimit);
  return false;
}

}  // namespace tlmd::dispatch
