#include "dispatch/dispatch.h"

#include <algorithm>
#include <cstring>

#include "alloc/grant.h"
#include "alloc/info.h"
#include "alloc/release.h"
#include "clients/clients.h"
#include "clients/zombies.h"
#include "datastore/datastore.h"
#include "dispatch/admin.h"
#include "log/log.h"
#include "net/reply.h"
#include "net/endpoint.h"
#include "policy/ipaccept.h"
#include "policy/resvfile.h"
#include "redundancy/master.h"
#include "redundancy/peers.h"
#include "tlmd/server.h"
#include "util/clock.h"

namespace tlmd::dispatch {

namespace {

// GETLICENSE flags that a reconnecting client may use and still skip the
// initialization period.
constexpr uint32_t kReconnectFlags = 0x72c;
// GETLICENSE: the token count, given at 198 when the flags word has
// alloc::kFlagTokens, else 1.
constexpr int kOffTokens = 198;

int32_t request_tokens(const unsigned char* b, uint32_t flags) {
  if ((flags & alloc::kFlagTokens) == 0) return 1;
  return static_cast<int32_t>(net::le_get(b + kOffTokens, 4));
}

// The request being handled. One record, reused for every packet, so that
// handling a packet allocates nothing.
Request current;

void to_alive(const Request& r) {
  bool all_sessions = r.pkt->b[net::kOffArg] == 'A';
  clients::alive_request(r.cid, r.pid, r.sender, r.handle, r.seq, r.now, all_sessions);
}

void to_bye(const Request& r) { clients::bye_request(r.cid, r.seq, r.now); }

void to_init(const Request& r) {
  clients::init_request(r.now, r.remaining, r.seq, r.marker, r.feature, r.pid, r.sender, r.handle,
                        r.user, r.host, r.display);
}

// Copies the selection criteria of a GETLICENSE: six 16-byte records of
// type, operator and a 14-character value.
void read_criteria(const net::Packet_t* pkt, catalogue::Criterion (&out)[catalogue::kMaxCriteria]) {
  const unsigned char* rec = pkt->b + net::kOffCriteria;
  for (catalogue::Criterion& c : out) {
    c.type = rec[0];
    c.op = rec[1];
    net::text_get(c.value, rec + 2, sizeof c.value - 1);
    rec += net::kLenCriterion;
  }
}

void to_getlicense(const Request& r) {
  const unsigned char* b = r.pkt->b;
  uint32_t flags = net::le_get(b + net::kOffArg, 4);
  bool reconnecting = r.marker == 's' && (flags & ~kReconnectFlags) == 0;
  if (!reconnecting && too_soon(r.now, r.seq, r.code)) return;
  catalogue::Criterion criteria[catalogue::kMaxCriteria];
  read_criteria(r.pkt, criteria);
  alloc::GrantRequest g;
  g.cid = r.cid;
  g.pid = r.pid;
  g.addr = r.sender;
  g.handle = r.handle;
  g.user = r.user;
  g.host = r.host;
  g.display = r.display;
  g.seq = r.seq;
  g.version = static_cast<char>(b[net::kOffVersion]);
  g.feature = r.feature;
  g.flags = flags;
  g.ntokens = request_tokens(b, flags);
  g.criteria = criteria;
  g.now = r.now;
  alloc::getlicense(g);
}

void to_return(const Request& r) { alloc::return_license(r.cid, r.seq, r.feature, r.now); }

// The hold, hold-by and zombie requests take the hex argument at 190.
long request_arg(const Request& r) { return net::hex_get(r.pkt->b + net::kOffArg, net::kLenArg); }

using ArgHandler = void (*)(net::Packet_t*, long, unsigned char, long, time_t);

// Routes a request to a handler of the client's own record and the argument.
template <ArgHandler handler>
void to_client(const Request& r) {
  handler(r.pkt, r.cid, r.seq, request_arg(r), r.now);
}

// Burying another client is administrative; a client may always bury itself.
void to_bury(const Request& r) {
  long target = request_arg(r);
  if (target != r.cid && !admin_allowed(r)) return;
  clients::bury_request(r.pkt, r.cid, r.seq, target, r.now);
}

// The information queries ask as the request's user and host, from its
// sender's address.
alloc::Requester requester(const Request& r) { return alloc::Requester{r.user, r.host, r.sender}; }

// hex(32) at 190: ULIST's start CID, FEATUREINFO's and PACKINFO's ordinal.
void to_ulist(const Request& r) { alloc::ulist(r.feature, r.seq, request_arg(r)); }

void to_featureinfo(const Request& r) {
  alloc::featureinfo(r.feature, requester(r), r.seq, request_arg(r));
}

// PACKINFO: the pack number and subnumber, binary(4) at 206 and 216.
constexpr int kOffReqPackNumber = 206;
constexpr int kOffReqPackSubnumber = 216;

void to_packinfo(const Request& r) {
  const unsigned char* b = r.pkt->b;
  auto number = static_cast<int32_t>(net::le_get(b + kOffReqPackNumber, 4));
  auto subnumber = static_cast<int32_t>(net::le_get(b + kOffReqPackSubnumber, 4));
  alloc::packinfo(r.feature, requester(r), r.seq, request_arg(r), number, subnumber);
}

// The data name is the request's feature field.
void to_putdata(const Request& r) { datastore::putdata_request(r.pkt, r.feature, r.seq); }
void to_getdata(const Request& r) { datastore::getdata_request(r.feature, r.seq); }

using Handler = void (*)(const Request&);

struct Route {
  char code;
  const char* trace;  // written at verbosity 9 before the handler runs
  Handler handler;
};

// Every request code the server knows. GETLICENSE and RETURN write trace
// lines with values of their own (see trace_request).
constexpr Route kRoutes[] = {
    {net::kGetData, "Process GETDATA", to_getdata},
    {net::kPutData, "Process PUTDATA", to_putdata},
    {net::kBye, "Process BYE", to_bye},
    {net::kLog, "Process LOG", log_request},
    {net::kDie, "Process DIE", die_request},
    {net::kGetLicense, "Process GETLICENSE", to_getlicense},
    {net::kInit, "Process INIT", to_init},
    {net::kLogWithDateUser, "Process LOG_WITH_DATE_USER", log_with_date_user_request},
    {net::kGetVerbosity, "Process GET_VERBOSITY", get_verbosity_request},
    {net::kReturn, "Process RETURN LICENSE", to_return},
    {net::kUlist, "Process ULIST", to_ulist},
    {net::kAlive, "Process ALIVE", to_alive},
    {net::kGetHoldBy, "Process GETHOLDBY", to_client<clients::getholdby_request>},
    {net::kZeroLog, "Process ZEROLOG", zerolog_request},
    {net::kGetLogFile, "Process GETLOGFILE", getlogfile_request},
    {net::kBury, "Process BURY", to_bury},
    {net::kDump, "Process DUMP", dump_request},
    {net::kSetHold, "Process SETHOLD", to_client<clients::sethold_request>},
    {net::kFeatureInfo, "Process FEATUREINFO", to_featureinfo},
    {net::kGetHold, "Process GETHOLD", to_client<clients::gethold_request>},
    {net::kLogWithDate, "Process LOG_WITH_DATE", log_with_date_request},
    {net::kMessage, "Process MESSAGE", message_request},
    {net::kPackInfo, "Process PACKINFO", to_packinfo},
    {net::kRelease, "Process WRMC_WRMD_RELEASE", release_request},
    {net::kVerbose, "Process VERBOSE", verbose_request},
    {net::kSetHoldBy, "Process SETHOLDBY", to_client<clients::setholdby_request>},
    {net::kSetZombie, "Process SETZOMBIE", to_client<clients::setzombie_request>},
};

const Route* find_route(char code) {
  for (const Route& r : kRoutes) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

// The trace line of a routed request; INIT has no session yet and is logged
// under CID 0.
void trace_request(const Route& route, const Request& r) {
  const unsigned char* b = r.pkt->b;
  long cid = r.code == net::kInit ? 0 : r.cid;
  if (r.code == net::kGetLicense) {
    uint32_t flags = net::le_get(b + net::kOffArg, 4);
    logging::log_event(cid, nullptr, 1, "Process GETLICENSE %lx %ld",
                       static_cast<unsigned long>(flags),
                       static_cast<long>(request_tokens(b, flags)));
  } else if (r.code == net::kReturn) {
    // 0 or 1 as a byte, else a hex(8) value whose upper half counts.
    unsigned char first = b[net::kOffArg];
    long value =
        first <= 1
            ? first
            : static_cast<long>(static_cast<uint32_t>(net::hex_get(b + net::kOffArg, 8)) >> 16);
    logging::log_event(cid, nullptr, 1, "Process RETURN LICENSE %lx", value);
  } else {
    logging::log_event(cid, nullptr, 1, "%s", route.trace);
  }
}

// Takes the header values of pkt into r.
void read_header(Request& r, net::Packet_t* pkt) {
  const unsigned char* b = pkt->b;
  net::text_get(r.user, b + net::kOffUser, net::kLenUser);
  net::text_get(r.host, b + net::kOffHost, net::kLenHost);
  net::text_get(r.display, b + net::kOffDisplay, net::kLenDisplay);
  net::text_get(r.feature, b + net::kOffFeature, net::kLenFeature);
  net::text_get(r.message, b + net::kOffMessage, net::kLenMessage);
  r.seq = b[net::kOffSequence];
  r.marker = static_cast<char>(b[net::kOffMarker]);
  r.code = static_cast<char>(b[net::kOffCode]);
  r.pid = net::hex_get(b + net::kOffPid, net::kLenPid);
  r.cid = net::hex_get(b + net::kOffCid, net::kLenCid);
  r.handle = static_cast<int32_t>(net::le_get(b + net::kOffHandle, net::kLenHandle));
}

bool version_accepted(unsigned char letter) {
  return letter != 0 && std::strchr(net::kVersions, letter) != nullptr;
}

// Answers a request from a client that fails the session check.
void reject_client(Request& r) {
  char status;
  if (r.code == net::kAlive && r.cid > 0) {
    if (server.verbosity >= 3)
      logging::log_event(r.cid, nullptr, 2, "Walking dead, pid=%d (%ld/%d)", r.pid, r.cid,
                         r.handle);
    status = net::kStWalkingDead;
  } else {
    if (server.verbosity >= 2)
      logging::log_event(r.cid, nullptr, 2, "Invalid client, pid=%d/%d", r.pid, r.handle);
    status = r.remaining > 0 ? net::kStWait : net::kStError;
  }
  net::make_reply(r.pkt, status, r.seq, r.code, 0);
  net::hex_put(r.pkt->b + net::kOffPid, static_cast<long>(server.server_pid), net::kLenPid);
  net::hex_put(r.pkt->b + net::kOffRemaining, r.remaining, net::kLenRemaining);
  net::send_reply(r.pkt);
}

}  // namespace

long init_remaining(time_t now) {
  long remaining = static_cast<long>(server.start_time + server.init_period - now);
  return std::max({remaining, redundancy::takeover_wait(now), 0L});
}

bool too_soon(time_t now, unsigned char seq, char code) {
  long remaining = init_remaining(now);
  if (remaining <= 0) return false;
  if (server.verbosity >= 9)
    logging::log_event(0, nullptr, 1, "TOO_SOON: during initialization period");
  net::Packet_t pkt;
  net::make_reply(&pkt, net::kStWait, seq, code, 0);
  net::hex_put(pkt.b + net::kOffRemaining, remaining, net::kLenRemaining);
  net::send_reply(&pkt);
  return true;
}

void unknown_request(char code, unsigned char seq) {
  logging::log_event(net::reply_state.current_cid, nullptr, 1, "Unknown request %c", code);
  net::quick_reply(net::kStFailed, seq, code);
}

void process_packet(net::Packet_t* pkt, const net::Addr_t& sender, bool local) {
  const unsigned char* b = pkt->b;
  if (!version_accepted(b[net::kOffVersion])) {
    if (server.verbosity >= 1)
      logging::log_event(0, nullptr, 2, "Packet version %d rejected, should be one of %s",
                         b[net::kOffVersion], net::kVersions);
    return;
  }
  time_t now = util::now_seconds();

  if (!policy::ip_accepted(sender)) {
    if (server.verbosity >= 5) logging::log_event(0, nullptr, 1, "Packet rejected by IPACCEPT");
    // A refused packet still drives the reload check, so that mending a
    // refusing %IPACCEPT line reaches a server that answers nobody.
    policy::checkResvFile(now, true);
    return;
  }
  char where[16];
  if (server.verbosity >= 5)
    logging::log_event(0, nullptr, 1, "Packet from %s (%s)", net::addr_text(sender, where),
                       local ? "Local" : "Remote");
  policy::checkResvFile(now, true);

  if (b[net::kOffCode] == net::kPing) {
    // A peer back up may outrank this server: the election is looked at
    // once, so that this server stops granting before the peer starts.
    if (redundancy::receive_ping(pkt, sender, net::endpoint.reply_addr.sin_addr.s_addr))
      redundancy::check_servers(now, true);
    return;
  }

  Request& r = current;
  r.pkt = pkt;
  r.sender = sender;
  r.local = local;
  r.now = now;
  read_header(r, pkt);
  if (r.code == net::kDropped) return;

  net::reply_state.current_cid = r.cid;
  net::reply_state.session_checked = false;
  clients::Client& entry0 = clients::client_table.rec[0];
  clients::set_names(entry0, r.user, r.host, r.display);
  entry0.addr = sender;

  if (clients::valid_client(r.cid, r.pid, sender, r.handle)) {
    clients::Client& rec = clients::client_table.rec[r.cid];
    clients::set_names(rec, r.user, r.host, r.display);
    if (r.seq == rec.last_seq) {
      net::resend_reply();
      return;
    }
  }

  if (now < server.start_time) server.start_time = now;
  r.remaining = init_remaining(now);
  redundancy::check_servers(now);

  if (server.verbosity >= 5)
    logging::log_event(r.cid, nullptr, 1, "RECV [%c] #%d RQ %c", b[net::kOffVersion], r.seq,
                       r.code);

  if (r.code != net::kBye && clients::client_is_dead(r.cid)) {
    if (server.verbosity >= 7) logging::log_event(r.cid, nullptr, 1, "DEAD Client");
    net::quick_reply(net::kStDead, r.seq, net::kAlive);
    return;
  }
  if (r.code == net::kWhereRU) {
    redundancy::whereru_request(pkt, r.feature, r.seq, sender, local, now, r.remaining);
    return;
  }
  clients::bury_zombies();

  // A session that said goodbye is still served while its record is held,
  // but takes no tokens: it would take its own held ones, and a grant made
  // to it outlives the hold that brings the record to its end.
  bool refused = r.code != net::kInit && !clients::valid_client(r.cid, r.pid, sender, r.handle);
  if (refused || (r.code == net::kGetLicense && clients::client_departed(r.cid))) {
    reject_client(r);
    return;
  }
  // An INIT is checked by its registration, which makes the new CID current.
  net::reply_state.session_checked = r.code != net::kInit;
  clients::touch_client(r.cid, r.pid, sender, r.handle, now);

  const Route* route = find_route(r.code);
  if (route != nullptr && server.verbosity >= 9) trace_request(*route, r);
  if (route == nullptr) {
    unknown_request(r.code, r.seq);
    return;
  }
  route->handler(r);
}

}  // namespace tlmd::dispatch
