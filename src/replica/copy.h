// A shadow server's copy of the master's sessions and grants, and the
// records that carry them.
//
// The master tells its shadows each change of its books as one record:
// a session began or changed (its whole state), a session ended, a grant
// was made, a grant went back. A snapshot is a reset followed by a session
// record and grant records per session. Records are binary, little-endian,
// with texts as a length byte and the bytes; each starts with its kind
// letter, so that a datagram holds as many as fit, in order.
//
// The copy is kept apart from the server's own books: a shadow grants
// nothing from it and lists nothing of it; only a take-over (replica.h)
// enters it into the books.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "clients/clients.h"

namespace tlmd::replica {

// Record kinds (the first byte of a record).
enum RecordKind : unsigned char {
  kRecSession = 'C',    // a session began or changed: its whole state
  kRecEnd = 'E',        // a session ended
  kRecGrant = 'G',      // a grant was made
  kRecUngrant = 'R',    // a grant went back
  kRecReset = 'Z',      // the start of a snapshot: forget everything
  kRecPack = 'P',       // the number the following compact records give a pack
  kRecGrantRef = 'g',   // a grant, its pack by number
  kRecUngrantRef = 'r'  // a grant went back, its pack by number
};

// The most pack numbers of compact records.
inline constexpr uint32_t kMaxPackRefs = 1 << 16;

// The longest record: a session record with the longest names.
inline constexpr size_t kMaxRecord = 256;

// One grant as the copy keeps it: the pack by name and number, the master's
// slot (grants that share a slot name the same one) and the slot's tokens.
struct CopyGrant {
  std::string feature;
  int32_t number = 0;
  int32_t subnumber = 0;
  int32_t slot = 0;
  int32_t tokens = 0;
  bool shared = false;  // a shared slot (opened by one client, joined by others)
};

// One session: what a take-over needs of it, with hold_until turned into
// the seconds left (clocks differ between servers) and started_time into
// a wall-clock date.
struct CopySession {
  clients::SessionCopy s;
  int32_t hold_left = 0;  // seconds of hold left when it was sent; 0 = none
  int64_t started_wall = 0;
  std::vector<CopyGrant> grants;  // oldest first
};

// A pack as compact records name it by number.
struct PackKey {
  std::string feature;
  int32_t number = 0;
  int32_t subnumber = 0;
};

struct Copy {
  std::vector<PackKey> packs;  // the pack numbers of compact records
  uint64_t gen = 0;            // the ledger generation the copy follows
  uint64_t applied = 0;        // the last record number applied
  bool valid = false;          // built from a snapshot of gen
  std::map<int32_t, CopySession> sessions;
  uint64_t faults = 0;  // records that named a session or grant it lacks
};

// A record being written or read: bounds-checked both ways.
struct RecordWriter {
  unsigned char b[kMaxRecord];
  size_t len = 0;
  void u8(uint32_t v);
  void u16(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void text(const char* s);
  void uvar(uint32_t v);  // 7 bits a byte, least significant first
};
struct RecordReader {
  const unsigned char* p;
  size_t left;
  bool ok = true;
  uint32_t u8();
  uint32_t u16();
  uint32_t u32();
  uint64_t u64();
  std::string text();
  uint32_t uvar();
};

// The records of each change.
void put_session(RecordWriter& w, int32_t cid, const CopySession& cs);
void put_end(RecordWriter& w, int32_t cid);
void put_grant(RecordWriter& w, int32_t cid, const CopyGrant& g);
void put_ungrant(RecordWriter& w, int32_t cid, const CopyGrant& g);
void put_reset(RecordWriter& w);
// The compact forms the master's stream uses: a pack's number once, then
// grants and grants gone back that name it by that number.
void put_pack(RecordWriter& w, uint32_t ref, const PackKey& key);
void put_grant_ref(RecordWriter& w, int32_t cid, uint32_t ref, const CopyGrant& g);
void put_ungrant_ref(RecordWriter& w, int32_t cid, uint32_t ref, int32_t slot);

// Applies the record at r to copy; false when it cannot be read (the copy
// is then not to be trusted). A record that names a session or grant the
// copy lacks is counted in copy.faults and changes nothing.
bool apply_record(Copy& copy, RecordReader& r);
// Reads past the record at r; false when it cannot be read.
bool skip_record(RecordReader& r);

// What a datagram of records did to a copy.
enum class Taken {
  kApplied,   // every record it lacked is applied (those it had are skipped)
  kGap,       // it starts past the next number: nothing applied
  kOtherGen,  // the copy follows another generation, or none: nothing applied
  kBad        // a record could not be read: the copy is no longer valid
};
// Applies records first..first+count-1, read from the len bytes at p, to
// copy, strictly in order: the numbers it has applied already are skipped,
// a datagram that starts past copy.applied + 1 changes nothing.
Taken take_records(Copy& copy, uint64_t gen, uint64_t first, int count, const unsigned char* p,
                   size_t len);

// The most parts a snapshot may have: a part that claims more is refused
// (1 << 20 parts carry some 390 MB of records).
inline constexpr int kMaxParts = 1 << 20;

// A snapshot being taken in: its parts, kept until every one has come, in
// whatever order and however often they come.
struct Assembly {
  uint64_t gen = 0;
  uint64_t at = 0;  // the record number the snapshot stands at
  int parts = 0;
  int have = 0;
  std::vector<std::vector<unsigned char>> got;  // count (2 bytes) and records, per part
};
// Takes part `part` of `parts` of the snapshot at `at` of generation gen,
// holding count records in the len bytes at p; a part of another snapshot
// starts the assembly again. True when every part has come.
bool take_part(Assembly& a, uint64_t gen, uint64_t at, int part, int parts, int count,
               const unsigned char* p, size_t len);
// The first part not come yet (0 when none is missing).
int first_missing(const Assembly& a);
// Builds the copy a complete assembly carries into *out (valid, of its
// generation, standing at its number); false when a record cannot be read.
bool build_copy(const Assembly& a, Copy* out);

// The session of cid in the server's own books (in use), as a record
// would carry it at now.
CopySession session_of(long cid, time_t now, bool with_grants = true);
// The server's own books as a copy: every session in use with its grants.
Copy copy_of_books(time_t now);

// The copy as text, a line per session and per grant in CID order, without
// times: equal on master and shadow when the shadow's copy is complete.
std::string copy_text(const Copy& copy);

}  // namespace tlmd::replica
