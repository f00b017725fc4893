// The token ledger: the one place where tokens move.
//
// Every change to the tokens of a slot (ntokens, share_count, the fields
// that set it aside for a queued client), to the in-use figures of a pack
// and its feature (in_use_resv, inuse_free), to the charge of a reservation
// entry (Resv_t::inuse) and to a client's grants list is made here, by one
// call per movement named for what happened. The catalogue's slot functions
// and the client table's grant-list functions that do the writing take a
// catalogue::LedgerKey, which only this module makes, so a write from
// anywhere else fails to compile. Each movement is told, after it is made,
// to the observers (replication, the usage recorder), as a plain Movement
// record with what replicating or recording it needs. The ledger logs the
// movements the log has always shown (issues, returns, set-asides); the
// request handlers decide which movement to make and answer the client.
//
// What the allocator does that moves no token (a refused GETLICENSE, a
// client joining or leaving a wait queue, a pack-file reread) is told to
// the notice observers as a Notice.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "alloc/grant.h"
#include "catalogue/catalogue.h"
#include "clients/clients.h"
#include "net/addr.h"
#include "net/request.h"
#include "util/identity.h"

namespace tlmd::policy {
struct Resv_t;
}

namespace tlmd::alloc {

struct Waiter_t;

// What happened to the tokens of a movement.
enum class MoveKind : int32_t {
  kGrant,        // a slot's tokens granted to a client
  kSharedGrant,  // a shared grant: a slot opened (tokens) or joined (0 tokens)
  kReclaim,      // a reconnecting client's grant after a restart or take-over
  kTakeOver,     // a held client's token given up to a matching requester
  kReturn,       // RETURN: a client gave a token back
  kHoldStart,    // the client left or fell silent; its tokens are held for it
  kHoldExpiry,   // the hold ran out: the tokens go back
  kSetAside,     // tokens set aside for a queued client
  kSetAsideEnd,  // a set-aside slot given back (client gone or too late)
  kRetired,      // tokens set aside in a pack that leaves the catalogue
  kBury,         // a session ended (BYE, zombie, burial): its tokens go back
  kRemove        // an administrative BURY of a client: its tokens go back
};
// The kind's name, for logs and tests ("grant", "take-over", ...).
const char* move_kind_name(MoveKind kind);

// One movement, as the observer is told it. The texts are copies.
struct Movement {
  MoveKind kind;
  int32_t cid;         // the client whose tokens moved
  util::Identity who;  // its user, host and display
  int32_t pid;
  net::Addr_t addr;
  char feature[catalogue::kMaxFeatureName + 1];  // the pack
  int32_t number;
  uint32_t pack_id;
  long slot;
  int32_t tokens;      // tokens that moved (0: a grant joined a shared slot)
  const char* reason;  // static text: why ("RETURN", "Zombie", ...)
  time_t time;
  // The pack itself, for an observer that reads its slot during the call
  // (never kept); nullptr when none.
  const catalogue::Pack* pack;
};

// Called after every movement, in the order the observers were added. With
// none (the default) a movement costs a check of the count.
using LedgerObserver = void (*)(const Movement& movement);
inline constexpr int kMaxObservers = 4;
// Adds an observer; adding one already there changes nothing. False when
// kMaxObservers are there already.
bool add_ledger_observer(LedgerObserver observer);
void clear_ledger_observers();
// Makes observer the only one (nullptr: none).
void set_ledger_observer(LedgerObserver observer);

// What a notice tells.
enum class NoticeKind : int32_t {
  kDenial,      // a GETLICENSE refused: status and cause
  kQueueEnter,  // a client joined a feature's wait queue
  kQueueEnd,    // it left the queue: queue_end says how
  kReread,      // the pack file was read again: detail says what changed
};
// Why a GETLICENSE was refused.
enum class DenialCause : int32_t {
  kNoneFree,        // no token free
  kUnknownFeature,  // no pack of the feature
  kReserved,        // free tokens, all reserved for others
  kExcluded,        // the reservation file excludes the requester
  kInitPeriod,      // the initialization period ('W')
  kNotMaster,       // another server grants the feature ('m')
  kNoMaster,        // no server grants it now ('M')
  kAddressFilter,   // the datagram was dropped by the address filter
};
// How a wait in the queue ended.
enum class QueueEnd : int32_t {
  kGranted,  // a slot was set aside for the waiter
  kGaveUp,   // it withdrew, or its set-aside slot expired unused
  kBuried,   // its client is gone, or the feature left the catalogue
};

// One notice. The pointers are valid during the call only.
struct Notice {
  NoticeKind kind;
  int32_t cid;
  const util::Identity* who;  // nullptr: none
  int32_t pid;
  net::Addr_t addr;
  const char* feature;  // "" for a reread
  int32_t tokens;       // tokens asked (denial, queue); packs in force (reread)
  char status;          // a denial's reply letter; 0 when none was sent
  DenialCause cause;
  QueueEnd queue_end;
  int64_t wait_secs;   // a queue end: how long the client waited; -1 = not told
  bool ok;             // a reread: the file was taken
  const char* detail;  // "" or a text: what a reread changed, why a wait ended
  time_t time;
};
using NoticeObserver = void (*)(const Notice& notice);
bool add_notice_observer(NoticeObserver observer);
void clear_notice_observers();
// True when a notice would reach an observer: callers that must work to
// make one (decode a dropped datagram) ask first.
bool notices_observed();
// Tells the observers; nothing without one.
void tell_notice(const Notice& notice);
// A notice of kind for the requester of r (its session, names and sender).
Notice request_notice(NoticeKind kind, const net::Request& r);

// A grant of slot in pack to client cid (in use) with blocks taken before
// (take_grant_blocks), which it takes over: the slot takes ntokens tokens
// when it is free, loses any set-aside, counts one more grant, and a shared
// grant that opens it gives it its opener. kind is kGrant, kSharedGrant or
// kReclaim.
void ledger_grant(MoveKind kind, long cid, catalogue::Pack* pack, long slot, GrantBlocks* b,
                  const char* user, const char* host, const char* display, int32_t ntokens,
                  time_t now);
// Unlinks a slot chosen for a grant that could not be made (it holds no
// tokens yet).
void ledger_grant_failed(catalogue::Pack* pack, long slot);

// RETURN: gives back client cid's first grant on pack and, when serve,
// serves the queue. Returns its slot index, or -1 when it has none.
long ledger_return(long cid, catalogue::Pack* pack, time_t now, bool serve);
// A take-over: gives back held client held_cid's first grant on pack without
// serving the queue, and charges a slot it freed as the requester's tokens
// (user, host, addr, ntokens) would be. Returns the slot, or -1.
long ledger_take_over(long held_cid, catalogue::Pack* pack, time_t now, const char* user,
                      const char* host, const net::Addr_t& addr, int32_t ntokens);
// Gives back every token client cid holds and empties its grants list; why
// names the movement (hold expiry, administrative removal or burial).
void ledger_release_all(long cid, time_t now, clients::EndReason why);
// Client cid's tokens are held for it from now on; nothing moves, but each
// grant is told.
void ledger_hold_start(long cid, time_t now);

// Sets slot aside for waiter w, with the hold of the entry that includes it,
// and takes its tokens.
void ledger_set_aside(catalogue::Pack* pack, long slot, const Waiter_t& w, int32_t hold,
                      time_t now);
// Gives back a set-aside slot's tokens and clears it.
void ledger_end_set_aside(catalogue::Pack* pack, long slot, time_t now);
// Gives back the tokens still set aside in pack's slots, then unlinks and
// frees it. Its holders must have been buried first.
void ledger_release_pack(catalogue::Pack* pack, time_t now);

// Charges the tokens of a slot that holds tokens and is linked to no entry
// to entry e.
void ledger_link_slot(catalogue::Pack* pack, long slot, policy::Resv_t* e);
// Unlinks every slot from its entry, its tokens going back to the free
// pool's figures, and zeroes every entry's charge (before a new share-out).
void ledger_unlink_all();

// The token bookkeeping invariants, one line per fault (empty when they
// hold): each pack's in_use_resv + inuse_free equals the tokens in its slots
// (in use or set aside), each feature's counts are the sums of its packs',
// each entry's inuse equals the tokens of the slots linked to it, and every
// grant belongs to a client record that is not free, each slot's
// share_count being the number of such grants on it. Debug builds check
// them after every packet.
std::string bookkeeping_faults();

}  // namespace tlmd::alloc
