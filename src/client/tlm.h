// libtlm: the client library of the licence server.
//
// An application opens a Connection to one of its site's servers, checks
// tokens of named features out and back in, and closes it. The library keeps
// the session alive, retries lost datagrams without ever asking twice for
// the same thing (a retry repeats the request's sequence number, and the
// server answers a repeat with the reply it already sent), waits out a
// server's initialization period, and recovers from a server restart or a
// change of master: it registers again as a reconnecting client and asks
// again for every grant it held, so that it gets them back at once. Tokens
// it cannot get back are reported through Options::on_lost, never dropped
// silently.
//
// Every operation returns a status code: 0 (kOk) or one of the negative
// codes below; status_text() explains one to a person.
//
// Threads: a Connection may be used from several threads; its requests are
// serialised by a mutex of its own, which its keep-alive thread also takes.
// Connections share nothing, and the library keeps no session state outside
// them: its only shared data are the counter that gives each connection its
// handle and the per-thread buffer of status_text().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tlm {

// Status codes.
enum Status : int {
  kOk = 0,
  kError = -1,
  kInitializing = -2,  // 'W': the server is in its initialization period
  kNoLicenses = -3,    // 'N': none free now
  kServerDown = -4,    // no answer from any server after the retries
  kHostUnknown = -7,   // a server name does not resolve
  kSocketFailure = -8,
  kSendFailure = -9,
  kLicenseLost = -10,  // a held grant could not be got back
  kNotLicensed = -12,
  kUnavailable = -13,          // the server does not serve this request ('F')
  kNoSuchFeature = -15,        // 'n', or an INIT that names an unknown feature
  kClientInvalid = -16,        // 'e' / 't' that recovery could not mend
  kInsufficientServers = -17,  // 'M': no quorum, no master
  kCantWrite = -18,            // PUTDATA 'w'
  kCantRead = -19,             // GETDATA 'r'
  kNotAdmin = -20,             // an administrative request refused
  kInvalidArgument = -29,
  kDenied = -45,
  kBadInstance = -48,  // the connection is not open
  // The administration key named by Options::admin_key_file cannot be read
  // (Connection::key_error() says why); the request was not sent.
  kBadKey = -50,
  // 'X': over a limit of the server for this host (its sessions, its
  // requests a second) or for the user's data files; asking again at once
  // does not help.
  kOverLimit = -51,
};

// The port a server uses when none is given: the services entry
// "orva_lm/udp", else 7371.
int default_port();

// The first item of servers (each "host" or "host:port", or several of them
// separated by commas or blanks) whose host is empty or whose port is not a
// number 1 to 65535; "" when every item is well formed. Whether the names
// resolve is not looked at.
std::string malformed_server(const std::vector<std::string>& servers);

// The servers a connection with Options::servers = servers tries, in order:
// each item of servers split at commas and blanks; when there is none,
// those of $TLM_SERVERS; when still none, "localhost".
std::vector<std::string> server_items(const std::vector<std::string>& servers);

// How a checkout behaves when no token is free.
enum class Mode {
  kRefuse,    // return kNoLicenses at once
  kQueue,     // join the feature's wait queue and wait (see CheckoutRequest)
  kPosition,  // only tell the position in the queue (-1 when not queued)
  kWithdraw,  // leave the queue
};

// One selection criterion: the pack's vendor data compared with value.
struct Criterion {
  uint8_t type = 0;  // 128 + k compares vendor-data field k
  uint8_t op = 0;
  std::string value;  // at most 14 characters
};

// Who may share a shared slot: the identity parts that must match.
inline constexpr uint32_t kShareUser = 0x100, kShareHost = 0x200, kShareDisplay = 0x400;

struct CheckoutRequest {
  std::string feature;
  int tokens = 1;
  bool shared = false;
  uint32_t share_mask = 0;  // kShare* bits; 0 = all three
  Mode mode = Mode::kRefuse;
  std::vector<Criterion> criteria;  // at most 6
  // kQueue: how long to wait for a token, polling the position every
  // poll_secs; 0 = return kNoLicenses with the position once queued.
  int queue_wait_secs = 0;
  int poll_secs = 2;
};

struct CheckoutResult {
  long slot = 0;            // slot index of the grant ('K')
  int position = -1;        // queue position ('q'), -1 when not queued
  int servers = 0;          // the pack's server count
  int over_soft_limit = 0;  // tokens above the pack's soft limit
};

// A grant the connection holds, as holdings() lists it.
struct Holding {
  std::string feature;
  int tokens = 0;
};

// A grant lost in recovery, as Options::on_lost reports it.
struct LostGrant {
  std::string feature;
  int tokens = 0;
  int status = 0;  // why it could not be had again
};

struct Options {
  // Servers as "host" or "host:port"; empty = the environment variable
  // TLM_SERVERS (the same items separated by commas or blanks), and when
  // that is unset or empty too, "localhost". open() answers
  // kInvalidArgument for an item malformed_server() finds.
  std::vector<std::string> servers;
  // The identity sent with every request; empty = the login name, this
  // host's name and $DISPLAY.
  std::string user, host, display;
  int timeout_ms = 1000;   // wait for one reply
  int tries = 4;           // sends of one request before the server counts as down
  int max_wait_secs = 60;  // longest initialization period honoured by waiting
  // ALIVE from a background thread every keepalive_secs; with the thread
  // off the caller calls keep_alive() itself.
  bool keepalive_thread = true;
  // The waits between two ALIVEs are drawn between half of keepalive_secs
  // and the whole. A server's initialization period must cover it (see the
  // README), so that a restarted server hears from every holder in time.
  int keepalive_secs = 10;
  // Called (from the thread doing the recovery) for each grant that could
  // not be got back after a restart or a change of master.
  std::function<void(const LostGrant&)> on_lost;
  // The file of the server's administration key (32 bytes, mode 0600 or
  // stricter); empty = none. A server that has a key serves administrative
  // requests (set_verbosity, zero_log, dump, shutdown, reread, and bury of
  // another session) only with a MAC made with it. The file is read by the
  // first administrative request; while it cannot be read, every
  // administrative request answers kBadKey without being sent.
  std::string admin_key_file;
};

// The reply of WHERERU.
struct WhereInfo {
  std::string server;     // the answering server's host name
  char availability = 0;  // 'L' available, 'F' served but none free, 'N' not served
  char master = 0;        // 0 this server is master, 'M' none, 'm' another
  long available = 0;     // tokens available to this client (with a feature)
  long ready_secs = 0;    // seconds left of its initialization period
  int peers = 0;          // servers in its peer table
};

// One holder of tokens, from ULIST.
struct UserRecord {
  long cid = 0;
  int handle = 0;
  std::string user, host, display, group;
  long pid = 0;
  long alive_time = 0, started_time = 0, hold_until = 0;
  long since = 0;  // when the grant was made; 0 when the server does not say
  char state = 0;  // 'C' connected, 'H' held, 'D' pack without master
  int tokens = 0;  // the slot's tokens
  int pack_number = 0, pack_subnumber = 0;
  int lid = 0;
  int share_count = 0;
};

// Counts of a feature (FEATUREINFO) or of one pack (PACKINFO).
struct FeatureRecord {
  std::string feature, alias, vendordata;
  int pack_number = 0, pack_subnumber = 0;  // packs only
  long licenses = 0;                        // 0x0FFFFFFF = unlimited
  long reserved_total = 0, in_use_reserved = 0, in_use_free = 0, softlimit = 0;
  long reserved_for_me = 0, available_to_me = 0;
};

// A count of the statistics, keyed by a request code or a status letter.
struct KeyedCount {
  char key = 0;
  uint64_t count = 0;
};

// A feature's counts since it came into the server's catalogue.
struct FeatureStats {
  std::string feature;
  uint64_t grants = 0;
  uint64_t returns = 0;    // grants given back, however they ended
  uint64_t denials = 0;    // requests refused with no token free ('N')
  uint64_t queued = 0;     // requests that joined the wait queue
  uint64_t queue_now = 0;  // clients in the wait queue now
  uint64_t in_use = 0;     // tokens in use now
};

// The server's counts since start-up (STATS).
struct ServerStats {
  char master = 0;  // the group's master, as WhereInfo::master
  uint64_t uptime_secs = 0;
  uint64_t started = 0;  // seconds since 1970
  uint64_t resent = 0;   // replies sent again to a repeated request
  // Datagrams that reached no handler, by cause.
  uint64_t dropped_version = 0, dropped_filter = 0, dropped_client = 0, dropped_long = 0;
  uint64_t dropped_ping = 0;              // PINGs from no peer, or failing the group key
  uint64_t clients = 0, clients_max = 0;  // sessions registered now, and the most at once
  uint64_t zombies_buried = 0, holds_expired = 0;
  uint64_t peers = 0, peers_up = 0;  // servers of the group, this one included
  // Usage history events recorded, and lost (its queue full, its database
  // not written); 0 from a server without a usage history.
  uint64_t usage_events = 0, usage_lost = 0;
  // Refused over a limit: INITs of a host at its most sessions, INITs and
  // PUTDATAs over its request rate, datagrams of no session left unanswered
  // over its reply rate, SETZOMBIE and SETHOLD above the most allowed,
  // PUTDATAs over a data quota.
  uint64_t limit_sessions = 0, limit_rate = 0, limit_replies = 0, limit_timers = 0, limit_data = 0;
  // Requests received by code ('?' sums the codes the server does not
  // know), replies sent by status letter; only counts above 0.
  std::vector<KeyedCount> requests, replies;
  std::vector<FeatureStats> features;  // in name order
};

class Connection {
 public:
  explicit Connection(Options options = {});
  ~Connection();  // close()s when still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers with the first server of the list that answers (naming
  // feature when not empty); a 'T' answer moves to the master it names.
  int open(const std::string& feature = "");
  // Gives back every token (BYE) and stops the keep-alive thread.
  int close();
  bool is_open() const;

  int checkout(const CheckoutRequest& req, CheckoutResult* result = nullptr);
  // Gives back the oldest grant of feature (RETURN). From the call on, the
  // return is the library's: the grant leaves holdings() at once, whatever
  // the answer, and is never asked for again from any server. When the
  // server did not confirm it (kServerDown, kInsufficientServers and the
  // like during a restart or a change of master), the library finishes it
  // in the background: the session that held the grant gets its RETURN
  // before its next request (the keep-alive's included), and a session
  // left behind took the grant with it. kNotLicensed: the server held none.
  int checkin(const std::string& feature);
  // One ALIVE, with recovery when the session is gone.
  int keep_alive();

  int set_hold(long secs);
  int get_hold(long* secs);
  int set_hold_by(uint32_t mask);  // 1 user, 2 host, 4 display
  int get_hold_by(uint32_t* mask);
  int set_zombie(long secs);

  int where(const std::string& feature, WhereInfo* out);
  int users(const std::string& feature, std::vector<UserRecord>* out);
  int features(std::vector<FeatureRecord>* out);  // every feature, by name
  int feature_info(const std::string& feature, FeatureRecord* out);
  int packs(const std::string& feature, std::vector<FeatureRecord>* out);  // "" = every pack

  int get_data(const std::string& name, std::string* text);
  int put_data(const std::string& name, const std::string& text, bool raw = false);
  int delete_data(const std::string& name);

  // Administrative and log requests. The administrative ones carry a MAC
  // made with the key of Options::admin_key_file when one is named (kBadKey
  // when it cannot be read), and answer kNotAdmin when the server refuses
  // them: this host is not an administrative one, or the server has a key
  // and the request carried no valid MAC of it.
  int log(const std::string& text);  // LOG_WITH_DATE_USER
  int get_verbosity(int* level);
  int set_verbosity(int level);
  int zero_log();
  int dump();
  int release(std::string* text);
  int log_file(std::string* path);
  int shutdown();  // DIE
  // Ends the session cid (BURY): its tokens go back and it is answered as
  // dead from then on. Another client than this connection's own may only be
  // buried from an administrative host (kNotAdmin); kClientInvalid when no
  // session has that CID.
  int bury(long cid);
  // Has the server read its pack file again (REREAD). kOk with what changed
  // in *text; kError with the reason in *text when the file could not be
  // read or holds a bad line (nothing changed then); kNotAdmin when this host
  // may not ask; kUnavailable from a server that does not know the request.
  int reread(std::string* text);
  // The server's counts since start-up (STATS); kUnavailable from a server
  // that does not know the request.
  int stats(ServerStats* out);

  // Why the administration key could not be read, naming its file (never
  // its bytes), after a request answered kBadKey; "" once it has been read.
  std::string key_error() const;

  // The server now in use ("host:port"), its pid, the CID, and the seconds
  // until it is ready.
  std::string server() const;
  long server_pid() const;
  long cid() const;
  long ready_secs() const;
  // The grants this connection holds, oldest first: what the server lists
  // for it once every request has been answered and every return the
  // library owns (see checkin) is settled. A grant given back is never on
  // it.
  std::vector<Holding> holdings() const;

  struct State;  // the session, held privately

 private:
  std::unique_ptr<State> state_;
};

// The message for code: "Server <server> [<feature>]: <text>"; uses the
// connection's seconds until ready for kInitializing. The text lives in a
// buffer of the calling thread, overwritten by its next call.
const char* status_text(const Connection* conn, const char* server, const char* feature, int code);
// Copies at most size - 1 characters of status_text into dest; the count.
size_t status_text_copy(const Connection* conn, const char* server, const char* feature, int code,
                        char* dest, size_t size);

}  // namespace tlm
