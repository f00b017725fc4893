// The limits of one host, as the dispatcher applies them to a request: the
// replies it may be sent for datagrams of no session, the INITs and
// PUTDATAs it may send a second, and the sessions it may hold (settings in
// util/server.h; the buckets and the log of refusals in limits/limits.h).
//
// The server's own host is not limited: the kernel drops datagrams from
// outside that claim a local source address, and the host's own clients
// (and the benchmark) may hold as many sessions as the table has.
#pragma once

#include "net/request.h"

namespace tlmd::dispatch {

// True when r's sender is subject to the per-host limits.
bool host_limited(const net::Request& r);
// True when r, of a limited sender and of no session, may be answered: the
// sender's reply rate has room. False: r is dropped unanswered, counted and
// logged as a refusal.
bool reply_allowed(const net::Request& r);
// True when the INIT or PUTDATA r is within its host's request rate;
// otherwise r has been answered 'O'.
bool request_rate_allowed(const net::Request& r);
// True when the INIT r may open one more session of its host; otherwise r
// has been answered 'O'.
bool host_session_allowed(const net::Request& r);

}  // namespace tlmd::dispatch
