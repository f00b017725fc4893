// The private side of a Connection: its session record, the transport that
// carries one request and its retries, and the request loop that waits out
// initialization periods and recovers a lost session.
//
// Every function here expects the caller to hold State::mu (through
// State::lock); the waits inside release it for their duration so that the
// keep-alive thread and other threads are not stalled by a long wait.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tlm.h"
#include "net/packet.h"
#include "util/keyfile.h"

namespace tlm {

using Packet = tlmd::net::Packet_t;

// One server of the list: how it was named and where it is.
struct Endpoint {
  std::string name;  // "host:port"
  sockaddr_in addr{};
};

// A grant the session holds, with everything needed to ask for it again.
struct HeldGrant {
  std::string feature;
  int tokens = 1;
  uint32_t flags = 0;  // the GETLICENSE flags without the mode bits
  std::vector<Criterion> criteria;
  // Not yet asked for again since the session was registered anew (a
  // recovery broke off before it came to this one).
  bool pending = false;
};

// A request of the session whose outcome is unknown: every try of it went
// unanswered, so the server may or may not have handled it. Before the
// session sends anything else, it sends these very bytes again (the same
// sequence number): a server that handled them answers from the reply it
// remembered, one that did not handles them now. Either way the answer
// settles what the server holds.
struct Unsettled {
  enum Kind {
    kCheckout,  // a checkout whose caller was told it failed: a grant goes back
    kReturn,    // a checkin: the grant has left the list already
    kReclaim,   // a held grant asked for again after a recovery
  } kind = kCheckout;
  Packet req{};
  long cid = 0;      // the session it was sent in
  sockaddr_in to{};  // and the server
  HeldGrant grant;   // kCheckout, kReclaim: the grant asked for
};

// A grant the application has given back whose return no server has
// confirmed. The library owns it from then on: it is off the list of held
// grants, it is never asked for again, and its RETURN goes to the session
// it was held in before that session's next request. A session left
// behind (a restart, a new master) took the grant with it.
struct OwedReturn {
  std::string feature;
  unsigned long session = 0;  // State::session_no of the session that held it
};

struct Connection::State {
  Options opt;

  std::mutex mu;
  std::unique_lock<std::mutex>* lock = nullptr;  // the holder's lock, for waits
  std::condition_variable cv;                    // wakes waits when stopping
  bool stopping = false;

  int sock = -1;
  std::vector<Endpoint> servers;  // the resolved list
  Endpoint current;               // the server in use
  bool open = false;

  // Identity written into every request.
  int32_t pid = 0;
  uint16_t handle = 0;
  std::string user, host, display;
  std::string feature;  // the one named at open()

  long cid = 0;
  long server_pid = 0;
  // The session secret the server gave at INIT, sent in every later request
  // of the session; all zero when the server gave none.
  unsigned char secret[tlmd::net::kLenSecret] = {};
  // The administration key: administrative requests carry a MAC made with
  // it. Empty when none was read.
  tlmd::util::Secret admin_key;
  // Why Options::admin_key_file could not be read, for Connection::key_error.
  std::string key_error;
  std::atomic<long> ready_secs{0};

  // Sequence numbers: the last one used, and the last one the server keeps a
  // reply for (every request but ALIVE and WHERERU). A new request avoids
  // both: the server answers a repeat of its remembered one with the old
  // reply.
  unsigned char seq = 0;
  unsigned char remembered_seq = 0;

  std::vector<HeldGrant> held;
  std::optional<Unsettled> unsettled;
  // Every try of the latest exchange with the server in use went unanswered:
  // a recovery looks for the master elsewhere first.
  bool current_silent = false;
  bool need_recovery = false;   // the server stopped answering, or the session was lost
  bool in_recovery = false;     // recovery's own requests must not start another
  std::vector<LostGrant> lost;  // reported through on_lost once the lock is released

  std::thread keeper;

  // Returns owed to the session that held their grants, oldest first.
  std::vector<OwedReturn> owed;
  // Sessions registered so far: it names the session in use.
  unsigned long session_no = 0;
};

// Transport (transport.cc).

// Resolves "host" or "host:port" (IPv4); false when it does not resolve.
bool resolve(const std::string& item, Endpoint* out);
// Splits a list of servers at commas and blanks.
std::vector<std::string> split_servers(const std::string& text);
// A fresh request of code with the session's identity and a new sequence
// number; other fields zero.
Packet build_request(Connection::State& s, char code);
// Sends req to 'to' and waits for the reply with its sequence number from
// that address, sending the same bytes again after each timeout. kOk,
// kServerDown when no reply came, kSendFailure.
int exchange(Connection::State& s, const sockaddr_in& to, const Packet& req, Packet* reply,
             int tries);
// Waits up to secs seconds, releasing the lock; false when the connection
// is being closed.
bool pause(Connection::State& s, double secs);
std::string endpoint_name(const sockaddr_in& addr);

// Session (session.cc).

// What a request needs besides its code and fields.
struct Ask {
  // An 'e' answer that the session check shows to be a refusal gives
  // kNotAdmin.
  bool admin = false;
  // Not null: a request that finds its session renewed (registered anew) is
  // not sent in the new session, and returns kOk with *renewed true.
  bool* renewed = nullptr;
  // A checkout: the grant it asks for, kept with the request when its
  // outcome is unknown.
  const HeldGrant* grant = nullptr;
  // Not null: set true when this very request was kept unsettled.
  bool* kept_unsettled = nullptr;
};

// Sends a request of the open session and handles what every request shares:
// 'W' (wait or kInitializing), a lost session (recovery, then the request is
// asked again), a server that stopped answering. fill writes the request's
// own fields. On kOk *reply holds the answer, whose letter the caller
// interprets. The same request is sent with one sequence number until it is
// answered: a recovery of the same session in between does not change it.
// When every try of a checkout (with Ask::grant) or a RETURN goes
// unanswered, the request is kept in State::unsettled, to be settled before
// the session's next request.
int request(Connection::State& s, char code, const std::function<void(Packet&)>& fill,
            Packet* reply, const Ask& ask = {});
// Sends State::unsettled again when it belongs to the session in use, and
// applies the answer; a request of another session is dropped. Then sends
// the returns owed to the session in use and drops those of sessions left
// behind. kOk when nothing is left unsettled, the transport's failure
// otherwise.
int settle(Connection::State& s);
// Gives the oldest grant of feature back (RETURN) and takes it off the list
// at once; kOk also when the session that held it is gone. kNotLicensed
// when the server knew of none. On any other failure the return is the
// library's to finish (State::unsettled or State::owed): the grant does not
// come back to the list.
int give_back(Connection::State& s, const std::string& feature);
// Registers again and asks again for every held grant; find_master first
// looks for the master among the servers of the list.
int recover(Connection::State& s, bool find_master, const std::string& feature = "");
// INIT to one endpoint, following 'T' to the master; the marker is
// net::kMarkerRestore for a reconnecting client, net::kMarkerFresh else.
int register_at(Connection::State& s, const Endpoint& where, char marker);
// Writes a GETLICENSE for g into req.
void fill_getlicense(Packet& req, const std::string& feature, uint32_t flags, int tokens,
                     const std::vector<Criterion>& criteria);

// Field readers of a reply.
long reply_hex(const Packet& p, int offset, int width);
uint32_t reply_le(const Packet& p, int offset, int width);
std::string reply_text(const Packet& p, int offset, int width);
char letter(const Packet& p);

// One ALIVE through the request loop: kOk, or why the session is not fine.
int keep_alive_locked(Connection::State& s);
// Hands each lost grant to Options::on_lost and empties the list.
void report_lost(Connection::State& s, std::vector<LostGrant>& lost);

// Runs f() under the connection's mutex (kBadInstance when need_open and the
// connection is not open), then reports grants lost meanwhile with the
// mutex released, so that on_lost may call the connection again.
template <class F>
int with_session(Connection::State& s, bool need_open, F&& f) {
  std::vector<LostGrant> lost;
  int rc;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    s.lock = &lk;
    rc = need_open && !s.open ? static_cast<int>(kBadInstance) : f();
    s.lock = nullptr;
    lost.swap(s.lost);
  }
  report_lost(s, lost);
  return rc;
}

// Runs its function when it goes out of scope.
struct Guard {
  std::function<void()> f;
  ~Guard() { f(); }
};

}  // namespace tlm
