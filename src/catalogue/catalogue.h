// The feature catalogue: features, the packs of tokens that serve them, the
// slots that grants occupy, and the token identifiers (LIDs) shown in the log.
//
// The catalogue is filled once at start-up by the pack source and lives as
// long as the process. Its records are plain linked lists and arrays:
// features in unsigned byte order of their names, the packs of a feature in
// ascending unsigned id order, slots by index from 1 (index 0 is never
// used). Indexes stand in for the walks a request would otherwise make: the
// features by name, the packs by feature and id, the token identifier words
// that are not full, and per pack the free, set-aside and shared slots. They
// change only through this module's functions, and index_faults checks them
// against the lists. Only the server thread touches it.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "net/addr.h"
#include "net/protocol.h"
#include "net/request.h"
#include "util/bitset.h"
#include "util/identity.h"

namespace tlmd::policy {
struct Resv_t;
}
namespace tlmd::redundancy {
struct Peer_t;
}
namespace tlmd::alloc {
struct Waiter_t;
struct LedgerWrite;
}  // namespace tlmd::alloc
namespace tlmd::testing {
struct FixtureWrite;
}

namespace tlmd::catalogue {

// A token count of this value means an unlimited pack, shown as "U".
inline constexpr int32_t kUnlimited = net::kUnlimited;
// Slots of a new pack (index 0 included) and the growth step.
inline constexpr int32_t kFirstSlots = 51;
inline constexpr int32_t kSlotStep = 50;
// Longest feature name, alias and vendor data a pack carries.
inline constexpr int kMaxFeatureName = net::kLenFeature;
inline constexpr int kMaxAlias = net::kLenAlias;
inline constexpr int kMaxVendorData = net::kLenInfoText;

struct Feature;
struct Pack;

// Proof of being the token ledger (alloc/ledger.h), the one writer of the
// token figures below. Only alloc::LedgerWrite, which ledger.cc alone
// defines, makes keys (and the unit tests' fixture writer, to set up odd
// states); a function that takes a key is for the ledger's use only.
class LedgerKey {
 public:
  LedgerKey(const LedgerKey&) = delete;
  LedgerKey& operator=(const LedgerKey&) = delete;

 private:
  LedgerKey() = default;
  friend struct alloc::LedgerWrite;
  friend struct testing::FixtureWrite;
};

// A token figure (a count of tokens or grants): anyone reads it as an
// int32_t, only the holder of a LedgerKey changes it. Zero when its record is
// zero-filled.
class Tally {
 public:
  constexpr operator int32_t() const { return value_; }
  void add(const LedgerKey&, int32_t delta) { value_ += delta; }
  void set(const LedgerKey&, int32_t value) { value_ = value; }

 private:
  int32_t value_;
};

// The identity of the client whose shared grant opened a slot.
using User_t = util::Identity;

// One slot of a pack: free (share_count 0, resv_cid 0), set aside for a
// queued client (resv_cid set) or in use (share_count 1 or more). A slot
// holding tokens counts them in exactly one of its pack's in_use_resv (when
// resv is set) or inuse_free. ntokens and share_count are the ledger's; they,
// the set-aside fields and user change only through the slot functions
// below (ledger only), which keep the pack's slot sets.
struct Slot_t {
  int32_t resv_cid;       // queued client the slot is set aside for; 0 = none
  int32_t resv_pid;       // its process id
  int32_t lid;            // token identifier while the slot holds tokens
  net::Addr_t resv_addr;  // its address; null = none
  int32_t resv_handle;    // its handle; -1 = none
  Tally ntokens;          // tokens held in the slot
  Tally share_count;      // grants on the slot
  time_t resv_since;      // when it was set aside; 0 = not set aside
  int32_t hold;           // hold period handed to the client that claims it
  User_t* user;           // opener of a shared slot; nullptr otherwise
  policy::Resv_t* resv;   // reservation entry the tokens are charged to
};

// One entry of a pack's server list; peer is nullptr for an empty entry.
struct Servers_t {
  redundancy::Peer_t* peer;
};

// A pack is made by add_pack (value-initialised with new) and freed by
// unlink_pack or reset_catalogue.
struct Pack {
  char status;  // pack status for the GETLICENSE being served; 0 = not yet
  Feature* feature;
  char* name;        // the feature name
  char* alias;       // second name reservation entries may use; or nullptr
  char* vendordata;  // or nullptr
  int32_t number;
  int32_t subnumber;
  Slot_t* slots;       // numslots entries; index 0 unused
  Servers_t* servers;  // nservers entries and an empty one; or nullptr
  int32_t nservers;
  int32_t numslots;
  Tally in_use_resv;   // tokens in slots linked to a reservation entry
  Tally inuse_free;    // tokens in the other slots
  int32_t licenses;    // tokens in the pack; kUnlimited = unlimited
  int32_t totalresv;   // tokens set aside by reservation entries
  int32_t softlimit;   // 0 = none
  uint32_t id;         // orders the packs of a feature; unique in it
  net::Addr_t master;  // the server that grants this pack; null = none (set_master)
  // Gone from the pack file: its count and soft limit are 0, so it grants
  // nothing new, and it leaves once its last slot is free.
  bool retired;
  Pack* next;
  // Slot indexes among 1 .. numslots - 1: the free slots (slot_is_free),
  // the set-aside ones (resv_cid or resv_since set) and the shared ones
  // (user set).
  util::BitSet free_slots;
  util::BitSet set_aside_slots;
  util::BitSet shared_slots;
};

struct Feature {
  char* name;
  alloc::Waiter_t* waitq;  // oldest first
  Pack* packs;             // ascending id
  Feature* next;           // ascending name, unsigned bytes
  Tally in_use_resv;       // sums of its packs' figures
  Tally inuse_free;
  // Summaries filled only for the feature information reply; the texts
  // point into the packs.
  const char* alias;
  const char* vendordata;
  int32_t licenses;
  int32_t totalresv;
  int32_t softlimit;
  // Counts since the feature came into the catalogue, for the statistics
  // request: grants made, grants given back (however they ended), requests
  // refused with 'N', and requests that joined the wait queue.
  uint64_t grants;
  uint64_t returns;
  uint64_t denials;
  uint64_t queued;
};

// One token a client holds: a slot of one pack. A client's grants form a
// list, oldest first, owned by its client record.
struct Grant_t {
  Pack* pack;
  Grant_t* next;
  long slot;
  time_t since;  // when it was granted
};

// One selection criterion of a GETLICENSE request, as the request record
// holds it.
using Criterion = net::Criterion;
inline constexpr int kMaxCriteria = net::kMaxCriteria;

// Unsigned byte order of two names, the order of the features list.
struct NameLess {
  bool operator()(const char* a, const char* b) const;
};

// The whole catalogue: the features list, the LID set and their indexes.
struct CatalogueState {
  Feature* features = nullptr;
  uint32_t* lid_words = nullptr;  // identifier n is bit n % 32 of word n / 32
  long lid_nwords = 0;
  // Every feature of the list by its name (the key is the feature's own).
  std::map<const char*, Feature*, NameLess> features_by_name;
  // Every pack of every feature by its feature and id.
  std::map<std::pair<const Feature*, uint32_t>, Pack*> packs_by_id;
  // The words of lid_words that are not full.
  util::BitSet open_lid_words;
  // Packs retired and not yet freed.
  int retired_packs = 0;
};

extern CatalogueState state;

// What the catalogue asks of the layers above it: the peers behind a pack's
// server names, the tokens the entries set aside for a new pack, and the
// clean-up of what a feature carries for them (its wait queue) before it is
// freed. Set by tlmd's connect_layers (through init_redundancy and
// init_alloc). Unset: no peers, no reserved tokens, nothing to clean.
struct CatalogueHooks {
  redundancy::Peer_t* (*enter_server)(const char* name) = nullptr;
  int32_t (*reserved_for)(const Pack& pack) = nullptr;
  void (*drop_feature)(Feature* feature) = nullptr;
};
extern CatalogueHooks catalogue_hooks;

// Starts the catalogue: names packs in the log.
void init_catalogue();
// Frees every feature, pack, slot array and the LID set.
void reset_catalogue();

// The attributes of one pack, as the pack source gives them.
struct PackSpec {
  const char* feature = nullptr;
  const char* alias = nullptr;       // or nullptr
  const char* vendordata = nullptr;  // or nullptr
  int32_t number = 0;
  int32_t subnumber = 0;
  uint32_t id = 0;
  int32_t licenses = 0;  // kUnlimited for unlimited
  int32_t softlimit = 0;
  const char* const* servers = nullptr;  // nservers host names
  int nservers = 0;
  const char* source_name = "";  // how the source knows the pack, for messages
};

// Adds a pack: 0, -1 (no feature could be made; nothing added) or -52 (a
// pack of the feature has the same id; nothing added). An allocation failure
// of the pack or its slots adds nothing and also returns -1.
int add_pack(const PackSpec& spec);
// Unlinks and frees a pack whose slots hold no tokens (the ledger gives back
// what they held first: alloc::remove_pack).
void unlink_pack(Pack* pack);

// Gives a pack of the catalogue the attributes of spec (same feature and
// id): count, soft limit, alias, vendor data, number and servers; a retired
// pack is taken back. Slots, grants and counters stay as they are. Returns 1
// when something differed, 0 when nothing did, -1 when memory was short
// (the pack is left as it was).
int update_pack(Pack* pack, const PackSpec& spec);
// Retires a pack: from now on it grants nothing new.
void retire_pack(Pack* pack);
// Unlinks and frees every retired pack whose slots are all free; returns
// how many it freed.
int sweep_retired_packs();

// True when name is the pack's feature name or its alias: how reservation
// entries name packs. Compared byte for byte; nullptr matches nothing.
bool names_pack(const char* name, const Pack& pack);

// Lookups; names are compared byte for byte, nullptr matches nothing.
Feature* find_feature(const char* name);
Feature* feature_by_ordinal(long n);  // 1 = first
Pack* first_pack(const char* feature);
Pack* pack_by_number(const char* feature, int32_t number, int32_t subnumber);
Pack* pack_of_feature(const char* feature, long n);  // 1 = first
Pack* pack_by_ordinal(long n);                       // over all features in order; 1 = first

// Sets the server that grants the pack (null: none).
void set_master(Pack* pack, const net::Addr_t& master);

// Ledger only: the primitives the token ledger (alloc/ledger.h) moves tokens
// with. The key makes a call from anywhere else fail to compile.
//
// Every change to the tokens of a slot: adds delta (negative to empty it) to
// the pack's and feature's in-use counters of the reserved share (when the
// slot is linked to a reservation entry, whose charge is the ledger's) or of
// the free pool, gives a slot that starts holding tokens an identifier, and
// unlinks and frees the identifier of a slot left empty.
void slot_use(const LedgerKey& key, Pack* pack, long slot, int32_t delta);
// Moves n tokens of the pack (and its feature) between the in-use counters
// of the free pool and of the reserved share; to_resv tells the direction.
void move_in_use(const LedgerKey& key, Pack* pack, int32_t n, bool to_resv);
// The lowest free identifier (never 0), or 0 when the set cannot grow.
int32_t lid_alloc();
// Frees an identifier; one outside the set is ignored.
void lid_free(int32_t lid);

// Grows a pack's slot array by kSlotStep zeroed (free) slots; returns the
// first new index (the old numslots), or -1 when memory is short.
long grow_slots(Pack* pack);
// True when the slot is free.
bool slot_is_free(const Slot_t& slot);

// Ledger only: the changes to who holds or waits for a slot (1 .. numslots
// - 1; others are ignored). Each keeps the pack's slot sets.
//
// Sets the number of grants on the slot.
void set_share_count(const LedgerKey& key, Pack* pack, long slot, int32_t count);
// The queued client a slot is set aside for, and since when.
struct SetAside {
  int32_t cid;
  int32_t pid;
  net::Addr_t addr;
  int32_t handle;
  time_t since;
  int32_t hold;
};
// Sets the slot aside for the client; its tokens are slot_use's business.
void set_aside_slot(const LedgerKey& key, Pack* pack, long slot, const SetAside& who);
// Clears the fields that set a slot aside for a queued client.
void clear_set_aside(const LedgerKey& key, Pack* pack, long slot);
// Gives the slot its opener (nullptr: none), freeing the one it had.
void set_slot_user(const LedgerKey& key, Pack* pack, long slot, User_t* user);

// True when the pack satisfies the criteria (at most kMaxCriteria records;
// nullptr = none).
bool criteria_match(const Criterion* criteria, const Pack& pack);

// The catalogue's indexes checked against walks over its lists and slots,
// one line per fault (empty when they agree). Debug builds check them after
// every packet.
std::string index_faults();

// Fills the catalogue from the pack file at start-up (see packfile.h);
// false when the file is named but cannot be read.
bool load_packs();

}  // namespace tlmd::catalogue
