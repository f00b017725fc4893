#include "dispatch/dispatch.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "alloc/grant.h"
#include "alloc/info.h"
#include "alloc/ledger.h"
#include "alloc/release.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "datastore/datastore.h"
#include "diag/stats.h"
#include "dispatch/admin.h"
#include "dispatch/hostlimits.h"
#include "dispatch/init.h"
#include "log/log.h"
#include "net/reply.h"
#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "replica/replica.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/server.h"

namespace tlmd::dispatch {

DispatchHooks dispatch_hooks;

namespace {

using net::Request;

// Every request code the server knows. GETLICENSE and RETURN write trace
// lines with values of their own (see trace_request).
constexpr Route kRoutes[] = {
    {net::kGetData, "Process GETDATA", Access::kAnyone, datastore::getdata_request},
    {net::kPutData, "Process PUTDATA", Access::kAnyone, datastore::putdata_request},
    {net::kBye, "Process BYE", Access::kAnyone, clients::bye_request},
    {net::kLog, "Process LOG", Access::kAnyone, log_request},
    {net::kDie, "Process DIE", Access::kAdmin, die_request},
    {net::kGetLicense, "Process GETLICENSE", Access::kAnyone, alloc::getlicense},
    {net::kInit, "Process INIT", Access::kAnyone, init_request},
    {net::kLogWithDateUser, "Process LOG_WITH_DATE_USER", Access::kAnyone,
     log_with_date_user_request},
    {net::kGetVerbosity, "Process GET_VERBOSITY", Access::kAnyone, get_verbosity_request},
    {net::kReturn, "Process RETURN LICENSE", Access::kAnyone, alloc::return_license},
    {net::kUlist, "Process ULIST", Access::kAnyone, alloc::ulist_request},
    {net::kAlive, "Process ALIVE", Access::kAnyone, clients::alive_request},
    {net::kGetHoldBy, "Process GETHOLDBY", Access::kAnyone, clients::getholdby_request},
    {net::kZeroLog, "Process ZEROLOG", Access::kAdmin, zerolog_request},
    {net::kGetLogFile, "Process GETLOGFILE", Access::kAnyone, getlogfile_request},
    {net::kBury, "Process BURY", Access::kAdminForOthers, clients::bury_request},
    {net::kDump, "Process DUMP", Access::kAdmin, dump_request},
    {net::kSetHold, "Process SETHOLD", Access::kAnyone, clients::sethold_request},
    {net::kFeatureInfo, "Process FEATUREINFO", Access::kAnyone, alloc::featureinfo_request},
    {net::kGetHold, "Process GETHOLD", Access::kAnyone, clients::gethold_request},
    {net::kLogWithDate, "Process LOG_WITH_DATE", Access::kAnyone, log_with_date_request},
    {net::kMessage, "Process MESSAGE", Access::kAnyone, message_request},
    {net::kPackInfo, "Process PACKINFO", Access::kAnyone, alloc::packinfo_request},
    {net::kRelease, "Process WRMC_WRMD_RELEASE", Access::kAnyone, release_request},
    {net::kVerbose, "Process VERBOSE", Access::kAdmin, verbose_request},
    {net::kSetHoldBy, "Process SETHOLDBY", Access::kAnyone, clients::setholdby_request},
    {net::kSetZombie, "Process SETZOMBIE", Access::kAnyone, clients::setzombie_request},
    {net::kReread, "Process REREAD", Access::kAdmin, reread_request},
    {net::kStats, "Process STATS", Access::kAnyone, diag::stats_request},
};

// The trace line of a routed request; INIT has no session yet and is logged
// under CID 0.
void trace_request(const Route& route, const Request& r) {
  long cid = r.code == net::kInit ? 0 : r.cid;
  if (r.code == net::kGetLicense) {
    logging::log_event(cid, nullptr, 1, "Process GETLICENSE %lx %ld",
                       static_cast<unsigned long>(r.flags), r.tokens);
  } else if (r.code == net::kReturn) {
    logging::log_event(cid, nullptr, 1, "Process RETURN LICENSE %lx", r.return_arg);
  } else {
    logging::log_event(cid, nullptr, 1, "%s", route.trace);
  }
}

// True when the route lets r's sender make the request (an administrative
// one then has r.authenticated set when its MAC passed); otherwise r has
// been answered.
bool access_granted(const Route& route, Request& r) {
  switch (route.access) {
    case Access::kAnyone:
      return true;
    case Access::kAdminForOthers:
      if (r.arg == r.cid) return true;
      return admin_allowed(r);
    case Access::kAdmin:
      return admin_allowed(r);
  }
  return false;
}

bool version_accepted(unsigned char letter) {
  return letter != 0 && std::strchr(net::kVersions, letter) != nullptr;
}

// Step 1: only packets of a known version are looked at.
bool screen_version(const net::Packet_t& pkt) {
  unsigned char letter = pkt.b[net::kOffVersion];
  if (version_accepted(letter)) return true;
  ++counters.dropped_version;
  if (logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 2, "Packet version %d rejected, should be one of %s", letter,
                       net::kVersions);
  return false;
}

// Step 2: the address filter, and the reservation file's reload check. A
// refused packet still drives the check, so that mending a refusing
// %IPACCEPT line reaches a server that answers nobody.
bool screen_sender(const Request& r) {
  bool accepted = policy::ip_accepted(r.sender);
  if (!accepted) {
    ++counters.dropped_filter;
    if (logging::logs(logging::Level::kPackets))
      logging::log_event(0, nullptr, 1, "Packet rejected by IPACCEPT");
  } else if (logging::logs(logging::Level::kPackets)) {
    char where[16];
    logging::log_event(0, nullptr, 1, "Packet from %s (%s)", net::addr_text(r.sender, where),
                       r.local ? "Local" : "Remote");
  }
  policy::checkResvFile(r.now, true);
  return accepted;
}

// A GETLICENSE the address filter dropped is a refusal the usage history
// counts: decoded only when something observes it.
void note_filtered(const net::Packet_t& pkt, Request& r) {
  if (!alloc::notices_observed()) return;
  net::decode_request(pkt, r);
  if (r.code != net::kGetLicense) return;
  alloc::Notice n = alloc::request_notice(alloc::NoticeKind::kDenial, r);
  n.cause = alloc::DenialCause::kAddressFilter;
  alloc::tell_notice(n);
}

// Step 3: a peer's PING. A peer back up may outrank this server: the
// election is looked at once, so that this server stops granting before the
// peer starts.
void peer_ping(const Request& r) {
  if (redundancy::receive_ping(r)) redundancy::check_servers(r.now, true);
}

// The session check: the request names a session by its CID, pid, handle
// and address, and carries its secret when the session has one.
bool session_valid(const Request& r) {
  return clients::valid_client(r.cid, r.pid, r.sender, r.handle) &&
         clients::session_secret_ok(r.cid, r.secret);
}

// Step 4: a client that repeats its last request gets its last reply again.
// A valid session's record takes the request's names either way. An INIT
// names no session: its repeat is known by the session it registered.
// valid: r passed the session check.
bool repeated(const Request& r, bool valid) {
  if (r.code == net::kInit && init_repeated(r)) return true;
  if (!valid) return false;
  clients::set_names(r.cid, r.who);
  const clients::Client& rec = clients::client_table.rec[r.cid];
  if (r.seq != rec.last_seq) return false;
  net::ReplyTo memory = *r.reply;
  clients::remember_replies(memory, r.cid);
  net::resend_reply(memory);
  return true;
}

// Step 5: the status check, and the seconds left of the initialization
// period as the request is answered.
void check_status(Request& r) {
  redundancy::init_period_not_after(r.now);
  r.remaining = redundancy::init_remaining(r.now);
  redundancy::check_servers(r.now);
  if (logging::logs(logging::Level::kPackets))
    logging::log_event(r.cid, nullptr, 1, "RECV [%c] #%d RQ %c", r.version, r.seq, r.code);
}

// Step 6: a client that a BURY left dead is told so, whatever it asks but
// BYE.
bool dead_client(const Request& r) {
  if (r.code == net::kBye || !clients::client_is_dead(r.cid)) return false;
  if (logging::logs(logging::Level::kDetail)) logging::log_event(r.cid, nullptr, 1, "DEAD Client");
  net::quick_reply(*r.reply, net::kStDead, r.seq, net::kAlive);
  return true;
}

// Answers a request from a client that fails the session check.
void reject_client(const Request& r) {
  ++counters.dropped_client;
  char status;
  if (r.code == net::kAlive && r.cid > 0) {
    if (logging::logs(logging::Level::kEvents))
      logging::log_event(r.cid, nullptr, 2, "Walking dead, pid=%d (%ld/%d)", r.pid, r.cid,
                         r.handle);
    status = net::kStWalkingDead;
  } else {
    if (logging::logs(logging::Level::kRefusals))
      logging::log_event(r.cid, nullptr, 2, "Invalid client, pid=%d/%d", r.pid, r.handle);
    status = r.remaining > 0 ? net::kStWait : net::kStError;
  }
  net::Packet_t pkt;
  net::make_reply(r, &pkt, status);
  net::hex_put(pkt.b + net::kOffPid, static_cast<long>(server.server_pid), net::kLenPid);
  net::hex_put(pkt.b + net::kOffRemaining, r.remaining, net::kLenRemaining);
  net::send_reply(r, &pkt);
}

// Step 8: the session check. A session that said goodbye is still served
// while its record is held, but takes no tokens: it would take its own held
// ones, and a grant made to it outlives the hold that brings the record to
// its end. INIT is checked by its registration instead. A request that
// passes is answered as its client's and remembered.
bool session_checked(const Request& r) {
  if (r.code == net::kInit) return true;
  if (!session_valid(r) || (r.code == net::kGetLicense && clients::client_departed(r.cid))) {
    reject_client(r);
    return false;
  }
  clients::remember_replies(*r.reply, r.cid);
  return true;
}

// Step 9: the request's route; a code the server does not know is answered
// 'F'.
void route(Request& r) {
  const Route* route = find_route(r.code);
  if (route == nullptr) {
    logging::log_event(r.reply->cid, nullptr, 1, "Unknown request %c", r.code);
    net::quick_reply(r, net::kStFailed);
    return;
  }
  if (logging::logs(logging::Level::kTrace)) trace_request(*route, r);
  if (!access_granted(*route, r)) return;
  // A handler whose memory runs short drops its request: nothing is
  // answered, so the client asks again. Each allocation of a handler comes
  // before the state it would change, so the state is whole.
  try {
    route->handler(r);
  } catch (const std::bad_alloc&) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", route->trace);
  }
}

// The sender as the server names it: the datagram's source, with the
// loopback address standing for this host's own.
util::Addr_t sender_of(const sockaddr_in& source) {
  util::Addr_t sender = util::addr_from(ntohl(source.sin_addr.s_addr));
  if (util::addr_equal(sender, server.localhost_addr)) sender = server.my_addr;
  return sender;
}

// Who sent the datagram, when, and where its reply goes.
void take_context(const sockaddr_in& source, int sock, Request* r, net::ReplyTo* reply) {
  reply->sock = sock;
  reply->dest = source;
  r->reply = reply;
  r->sender = sender_of(source);
  r->source_net = source.sin_addr.s_addr;
  r->local = util::addr_equal(r->sender, server.my_addr);
  r->now = util::now_seconds();
}

}  // namespace

const Route* find_route(char code) {
  for (const Route& r : kRoutes) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

namespace {

void screen_and_route(const net::Packet_t& pkt, const sockaddr_in& source, int sock) {
  // 1. The version letter.
  if (!screen_version(pkt)) return;
  Request r;
  net::ReplyTo reply;
  take_context(source, sock, &r, &reply);
  // 2. The address filter and the reservation file.
  if (!screen_sender(r)) {
    note_filtered(pkt, r);
    return;
  }
  // 3. The request itself; a peer's PING goes no further.
  net::decode_request(pkt, r);
  ++counters.requests[static_cast<unsigned char>(r.code)];
  // The MAC trailer of a peer's datagram and of an administrative request
  // is checked here, where the datagram's bytes are; its handler judges it.
  bool peer_message = r.code == net::kPing || r.code == net::kReplica;
  if (peer_message && server.group_key.set())
    r.auth = net::auth_check(pkt, server.group_key);
  else if (net::admin_code(r.code) && server.admin_key.set())
    r.auth = net::auth_check(pkt, server.admin_key);
  if (r.code == net::kPing) {
    peer_ping(r);
    return;
  }
  if (r.code == net::kReplica) {
    replica::receive(pkt, r);
    return;
  }
  if (r.code == net::kDropped) return;
  // A datagram of no session is answered only within its host's reply
  // rate, so that forged sources cannot turn the server on a victim.
  // The session check, once for the reply rate and a repeat; the burial
  // before step 8 may end the session, so step 8 checks again.
  bool valid = session_valid(r);
  if (host_limited(r) && (r.code == net::kInit || !valid) && !reply_allowed(r)) return;
  reply.cid = r.cid;
  logging::set_log_requester(r.who, r.sender);
  // 4. A repeated request.
  if (repeated(r, valid)) return;
  // 5. The status check.
  check_status(r);
  // 6. A dead client, and 7. WHERERU, which needs no session.
  if (dead_client(r)) return;
  if (r.code == net::kWhereRU) {
    alloc::whereru_request(r);
    return;
  }
  // Silent clients are buried (at most once a minute) before the session
  // check, as before every wait for a packet.
  clients::bury_zombies();
  // 8. The session check, which keeps the session alive, and 9. the route
  // to the handler.
  if (!session_checked(r)) return;
  clients::touch_client(r.cid, r.pid, r.sender, r.handle, r.now);
  // A PUTDATA writes to the disk: it counts in its host's request rate.
  if (r.code == net::kPutData && !request_rate_allowed(r)) return;
  route(r);
}

}  // namespace

void process_packet(const net::Packet_t& pkt, const sockaddr_in& source, int sock) {
  // Memory short in a screening step drops the datagram as a handler's does.
  try {
    screen_and_route(pkt, source, sock);
  } catch (const std::bad_alloc&) {
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed in %s", "process_packet");
  }
}

}  // namespace tlmd::dispatch
