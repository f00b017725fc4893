// The session: opening and closing, the keep-alive thread, the request loop
// shared by every request, and recovery after a lost session or a change of
// master.
#include "client/session.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "net/auth.h"

namespace tlm {

namespace net = tlmd::net;

namespace {

// Ends the session's hold on its secret: the next session has its own, or
// none at a server that gives none.
void forget_secret(Connection::State& s) { sodium_memzero(s.secret, sizeof s.secret); }

// True when req, built earlier, carries the secret of the session in use: a
// session registered anew under the same CID (a restarted server hands out
// the same CIDs) has another secret, and refuses the bytes of the old one.
bool has_session_secret(const Connection::State& s, const Packet& req) {
  return std::memcmp(req.b + net::kOffSecret, s.secret, net::kLenSecret) == 0;
}

// INIT answered 'T' is followed to the master it names this many times.
constexpr int kMaxHops = 3;

// Handles tell the connections of one process apart in the server's session
// check (which compares pid, handle and address). One process-wide counter
// hands them out; it is the library's only shared datum besides the
// per-thread status text buffer.
std::atomic<unsigned> next_handle{1};

uint16_t new_handle() {
  unsigned h;
  do {
    h = next_handle.fetch_add(1) & 0xffffu;
  } while (h == 0);
  return static_cast<uint16_t>(h);
}

std::string login_name() {
  char buf[256];
  if (getlogin_r(buf, sizeof buf) == 0 && buf[0] != '\0') return buf;
  passwd pw{};
  passwd* found = nullptr;
  char pwbuf[4096];
  if (getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &found) == 0 && found != nullptr)
    return found->pw_name;
  const char* env = std::getenv("USER");
  return env != nullptr ? env : "unknown";
}

std::string this_host() {
  char buf[256] = "";
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One ALIVE of the session at the server in use, outside the request loop.
// kOk with the reply, or the transport's failure.
int alive_probe(Connection::State& s, Packet* reply) {
  Packet req = build_request(s, net::kAlive);
  return exchange(s, s.current.addr, req, reply, s.opt.tries);
}

// True when an ALIVE reply shows the session still registered here.
bool session_fine(const Connection::State& s, const Packet& reply) {
  return letter(reply) == net::kStOk &&
         reply_hex(reply, net::kOffPid, net::kLenPid) == s.server_pid;
}

using Clock = std::chrono::steady_clock;

// One request's search for the master, once the server in use has failed it
// (every try unanswered, 'M', or a 'T' to a server that does not answer).
// A group that is electing a new master answers "not here" for a few
// seconds: the search asks round after round until its window, one retry
// window (tries x timeout) from its start, is over. A server that has let
// every try go unanswered in this request gets one try a round from then on:
// its silence costs the full tries once.
struct Search {
  std::vector<sockaddr_in> silent;
  std::optional<Clock::time_point> deadline;  // unset until the search starts

  void start(const Connection::State& s) {
    if (deadline) return;
    int tries = s.opt.tries > 0 ? s.opt.tries : 1;
    int timeout_ms = s.opt.timeout_ms > 0 ? s.opt.timeout_ms : 1;
    deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(tries) * timeout_ms);
  }
  bool over() const { return deadline && Clock::now() >= *deadline; }
  bool is_silent(const sockaddr_in& a) const {
    return std::any_of(silent.begin(), silent.end(),
                       [&](const sockaddr_in& b) { return same_endpoint(a, b); });
  }
  void mark_silent(const sockaddr_in& a) {
    if (!is_silent(a)) silent.push_back(a);
  }
  // The sends of one request to a: one when it has been silent already.
  int tries_for(const Connection::State& s, const sockaddr_in& a) const {
    return is_silent(a) ? 1 : s.opt.tries;
  }
  // Before the next round, begun at round_start: waits out the rest of one
  // timeout since then, up to the deadline, so that the rounds do not flood
  // the group. False when the window is over or the connection is closing.
  bool next_round(Connection::State& s, Clock::time_point round_start) const {
    if (over()) return false;
    auto until =
        std::min(round_start + std::chrono::milliseconds(std::max(s.opt.timeout_ms, 1)), *deadline);
    double secs = std::chrono::duration<double>(until - Clock::now()).count();
    return pause(s, secs) && !over();
  }
};

// One round of locate_master: kOk with *out set when a server says it is
// master; *answered set when any server answered.
int locate_round(Connection::State& s, const std::string& feature, Endpoint* out, Search& search,
                 bool* answered) {
  std::vector<Endpoint> ask;
  for (const Endpoint& e : s.servers)
    if (!same_endpoint(e.addr, s.current.addr)) ask.push_back(e);
  if (s.current.addr.sin_port != 0) ask.push_back(s.current);
  for (const Endpoint& e : ask) {
    Packet req = build_request(s, net::kWhereRU);
    net::field_put(req.b + net::kOffFeature, feature.c_str(), net::kLenFeature);
    Packet reply{};
    int rc = exchange(s, e.addr, req, &reply, search.tries_for(s, e.addr));
    if (rc == kServerDown) search.mark_silent(e.addr);
    if (rc != kOk || letter(reply) != net::kStHere) continue;
    *answered = true;
    if (reply.b[net::kOffMasterFlag] == net::kMasterHere) {
      *out = e;
      return kOk;
    }
  }
  return kServerDown;
}

// Asks every server of the list where the master is, the server in use
// last: it has just been asked, and may be the one that went away (one try
// then, when there are others to ask). While none says it is master, the
// list is asked again until the search's window is over. kOk with *out set,
// kServerDown when none answered, kInsufficientServers when none is master.
int locate_master(Connection::State& s, const std::string& feature, Endpoint* out, Search& search) {
  search.start(s);
  bool others = std::any_of(s.servers.begin(), s.servers.end(), [&](const Endpoint& e) {
    return !same_endpoint(e.addr, s.current.addr);
  });
  if (others && s.current_silent) search.mark_silent(s.current.addr);
  bool answered = false;
  for (;;) {
    Clock::time_point round_start = Clock::now();
    if (locate_round(s, feature, out, search, &answered) == kOk) return kOk;
    if (!search.next_round(s, round_start)) break;
  }
  return answered ? kInsufficientServers : kServerDown;
}

// The status a lost grant is reported with.
int lost_status(const Packet& reply) {
  switch (letter(reply)) {
    case net::kStNone:
      return kNoLicenses;
    case net::kStNoMaster:
      return kInsufficientServers;
    default:
      return kLicenseLost;
  }
}

// Applies the answer to the reclaim of held[i]: kOk when the grant is held
// again, or lost (then reported, and taken off the list: *gone); kInitializing
// or kInsufficientServers when it is to be asked for again later.
int take_reclaim_answer(Connection::State& s, size_t i, const Packet& reply, bool* gone) {
  *gone = false;
  HeldGrant& g = s.held[i];
  char st = letter(reply);
  if (st == net::kStOk) {
    g.pending = false;
    return kOk;
  }
  if (st == net::kStWait) return kInitializing;
  if (st == net::kStNotMaster || st == net::kStNoMaster) return kInsufficientServers;
  s.lost.push_back(LostGrant{g.feature, g.tokens, lost_status(reply)});
  s.held.erase(s.held.begin() + static_cast<long>(i));
  *gone = true;
  return kOk;
}

// Asks again, as a reconnecting client, for every held grant not yet asked
// for in this session. A grant the server refuses leaves the list and is
// reported; a server that stops answering (or has no master) midway leaves
// the rest pending for the next try, and an unanswered reclaim unsettled.
int reclaim(Connection::State& s) {
  for (size_t i = 0; i < s.held.size();) {
    const HeldGrant& g = s.held[i];
    if (!g.pending) {
      ++i;
      continue;
    }
    Packet req = build_request(s, net::kGetLicense);
    req.b[net::kOffMarker] = net::kMarkerRestore;
    fill_getlicense(req, g.feature, g.flags, g.tokens, g.criteria);
    Packet reply{};
    int rc = exchange(s, s.current.addr, req, &reply, s.opt.tries);
    if (rc == kServerDown)
      s.unsettled = Unsettled{Unsettled::kReclaim, req, s.cid, s.current.addr, g};
    if (rc != kOk) return rc;
    bool gone = false;
    rc = take_reclaim_answer(s, i, reply, &gone);
    if (rc != kOk) return rc;
    if (!gone) ++i;
  }
  return kOk;
}

// True when an answer says the session itself is gone, whatever was asked:
// the session check's 'e', 'S' and 'W' (the only 'W' with the server's pid),
// or a dead record's 't'.
bool session_refused(const Packet& reply) {
  char st = letter(reply);
  if (st == net::kStWait) return reply_hex(reply, net::kOffPid, net::kLenPid) != 0;
  return st == net::kStError || st == net::kStWalkingDead ||
         (st == net::kStDead && reply.b[net::kOffMarker] == net::kAlive);
}

bool reclaim_pending(const Connection::State& s) {
  for (const HeldGrant& g : s.held)
    if (g.pending) return true;
  return false;
}

}  // namespace

void fill_getlicense(Packet& req, const std::string& feature, uint32_t flags, int tokens,
                     const std::vector<Criterion>& criteria) {
  net::field_put(req.b + net::kOffFeature, feature.c_str(), net::kLenFeature);
  // The withdrawal is the bare mode word: any other bit makes it a mode the
  // server does not know.
  net::le_put(req.b + net::kOffFlags, flags == net::kWithdraw ? flags : flags | net::kFlagTokens,
              net::kLenFlags);
  net::le_put(req.b + net::kOffTokens, static_cast<uint32_t>(tokens), net::kLenTokens);
  unsigned char* rec = req.b + net::kOffCriteria;
  for (const Criterion& c : criteria) {
    rec[net::kCriterionType] = c.type;
    rec[net::kCriterionOp] = c.op;
    net::field_put(rec + net::kCriterionValue, c.value.c_str(), net::kLenCriterionValue);
    rec += net::kLenCriterion;
  }
}

namespace {

// Applies the answer to a request that was unsettled, unless it refused the
// session: a checkout granted meanwhile goes back, a reclaimed grant is
// held again or lost. kServerDown when the grant could not be given back.
int take_settled_answer(Connection::State& s, const Unsettled& u, const Packet& reply) {
  switch (u.kind) {
    case Unsettled::kReturn:
      return kOk;  // given back now, or before
    case Unsettled::kCheckout: {
      if (letter(reply) != net::kStOk) return kOk;
      // Granted, while the caller was told the checkout failed: it goes
      // back. The list holds it meanwhile, as the server does.
      s.held.push_back(u.grant);
      int rc = give_back(s, u.grant.feature);
      return rc == kServerDown ? rc : kOk;
    }
    case Unsettled::kReclaim: {
      for (size_t i = 0; i < s.held.size(); ++i) {
        const HeldGrant& g = s.held[i];
        if (g.pending && g.feature == u.grant.feature && g.tokens == u.grant.tokens) {
          bool gone = false;
          take_reclaim_answer(s, i, reply, &gone);
          return kOk;
        }
      }
      // Given back by the application meanwhile: what the server granted
      // to the reclaim goes back too.
      if (letter(reply) != net::kStOk) return kOk;
      HeldGrant g = u.grant;
      g.pending = false;
      s.held.push_back(g);
      int rc = give_back(s, g.feature);
      return rc == kServerDown ? rc : kOk;
    }
  }
  return kOk;
}

// Sends the returns owed to the session in use, oldest first, each a new
// RETURN; those owed to a session left behind are dropped, as their grants
// went with it. Any answer settles a return (a 't' says the server holds
// none); one left unanswered becomes State::unsettled, so that it is sent
// again with the same bytes and never gives back a second grant.
int settle_owed(Connection::State& s) {
  while (!s.owed.empty() && !s.unsettled) {
    OwedReturn o = s.owed.front();
    s.owed.erase(s.owed.begin());
    if (o.session != s.session_no || s.cid <= 0) continue;
    Packet req = build_request(s, net::kReturn);
    net::field_put(req.b + net::kOffFeature, o.feature.c_str(), net::kLenFeature);
    Packet reply{};
    int rc = exchange(s, s.current.addr, req, &reply, s.opt.tries);
    if (rc == kServerDown) {
      s.unsettled = Unsettled{Unsettled::kReturn, req, s.cid, s.current.addr, HeldGrant{}};
      return rc;
    }
    if (rc != kOk) {
      s.owed.insert(s.owed.begin(), o);  // not sent at all
      return rc;
    }
    if (session_refused(reply)) {
      // The session is gone, and with it whatever it held.
      s.need_recovery = true;
      return kOk;
    }
  }
  return kOk;
}

// BYE to the server in use, which gives back every token of the session;
// the transport's status.
int say_bye(Connection::State& s, int tries) {
  Packet bye = build_request(s, net::kBye);
  Packet reply{};
  return exchange(s, s.current.addr, bye, &reply, tries);
}

// The feature a recovery names when it looks for the master: the one
// given, else the one named at open(), else the oldest held.
std::string recovery_feature(const Connection::State& s, const std::string& feature) {
  if (!feature.empty()) return feature;
  if (!s.feature.empty()) return s.feature;
  if (!s.held.empty()) return s.held.front().feature;
  return "";
}

// Goes on with the session at the server in use: a request left unanswered
// goes first, with its own sequence number; then the grants not yet asked
// for in this session.
int resume(Connection::State& s) {
  int rc = settle(s);
  if (rc != kOk) return rc;
  if (reclaim_pending(s)) {
    rc = reclaim(s);
    if (rc != kOk) return rc;
  }
  s.need_recovery = false;
  return kOk;
}

int register_via(Connection::State& s, const Endpoint& where, char marker, Search* search);

// Registers at target as a reconnecting client; every held grant is then
// to be asked for again in the new session.
int register_anew(Connection::State& s, const Endpoint& target, Search& search) {
  int rc = register_via(s, target, net::kMarkerRestore, &search);
  if (rc == kNoSuchFeature) rc = kOk;  // the session stands; grants are asked for after
  if (rc != kOk) return rc;
  s.unsettled.reset();  // it belonged to the session left behind
  for (HeldGrant& g : s.held) g.pending = true;
  return kOk;
}

}  // namespace

namespace {

// The State::unsettled part of settle().
int settle_unsettled(Connection::State& s) {
  if (!s.unsettled) return kOk;
  if (s.unsettled->cid != s.cid || s.cid <= 0 || !same_endpoint(s.unsettled->to, s.current.addr) ||
      !has_session_secret(s, s.unsettled->req)) {
    // Asked in a session that is gone: what it held went with it (a grant
    // still on the list is asked for again by the recovery).
    s.unsettled.reset();
    return kOk;
  }
  Unsettled u = *s.unsettled;
  Packet reply{};
  int rc = exchange(s, u.to, u.req, &reply, s.opt.tries);
  if (rc != kOk) return rc;
  s.unsettled.reset();
  if (session_refused(reply)) {
    s.need_recovery = true;
    return kOk;
  }
  return take_settled_answer(s, u, reply);
}

}  // namespace

int settle(Connection::State& s) {
  int rc = settle_unsettled(s);
  if (rc != kOk) return rc;
  return settle_owed(s);
}

namespace {

// register_at within a search for the master: a server silent in it gets
// one try, a server that lets every try go unanswered is marked silent, and
// a 'T' to a silent server is not followed (kInsufficientServers): the
// group has not yet seen that its master is gone.
int register_via(Connection::State& s, const Endpoint& where, char marker, Search* search) {
  Endpoint target = where;
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    if (hop > 0 && search != nullptr && search->is_silent(target.addr)) return kInsufficientServers;
    s.current = target;
    s.cid = 0;
    forget_secret(s);
    Packet req = build_request(s, net::kInit);
    req.b[net::kOffMarker] = static_cast<unsigned char>(marker);
    // Every session asks for a secret; a server that gives none (an older
    // one) leaves the session open to anyone who names it.
    req.b[net::kOffSecretAsk] = static_cast<unsigned char>(net::kSecretAsk);
    net::field_put(req.b + net::kOffFeature, s.feature.c_str(), net::kLenFeature);
    Packet reply{};
    int tries = search != nullptr ? search->tries_for(s, target.addr) : s.opt.tries;
    int rc = exchange(s, target.addr, req, &reply, tries);
    if (rc == kServerDown && search != nullptr) search->mark_silent(target.addr);
    if (rc != kOk) return rc;
    char st = letter(reply);
    if (st == net::kStTransfer) {
      // The master's address, a host-order value written little-endian;
      // the master listens on the same port.
      uint32_t ip = reply_le(reply, net::kOffMasterAddr, net::kLenMasterAddr);
      if (ip == 0) return kInsufficientServers;
      target.addr.sin_addr.s_addr = htonl(ip);
      target.name = endpoint_name(target.addr);
      continue;
    }
    if (st == net::kStOverLimit) return kOverLimit;
    if (st != net::kStOk) return kError;
    ++s.session_no;
    s.cid = reply_hex(reply, net::kOffCid, net::kLenCid);
    if (reply.b[net::kOffSecretAsk] == static_cast<unsigned char>(net::kSecretAsk))
      std::memcpy(s.secret, reply.b + net::kOffSecret, net::kLenSecret);
    sodium_memzero(reply.b + net::kOffSecret, net::kLenSecret);
    s.server_pid = reply_hex(reply, net::kOffPid, net::kLenPid);
    s.ready_secs = reply_hex(reply, net::kOffRemaining, net::kLenRemaining);
    if (!s.feature.empty() && reply.b[net::kOffStatus2] == net::kAvailNoPack) return kNoSuchFeature;
    return kOk;
  }
  return kError;
}

// Whether target, the group's new master, goes on with the session: it took
// the old master's books over, and with them the session and its grants.
// It then answers the session's ALIVE 'K' (the session check passed: CID,
// pid, handle, address and secret), and the session goes on there with
// nothing to reclaim. Otherwise the server in use stays as it was.
bool carried_over(Connection::State& s, const Endpoint& target, Search& search) {
  Endpoint left = s.current;
  s.current = target;
  Packet req = build_request(s, net::kAlive);
  Packet reply{};
  int rc = exchange(s, target.addr, req, &reply, search.tries_for(s, target.addr));
  if (rc == kOk && letter(reply) == net::kStOk) {
    s.server_pid = reply_hex(reply, net::kOffPid, net::kLenPid);
    s.current_silent = false;
    return true;
  }
  if (rc == kServerDown) search.mark_silent(target.addr);
  s.current = left;
  return false;
}

// recover() within a search that may have begun already (the request's).
int recover_in(Connection::State& s, bool find_master, const std::string& feature, Search& search) {
  if (s.in_recovery) return kError;
  s.in_recovery = true;
  Guard done{[&] { s.in_recovery = false; }};
  s.need_recovery = true;

  const std::string name = recovery_feature(s, feature);
  Endpoint target = s.current;
  bool located = false;
  auto locate = [&] {
    located = true;
    return locate_master(s, name, &target, search);
  };
  // A server that has just let every try go unanswered is asked last.
  if (find_master || s.current_silent) {
    int rc = locate();
    if (rc != kOk) return rc;
  }
  for (;;) {
    Clock::time_point attempt_start = Clock::now();
    int rc = kOk;
    if (same_endpoint(target.addr, s.current.addr) && s.cid > 0) {
      // Still (or again) the server in use: the session may have survived a
      // spell of silence, and registering again would hold its tokens twice.
      Packet reply{};
      rc = alive_probe(s, &reply);
      if (rc == kServerDown) search.mark_silent(s.current.addr);
      if (rc == kOk && session_fine(s, reply)) return resume(s);
      if (rc == kOk && letter(reply) == net::kStNoMaster) {
        // No master here: another server of the list may have one.
        if (located) return kInsufficientServers;
        rc = locate();
        if (rc != kOk) return rc;
        continue;
      }
    } else if (s.cid > 0) {
      if (carried_over(s, target, search)) return resume(s);
      // Leaving a server: give its tokens back if it still hears us (one
      // try, as it may be the one that went away).
      say_bye(s, 1);
    }
    if (rc == kOk) rc = register_anew(s, target, search);
    if (rc == kOk) return resume(s);
    // Gone quiet, or sent on to a master that is: another server of the
    // list may have taken over, or be about to.
    if (rc != kServerDown && rc != kInsufficientServers) return rc;
    if (located && !search.next_round(s, attempt_start)) return rc;
    rc = locate();
    if (rc != kOk) return rc;
  }
}

}  // namespace

int register_at(Connection::State& s, const Endpoint& where, char marker) {
  return register_via(s, where, marker, nullptr);
}

int recover(Connection::State& s, bool find_master, const std::string& feature) {
  Search search;
  return recover_in(s, find_master, feature, search);
}

namespace {

// What one step of a request's loop decided: the request's status, or
// nothing when the loop goes on.
using Step = std::optional<int>;
constexpr Step kGoOn{};

// A request on its way through the loop of request(): what it asks, the
// bytes last sent, and what the loop has done for it so far.
struct Attempt {
  Connection::State& s;
  char code;
  const std::function<void(Packet&)>& fill;
  Packet* reply;
  const Ask& ask;
  // The session the request was made in: a session carried over to a new
  // master with its tokens is the same session.
  unsigned long first_session;
  bool recovered = false;  // one recovery per request
  long waited = 0;         // seconds of initialization periods waited
  Packet req{};
  long sent_cid = -1;  // the session req was built for
  sockaddr_in sent_to{};
  bool answered = true;  // the last req was answered: the next one is new
  Search search{};       // for the master, shared by the request's recoveries
};

// Before each send: a recovery that is due, a request left unsettled, and
// the end of a request that does not outlive its session (Ask::renewed).
Step before_send(Attempt& a) {
  Connection::State& s = a.s;
  if (s.need_recovery && !s.in_recovery) {
    a.recovered = true;
    int rc = recover_in(s, false, "", a.search);
    if (rc != kOk) return rc;
  }
  if (!s.in_recovery) {
    int rc = settle(s);
    if (rc != kOk) return rc;
  }
  if (a.ask.renewed != nullptr && s.session_no != a.first_session) {
    *a.ask.renewed = true;
    return kOk;
  }
  return kGoOn;
}

// The bytes to send: those sent last while they wait for an answer in the
// same session at the same server, else a new request.
const Packet& request_bytes(Attempt& a) {
  Connection::State& s = a.s;
  if (a.answered || a.sent_cid != s.cid || !same_endpoint(a.sent_to, s.current.addr) ||
      !has_session_secret(s, a.req)) {
    a.req = build_request(s, a.code);
    if (a.fill) a.fill(a.req);
    // Last: the MAC covers every field.
    if (s.admin_key.set() && net::admin_code(a.code))
      net::auth_sign(&a.req, s.admin_key, net::auth_clock_ms());
    a.sent_cid = s.cid;
    a.sent_to = s.current.addr;
  }
  return a.req;
}

// Every try went unanswered: one recovery that looks for the master, after
// which the same request goes again; else a checkout or a RETURN, which the
// server may have done, is kept unsettled.
Step after_silence(Attempt& a) {
  Connection::State& s = a.s;
  if (s.in_recovery) return kServerDown;
  s.need_recovery = true;
  a.search.mark_silent(s.current.addr);
  int rc = kServerDown;
  if (!a.recovered) {
    a.recovered = true;
    rc = recover_in(s, true, "", a.search);
    if (rc == kOk) return kGoOn;
  }
  bool checkout = a.code == net::kGetLicense && a.ask.grant != nullptr;
  if (a.code == net::kReturn || checkout) {
    s.unsettled = Unsettled{checkout ? Unsettled::kCheckout : Unsettled::kReturn, a.req, a.sent_cid,
                            a.sent_to, a.ask.grant != nullptr ? *a.ask.grant : HeldGrant{}};
    if (a.ask.kept_unsettled != nullptr) *a.ask.kept_unsettled = true;
  }
  return rc;
}

// A 'W': the initialization period is waited out, up to
// Options::max_wait_secs. The session check answers 'W' during that period
// too, and only its 'W' carries the server's pid: the session is gone.
Step after_wait(Attempt& a) {
  Connection::State& s = a.s;
  long secs = reply_hex(*a.reply, net::kOffRemaining, net::kLenRemaining);
  s.ready_secs = secs;
  if (reply_hex(*a.reply, net::kOffPid, net::kLenPid) != 0 && !s.in_recovery && !a.recovered) {
    a.recovered = true;
    int rc = recover_in(s, false, "", a.search);
    if (rc != kOk) return rc;
    return kGoOn;
  }
  if (secs > s.opt.max_wait_secs || a.waited > s.opt.max_wait_secs) return kInitializing;
  a.waited += secs > 0 ? secs : 1;
  if (!pause(s, secs > 0 ? static_cast<double>(secs) : 1.0)) return kBadInstance;
  return kGoOn;
}

// True when the answer to code says the session is lost: 'S'; a dead
// record's 't', which answers as ALIVE (RETURN's own 't' means no grant);
// an 'e' to ALIVE.
bool answer_lost(char code, const Packet& reply) {
  char st = letter(reply);
  if (st == net::kStWalkingDead) return true;
  if (st == net::kStDead && (code == net::kAlive || reply.b[net::kOffMarker] == net::kAlive))
    return true;
  return st == net::kStError && code == net::kAlive;
}

// An 'e' to another request than ALIVE and INIT both rejects an unknown
// session and refuses the request: one ALIVE tells which. kGoOn with *lost
// set when the session is gone, else the request's status.
Step refusal_or_lost(Attempt& a, bool* lost) {
  Connection::State& s = a.s;
  if (s.in_recovery) return kOk;
  Packet probe{};
  int rc = alive_probe(s, &probe);
  if (rc != kOk) {
    s.need_recovery = true;
    return rc;
  }
  if (session_fine(s, probe)) return a.ask.admin ? kNotAdmin : kOk;
  *lost = true;
  return kGoOn;
}

// Any other answer: a lost session is recovered once and the request asked
// again, as is an ALIVE whose server has released our tokens to the master
// ('m'); every other answer is the caller's to read.
Step after_answer(Attempt& a) {
  Connection::State& s = a.s;
  char st = letter(*a.reply);
  bool lost = answer_lost(a.code, *a.reply);
  if (st == net::kStError && a.code != net::kAlive && a.code != net::kInit) {
    Step done = refusal_or_lost(a, &lost);
    if (done) return done;
  }
  if (lost) {
    if (s.in_recovery || a.recovered) return kClientInvalid;
    a.recovered = true;
    s.need_recovery = true;
    int rc = recover_in(s, false, "", a.search);
    return rc != kOk ? Step{rc} : kGoOn;
  }
  if (st == net::kStNotMaster && (a.code == net::kAlive || a.code == net::kReturn) &&
      !s.in_recovery) {
    // Our tokens are to be had at the master (a RETURN is asked there).
    if (a.recovered) return kInsufficientServers;
    a.recovered = true;
    int rc =
        recover_in(s, true, reply_text(*a.reply, net::kOffFeature, net::kLenFeature), a.search);
    return rc != kOk ? Step{rc} : kGoOn;
  }
  if (st == net::kStNoMaster && a.code == net::kAlive && !s.in_recovery && !a.recovered) {
    // This server has no master (it has lost its quorum, or the group is
    // still electing one): another server of the list may be master. When
    // none is, the session here stands, and so does the 'M'.
    a.recovered = true;
    int rc =
        recover_in(s, true, reply_text(*a.reply, net::kOffFeature, net::kLenFeature), a.search);
    if (rc == kOk) return kGoOn;
    if (rc != kInsufficientServers) return rc;
    s.need_recovery = false;
    return kOk;
  }
  return kOk;
}

}  // namespace

int request(Connection::State& s, char code, const std::function<void(Packet&)>& fill,
            Packet* reply, const Ask& ask) {
  if (ask.renewed != nullptr) *ask.renewed = false;
  if (ask.kept_unsettled != nullptr) *ask.kept_unsettled = false;
  Attempt a{s, code, fill, reply, ask, s.session_no};
  for (;;) {
    Step done = before_send(a);
    if (done) return *done;
    int rc = exchange(s, s.current.addr, request_bytes(a), reply, s.opt.tries);
    a.answered = rc != kServerDown;
    if (rc == kServerDown)
      done = after_silence(a);
    else if (rc != kOk)
      return rc;
    else if (letter(*reply) == net::kStWait)
      done = after_wait(a);
    else
      done = after_answer(a);
    if (done) return *done;
  }
}

int keep_alive_locked(Connection::State& s) {
  Packet reply{};
  int rc = request(s, net::kAlive, nullptr, &reply);
  if (rc != kOk) return rc;
  switch (letter(reply)) {
    case net::kStOk:
      return kOk;
    case net::kStNoMaster:
      return kInsufficientServers;
    default:
      return kError;
  }
}

void report_lost(Connection::State& s, std::vector<LostGrant>& lost) {
  if (s.opt.on_lost) {
    for (const LostGrant& g : lost) s.opt.on_lost(g);
  }
  lost.clear();
}

namespace {

void keeper_loop(Connection::State* s) {
  std::unique_lock<std::mutex> lk(s->mu);
  // Each wait is drawn from half to the whole period, so that the clients
  // of a site do not fall into step and a restarted server hears from every
  // one of them within one period.
  long period_ms = 1000L * (s->opt.keepalive_secs > 0 ? s->opt.keepalive_secs : 1);
  std::minstd_rand jitter(static_cast<unsigned>(std::random_device{}()) ^ s->handle);
  std::uniform_int_distribution<long> wait_ms(period_ms / 2, period_ms);
  while (!s->stopping) {
    s->cv.wait_for(lk, std::chrono::milliseconds(wait_ms(jitter)), [&] { return s->stopping; });
    if (s->stopping) break;
    s->lock = &lk;
    keep_alive_locked(*s);  // a failure is tried again next period
    s->lock = nullptr;
    if (!s->lost.empty()) {
      std::vector<LostGrant> lost;
      lost.swap(s->lost);
      lk.unlock();
      report_lost(*s, lost);
      lk.lock();
    }
  }
}

}  // namespace

Connection::Connection(Options options) : state_(std::make_unique<State>()) {
  state_->opt = std::move(options);
  state_->handle = new_handle();
}

Connection::~Connection() {
  if (is_open()) close();
}

bool Connection::is_open() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->open;
}

std::vector<std::string> server_items(const std::vector<std::string>& servers) {
  std::vector<std::string> items;
  if (!servers.empty()) {
    for (const std::string& item : servers)
      for (const std::string& part : split_servers(item)) items.push_back(part);
  } else if (const char* env = std::getenv("TLM_SERVERS")) {
    items = split_servers(env);
  }
  if (items.empty()) items.push_back("localhost");
  return items;
}

namespace {

// The configured servers that resolve.
std::vector<Endpoint> resolved_servers(const std::vector<std::string>& items) {
  std::vector<Endpoint> out;
  for (const std::string& item : items) {
    Endpoint e;
    if (resolve(item, &e)) out.push_back(e);
  }
  return out;
}

// The identity every request carries: the options', else this process's.
void take_identity(Connection::State& s) {
  s.pid = static_cast<int32_t>(getpid());
  s.user = !s.opt.user.empty() ? s.opt.user : login_name();
  s.host = !s.opt.host.empty() ? s.opt.host : this_host();
  if (!s.opt.display.empty()) {
    s.display = s.opt.display;
  } else {
    const char* d = std::getenv("DISPLAY");
    s.display = d != nullptr ? d : "";
  }
}

// A session record with nothing held, for feature.
void start_session(Connection::State& s, const std::string& feature) {
  s.feature = feature;
  s.held.clear();
  s.lost.clear();
  s.unsettled.reset();
  s.owed.clear();
  s.current_silent = false;
  s.need_recovery = false;
  s.stopping = false;
  s.cid = 0;
  forget_secret(s);
}

// Registers with the first server of the list that answers; a session at a
// server that does not know the feature is left again at once. A server
// that lets every try go unanswered, or sends the INIT on to one that does
// (the group has not yet seen its master go), passes the INIT to the next
// server of the list; while none registers it, the list is tried again
// until one retry window after the first such failure.
int register_first(Connection::State& s) {
  Search search;
  int rc = kServerDown;
  for (;;) {
    Clock::time_point round_start = Clock::now();
    for (const Endpoint& e : s.servers) {
      rc = register_via(s, e, net::kMarkerFresh, &search);
      if (rc == kOk || rc == kNoSuchFeature) break;
      if (rc == kServerDown || rc == kInsufficientServers) search.start(s);
    }
    if (rc == kOk || rc == kNoSuchFeature) break;
    if (!search.deadline || !search.next_round(s, round_start)) break;
  }
  if (rc == kNoSuchFeature) say_bye(s, s.opt.tries);
  return rc;
}

}  // namespace

int Connection::open(const std::string& feature) {
  State& s = *state_;
  if (feature.size() > static_cast<size_t>(net::kLenFeature)) return kInvalidArgument;
  return with_session(s, false, [&]() -> int {
    if (s.open || s.keeper.joinable()) return kError;
    std::vector<std::string> items = server_items(s.opt.servers);
    // A malformed item is the caller's mistake, not a name that may resolve
    // some other day.
    if (!malformed_server(items).empty()) return kInvalidArgument;
    s.servers = resolved_servers(items);
    if (s.servers.empty()) return kHostUnknown;
    s.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.sock < 0) return kSocketFailure;
    take_identity(s);
    start_session(s, feature);
    int rc = register_first(s);
    if (rc != kOk) {
      ::close(s.sock);
      s.sock = -1;
      s.cid = 0;
      forget_secret(s);
      return rc;
    }
    s.open = true;
    if (s.opt.keepalive_thread) s.keeper = std::thread(keeper_loop, &s);
    return kOk;
  });
}

int Connection::close() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.open) return kBadInstance;
    s.stopping = true;
  }
  s.cv.notify_all();
  if (s.keeper.joinable()) {
    // close() from an on_lost callback runs on the keep-alive thread itself.
    if (s.keeper.get_id() == std::this_thread::get_id())
      s.keeper.detach();
    else
      s.keeper.join();
  }
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.open) return kBadInstance;
  int rc = say_bye(s, s.opt.tries);
  ::close(s.sock);
  s.sock = -1;
  s.open = false;
  s.cid = 0;
  forget_secret(s);
  s.held.clear();
  s.unsettled.reset();  // the BYE gives back whatever it was
  s.owed.clear();
  return rc;
}

int Connection::keep_alive() {
  State& s = *state_;
  return with_session(s, true, [&] { return keep_alive_locked(s); });
}

std::string Connection::server() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->current.name;
}

long Connection::server_pid() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->server_pid;
}

long Connection::cid() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->cid;
}

long Connection::ready_secs() const { return state_->ready_secs.load(); }

std::vector<Holding> Connection::holdings() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<Holding> out;
  for (const HeldGrant& g : state_->held) out.push_back(Holding{g.feature, g.tokens});
  return out;
}

}  // namespace tlm
