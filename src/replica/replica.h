// Replication of the master's books to its shadows, and the take-over that
// carries them on.
//
// The group master turns every movement of the token ledger and every
// change of a session into a numbered record (copy.h) and sends them to each
// shadow that is up, as many to a datagram as fit: when they fill one, or
// kFlushMs after the oldest, busy or idle. A new
// session is told kSessionWaitMs after its INIT with the grants it holds
// then; until then its movements make no records. The
// request path never waits for a shadow. A shadow applies them strictly in
// order to its copy, kept apart from its own books, and keeps a datagram
// that comes past a gap until the gap is filled. It acknowledges what it
// has applied; when it sees a number it lacks (a lost datagram, or a PING
// that announces more than it has), when it follows a new master or when
// its copy cannot be trusted, it asks, at most every kAskEveryMs: the master
// sends the missing records again while it keeps them (kRingRecords), else
// a snapshot of its whole books in as many datagrams as it takes, from
// which the shadow starts again.
//
// Each server says in its PINGs what its books are (redundancy::LedgerState):
// 'M' while it serves as master, 'C' while its copy of the master's books is
// complete, 'I' while it catches up; a change of letter is announced at
// once. A shadow whose copy is complete and that becomes master takes the
// copy over whole: its sessions and grants enter the books, and no
// initialization period is needed. Any other take-over falls back to the
// initialization period. A serving master keeps the role while a server of
// a higher address catches up; once that server has acknowledged every
// record, the master hands the role over: it says 'C' from then on, the
// election moves the role, and the new master carries the books on.
//
// Datagram layout (request code '=', after the PING's MAC trailer rules):
// byte 8 the kind ('D' records, 'S' a snapshot part, 'A' an
// acknowledgement, 'N' an ask); 9 the ledger generation (binary(8)); 17 the
// first record's number ('D'), the number the snapshot stands at ('S'), or
// the last number the shadow applied ('A', 'N'); 25 the records it holds
// (binary(2)); 27 and 31 the part and the parts of a snapshot ('S',
// binary(4) each), or in an ask the first part the shadow lacks of the
// snapshot it is taking in, whose number is at 35 (binary(8)); records from
// 44 to the trailer at 414.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc/ledger.h"
#include "catalogue/catalogue.h"
#include "net/packet.h"
#include "net/request.h"
#include "redundancy/master.h"
#include "replica/copy.h"

namespace tlmd::replica {

// Records the master keeps for sending again.
inline constexpr size_t kRingRecords = 16384;
// The longest a record waits for more to fill its datagram, busy or idle:
// fewer, fuller datagrams; the shadows lag this much behind at most.
inline constexpr int64_t kFlushMs = 2;
// The longest a changed session waits before its record is written, busy or
// idle. A session's first record tells the grants it holds then, and its
// movements before it make no records, so that a session that begins and
// ends within it (a short query, a check-out soon given back) makes none at
// all. A record about a told session (a grant) writes its change first. A
// master lost within it loses only such young sessions: their clients
// register again at the new master.
inline constexpr int64_t kSessionWaitMs = 10;
// How often a shadow that lacks records asks, and acknowledges.
inline constexpr int64_t kAskEveryMs = 200;
inline constexpr int64_t kAckEveryMs = 200;
// A shadow behind what its master's PING announced for this long asks.
inline constexpr int64_t kBehindMs = 300;
// Datagrams past a gap a shadow keeps for when the gap is filled.
inline constexpr size_t kEarlyMax = 1024;
// Datagrams sent for one ask, and the least time between two answers to
// the same shadow.
inline constexpr int kBurst = 64;
inline constexpr int64_t kAnswerEveryMs = 50;

// The datagram kinds (byte 8).
enum MessageKind : unsigned char {
  kMsgRecords = 'D',
  kMsgPart = 'S',
  kMsgAck = 'A',
  kMsgAsk = 'N'
};

struct Record {
  uint64_t seq;
  uint16_t len;
  unsigned char b[kMaxRecord];
};

// The latest records, oldest first, in one block taken when the first
// record comes (kRingRecords of them): a record costs no allocation.
struct RecordRing {
  std::vector<Record> slots;
  size_t head = 0;  // the oldest
  size_t count = 0;
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  const Record& front() const { return slots[head]; }
  const Record& operator[](size_t i) const { return slots[(head + i) % slots.size()]; }
  // The slot of a new newest record, the oldest one dropped when full;
  // throws std::bad_alloc when the block cannot be had.
  Record& push() {
    if (slots.empty()) slots.resize(kRingRecords);
    if (count == slots.size()) {
      head = (head + 1) % slots.size();
      --count;
    }
    return slots[(head + count++) % slots.size()];
  }
  void clear() { head = count = 0; }
};

// A snapshot of the master's books standing at record `at` of generation
// gen, as the datagrams that carry it (unsigned).
struct Snapshot {
  uint64_t gen = 0;
  uint64_t at = 0;
  std::vector<net::Packet_t> parts;
};

// A shadow, as the master sees it.
struct Link {
  net::Addr_t addr{};
  sockaddr_in dest{};
  uint64_t acked = 0;  // the last record it said it applied (of gen acked_gen)
  uint64_t acked_gen = 0;
  int64_t last_answer_ms = 0;
  std::shared_ptr<const Snapshot> snapshot;  // the one it is taking in
};

struct MasterSide {
  uint64_t gen = 0;       // this master's ledger generation; 0 = not master
  uint64_t last_seq = 0;  // the number of the last record made
  uint64_t sent = 0;      // the last record sent to the shadows
  RecordRing ring;
  // The packs compact records name by number, and where each pack's number
  // is (checked against the pack: a freed pack's block may hold another).
  std::vector<PackKey> pack_refs;
  std::unordered_map<const catalogue::Pack*, uint32_t> ref_of_pack;
  // Bytes of the records not sent yet, and when the oldest of them was made:
  // they leave when they fill a datagram, or kFlushMs after the oldest.
  size_t unsent_bytes = 0;
  int64_t unsent_since_ms = 0;
  // Sessions changed since their last record, oldest first with when each
  // changed: written before the next record about them, or kSessionWaitMs
  // after the change. By CID, when its entry was made (0: none).
  struct Dirty {
    int32_t cid;
    int64_t ms;
  };
  std::vector<int64_t> dirty;
  std::deque<Dirty> dirty_list;
  // By CID: the shadows have been told of the session (a record, or a
  // snapshot that holds it), so its end is to be told too.
  std::vector<unsigned char> known;
  std::vector<Link> links;
  std::shared_ptr<const Snapshot> snapshot;  // the latest built
  // The datagrams of a batch's records and where each goes (kept for the
  // next batch's, so that sending allocates nothing).
  std::vector<net::Packet_t> batch;
  std::vector<const net::Packet_t*> batch_to;
  std::vector<sockaddr_in> batch_dests;
  // Handing the role to a peer with a higher address whose copy is complete:
  // its PINGs say 'C', so that the election moves the role to that peer.
  bool yielding = false;
};

struct ShadowSide {
  Copy copy;
  net::Addr_t master{};     // whose books the copy follows; null = none yet
  uint64_t master_gen = 0;  // its generation, as its PINGs and records say
  uint64_t seen = 0;        // the highest record number seen from it
  int64_t behind_since_ms = 0;
  Assembly snapshot;  // the one being taken in
  // Datagrams of records that came past a gap, by their first number:
  // kept (not applied) until the gap is filled, at most kEarlyMax.
  std::map<uint64_t, net::Packet_t> early;
  int64_t last_ask_ms = 0;
  int64_t last_ack_ms = 0;
  uint64_t last_acked = 0;
  // It was master and gave its books up with the role: it has nothing to
  // offer a take-over until it follows a master again.
  bool gave_up = false;
};

struct ReplicaCounts {
  uint64_t records = 0;        // records made as master
  uint64_t datagrams_out = 0;  // replication datagrams sent
  uint64_t resent = 0;         // records sent again
  uint64_t snapshots = 0;      // snapshots built
  uint64_t applied = 0;        // records applied as shadow
  uint64_t asks = 0;           // asks sent as shadow
  uint64_t dropped = 0;        // datagrams not taken (wrong sender, generation, malformed)
  uint64_t taken_over = 0;     // sessions taken over whole
};

struct ReplicaState {
  MasterSide out;
  ShadowSide in;
  ReplicaCounts counts;
  char announced = 0;  // the ledger letter the last PINGs carried
};
extern ReplicaState replica_state;

// Sets the hooks of the ledger, the client table and the election.
void init_replica();
// Back to the start (no copy, not sending); the hooks stay.
void reset_replica();

// A replication datagram from a peer (the dispatcher has checked its
// trailer when there is a group key).
void receive(const net::Packet_t& pkt, const net::Request& r);
// The end of a batch, and the timer while the loop waits: the records made
// leave when they fill a datagram, or when the oldest has waited kFlushMs.
// Sessions changed kSessionWaitMs ago are written first, so that one that
// begins and ends in between makes no record. With idle (the loop is about
// to wait), while a higher server with a complete copy waits for the role,
// every change and record leaves at once: its acknowledgement can then
// reach the last record, which the hand-over waits for.
void flush(bool idle = false);
// The timer: a shadow asks and acknowledges. Runs before every datagram and
// after every wait.
void tick();
// Milliseconds until tick (or, on the master, flush) wants to run again, or
// -1 when only the usual timer is needed.
long tick_wanted_ms();

// This server's books as its PINGs announce them.
redundancy::LedgerState ledger_state();
// This server has just become group master: takes its copy over when it is
// complete (true), else starts a new generation with its books as they are.
bool take_over(time_t now);

// The datagrams (unsigned) of a snapshot of books standing at record at of
// generation gen: a reset, then each session and its grants.
// With packs, the pack numbers of the compact records that follow it are
// told first.
std::vector<net::Packet_t> snapshot_parts(const Copy& books, uint64_t gen, uint64_t at,
                                          const std::vector<PackKey>* packs = nullptr);

// The books as replicated, for the dump: the master's own, or the shadow's
// copy, as copy_text lines after a line of where it stands.
std::string dump_text(time_t now);

}  // namespace tlmd::replica
