// The client table: one record per CID and the sessions they stand for.
//
// The table is created at start-up with 50 zeroed records and its visible
// size grows by 50, to at most 65536 records, since a CID travels as four hex
// digits. The block behind it grows geometrically and may move: records are
// addressed by CID, never through a pointer kept across a growth, and the
// records past the visible size are never touched. This module registers
// clients (INIT), checks every later request against its session (CID, pid,
// handle and address, and the session secret when the client took one),
// keeps sessions alive (ALIVE) and ends them (BYE, burial).
//
// A session secret is 16 random bytes given at INIT to a client that asks
// for one; only a request that carries them may act on that session. The
// record's copy (and the INIT reply kept for resends, which carries it) is
// wiped when the record is freed, reused or moved by a growth.
//
// Three indexes stand in for walks over the table: the free CIDs (for
// NEW_CLIENT), the held CIDs (for the grant's held pass) and the sessions of
// each process (for ALIVE of all sessions). A record's state changes only
// through set_state, which keeps them; index_faults checks them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "net/addr.h"
#include "net/request.h"
#include "util/bitset.h"
#include "util/identity.h"

namespace tlmd::catalogue {
struct Grant_t;
class LedgerKey;
}  // namespace tlmd::catalogue

namespace tlmd::clients {

inline constexpr long kTableStep = 50;
// CIDs 1..65535: the most records the table ever has.
inline constexpr long kMaxClients = 65536;

enum ClientState : int32_t { kFree = 0, kHeld = 1, kActive = 2, kDead = 3 };

// A client's grants, oldest first, owned by its record. Anyone reads them;
// only the token ledger changes them, through the grant-list functions
// below that take its key.
class GrantList {
 public:
  constexpr operator const catalogue::Grant_t*() const { return first_; }
  const catalogue::Grant_t* first() const { return first_; }
  const catalogue::Grant_t* operator->() const { return first_; }

 private:
  friend void append_grant(const catalogue::LedgerKey&, long, catalogue::Grant_t*);
  friend catalogue::Grant_t* unlink_grant(const catalogue::LedgerKey&, long,
                                          const catalogue::Grant_t*);
  friend catalogue::Grant_t* take_grants(const catalogue::LedgerKey&, long);
  friend void destroy_client_table();
  catalogue::Grant_t* first_;
};

// Why a session ends or its tokens go, for the ledger's record of them.
enum class EndReason : int32_t {
  kGone,        // BYE without a hold, or the end of its last held token
  kZombie,      // silent past its zombie interval
  kHoldExpiry,  // its hold period ran out
  kBuried,      // an administrative BURY of this client
  kNotMaster,   // a pack it holds is granted by another server now
  kPackRemoved  // a pack it holds left the catalogue
};

struct Client {
  net::Packet_t last_reply;  // last reply other than ALIVE, for resends
  unsigned char last_seq;    // sequence byte of last_reply; 0 when free
  int32_t pid;
  int32_t handle;    // -1 once freed
  net::Addr_t addr;  // address the client registered from
  int32_t state;     // ClientState; changed only by set_state
  time_t alive_time;
  int32_t zombie_secs;
  int32_t hold_secs;
  time_t hold_until;
  uint32_t holdby;  // 1 user, 2 host, 4 display
  time_t started_time;
  time_t check_time;
  util::Identity who;
  GrantList grants;  // oldest first; owned by the record
  // Said BYE and is held for its tokens: the session is over, and takes no
  // more tokens (its held ones go to a new client that matches it).
  bool departed;
  // The pack whose tokens this server gave up when another server became
  // its master; the session's next ALIVE is answered 'm' with its name.
  // Empty when none.
  char moved_pack[net::kLenFeature + 1];
  // The other sessions of the same pid and address, while the record is in
  // use: a list through the records, 0 at either end (clients.cc only).
  int32_t process_prev;
  int32_t process_next;
  // The session secret, when the client asked for one at INIT; never
  // logged, shown or dumped (clients.cc only).
  unsigned char secret[net::kLenSecret];
  bool has_secret;
  // The UDP port the session's INIT came from (network order), so that a
  // repeat of that INIT is told from a new one (clients.cc only).
  uint16_t init_port;
};

struct ClientTable {
  Client* rec = nullptr;
  long size = 0;           // visible records: CIDs below size
  long capacity = 0;       // records allocated; those from size on are untouched
  util::BitSet free_cids;  // the kFree records in 1..size-1
  util::BitSet held_cids;  // the kHeld records
  // The first record of each process's list of sessions in use, by pid
  // (high 32 bits) and IPv4 address (low 32 bits).
  std::unordered_map<uint64_t, int32_t> processes;
  // Records in use by the IPv4 address (host order) they registered from,
  // for the limit of sessions per host.
  std::unordered_map<uint32_t, int32_t> hosts;
  // Records not free (active, dead or held) now, and the most there were.
  long in_use = 0;
  long in_use_max = 0;
};

extern ClientTable client_table;

// What the client table asks of the token allocator above: give back every
// token the client holds and empty its grants list (burial, BURY), and note
// that a client's tokens are now held for it. Set by tlmd's connect_layers
// (through alloc::init_alloc).
struct ClientHooks {
  void (*release_grants)(long cid, time_t now, EndReason why) = nullptr;
  void (*hold_started)(long cid, time_t now) = nullptr;
  // A session began, ended, or changed what a take-over of it needs (state,
  // names, secret, hold and zombie settings): set by the replication to the
  // group's other servers (replica::init_replica); nullptr = none.
  void (*session_changed)(long cid) = nullptr;
};
extern ClientHooks client_hooks;

// Creates the table with 50 zeroed records, and lets the log name clients;
// false when memory is short.
bool create_client_table();
// Frees the table with the records' grants lists (not the slots they name).
void destroy_client_table();
// Back to no table and no clean-up yet (start-up and tests).
void reset_clients();
// True when the table exists and 0 < cid < size.
bool cid_in_table(long cid);
// Sets the state of record cid (0 <= cid < size) and moves it between the
// indexes; the one way a state changes.
void set_state(long cid, int32_t state);
// The lowest held CID above after, or -1 when there is none. A caller may
// bury the CID it was given before it asks for the next.
long next_held(long after);

// Records in use (active, held or dead) registered from the IPv4 address
// ipv4 (host order).
long host_sessions(uint32_t ipv4);

// The lowest free CID, growing the table when none is free; -1 when the table
// cannot grow.
long NEW_CLIENT();
// Registers a client in a new record; its CID goes to *cid. Returns the
// status letter: 'K', or 'e' when no record could be had.
char DO_INIT(time_t now, int32_t pid, const net::Addr_t& addr, int32_t handle, char marker,
             const char* user, const char* host, const char* display, long* cid);
// Gives the session of cid (in use) a fresh random secret and copies it to
// out (kLenSecret bytes), for its INIT reply.
void new_session_secret(long cid, unsigned char* out);
// Points the reply of a request at client cid's reply memory: from now on
// the request is answered as cid's and its reply remembered for resends.
void remember_replies(net::ReplyTo& reply, long cid);

// The session check: 0 < cid < size and the record's pid, handle and address
// (IPv4 only, not the port) are the request's.
bool valid_client(long cid, int32_t pid, const net::Addr_t& addr, int32_t handle);
// True when a request carrying secret (kLenSecret bytes; nullptr: none) may
// act on cid's session: the session has no secret, or secret is its own
// (compared in constant time).
bool session_secret_ok(long cid, const unsigned char* secret);
// True when cid's session said BYE and its record is only held: it may not
// take tokens.
bool client_departed(long cid);
// Marks a valid session alive at now and moves its hold end forward.
void touch_client(long cid, int32_t pid, const net::Addr_t& addr, int32_t handle, time_t now);
// Marks alive every session of the process pid at addr, whatever its
// handle, that the request carrying secret (nullptr: none) may act on: those
// without a secret and those whose secret it is.
void touch_process(int32_t pid, const net::Addr_t& addr, const unsigned char* secret, time_t now);
// True when cid names a record that a BURY request left dead.
bool client_is_dead(long cid);

// The ALIVE request; with all_sessions it first refreshes every session of
// the process that the request's secret may act on. Answers 'K', or 'M'/'m'
// when a pack it holds has no master here.
void alive_request(const net::Request& r);
// The BYE request: answers 'K', then keeps the record for its hold period
// when it has one and holds tokens, else buries it.
void bye_request(const net::Request& r);
// Gives back the client's tokens and frees its record; -1 when it was free.
int bury_client(long cid, time_t now, EndReason why = EndReason::kGone);
// Gives a valid session's record the names of its latest request.
void set_names(long cid, const util::Identity& who);

// Ledger only: the grant-list functions the token ledger keeps each
// client's grants with (cid in the table).
//
// Appends g (whose fields are set), with any grants linked after it, to the
// end of cid's grants.
void append_grant(const catalogue::LedgerKey& key, long cid, catalogue::Grant_t* g);
// Unlinks grant g from cid's grants and returns it to the caller, who owns
// it now; nullptr when the list does not hold it.
catalogue::Grant_t* unlink_grant(const catalogue::LedgerKey& key, long cid,
                                 const catalogue::Grant_t* g);
// Empties cid's grants and returns the list, which the caller owns now.
catalogue::Grant_t* take_grants(const catalogue::LedgerKey& key, long cid);
// Notes that the tokens cid held of the pack named pack_name were given up
// to another server, its master now: the next ALIVE says so ('m') and ends
// the session. The first pack noted is the one named.
void note_moved(long cid, const char* pack_name);

// A session as a take-over needs it: what identifies it, what it is
// allowed, and its state. Times are on the server clock.
struct SessionCopy {
  int32_t pid = 0;
  int32_t handle = 0;
  net::Addr_t addr{};
  uint16_t init_port = 0;
  int32_t state = kActive;  // kActive, kHeld or kDead
  bool departed = false;
  int32_t zombie_secs = 0;
  int32_t hold_secs = 0;
  time_t hold_until = 0;
  uint32_t holdby = 0;
  time_t started_time = 0;
  util::Identity who{};
  bool has_secret = false;
  unsigned char secret[net::kLenSecret] = {};
};
// The session of cid (in use) as a take-over needs it.
SessionCopy copy_session(long cid);
// Enters a session another server of the group kept at cid, alive at now:
// the table grows to hold cid. False, with nothing changed, when cid is out
// of range or in use, or memory is short.
bool install_session(long cid, const SessionCopy& s, time_t now);
// Tells the session hook that cid's session changed (when it is set).
void session_changed(long cid);

// The indexes of the table checked against walks over it, one line per
// fault (empty when they agree). Debug builds check them after every packet.
std::string index_faults();

// Notes the UDP port (network order) that the INIT registering cid came from.
void note_init_port(long cid, uint16_t port);
// The active session that the INIT of pid and handle from addr and port
// (network order) with sequence number seq repeats: the one registered by
// that very INIT, whose remembered reply is still the INIT's. 0 when there
// is none: the INIT is a new one.
long init_repeated_by(int32_t pid, const net::Addr_t& addr, int32_t handle, uint16_t port,
                      unsigned char seq);

}  // namespace tlmd::clients
