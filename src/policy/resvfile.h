// The site reservation file: its record, its loader and the reload check.
//
// Each ordinary line is feature:group:members:count[:hold] and reserves count
// tokens of the feature for the members, or excludes them (a negative count,
// or E). Lines starting with '#' are comments, lines starting with '%' are
// options (IPACCEPT sets the address filter, SERVER names a peer server).
// A load replaces the entries in effect only when the whole file was read;
// a syntax error stops it and leaves the old entries, their chain and their
// counts as they were. After a load the reserved counts are shared out over
// the packs again and every token in use is charged to the new entries.
// Each load also indexes the chain by the feature text of its entries, so
// that the entries naming one pack are found without walking the chain, and
// each feature's entries by the users and hosts their members name, so that
// the few that can include a requester are found without matching them all.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/catalogue.h"
#include "net/addr.h"

namespace tlmd::catalogue {
struct Pack;
}

namespace tlmd::policy {

struct IpPattern_t;

// One reservation line: feature:group:members:count[:hold]. The feature,
// group and members texts point into the entry's private copy of its line.
struct Resv_t {
  char* line;  // the private copy; owned
  char* feature;
  char* group;
  char* members;
  IpPattern_t* ipmembers;  // address members; owned; nullptr when none
  int nipmembers;
  int32_t qty;             // tokens reserved; negative = the members are excluded
  catalogue::Tally inuse;  // tokens in slots charged to this entry (the ledger's)
  long hold;               // hold seconds for members that draw a token
  Resv_t* next;            // next entry of the same file
  Resv_t* chain;           // next entry of the chain of entries in effect
};

enum ResvStatus : int { kResvNever = 0, kResvBegun = 2, kResvNoFile = 3, kResvLoaded = 4 };

// An entry of the chain with its place in it (0 = the head).
struct ChainPlace {
  long position;
  Resv_t* entry;
};
// Indexes into a FeatureEntries list, ascending (chain order).
using PlaceList = std::vector<uint32_t>;
// The entries of the chain whose feature is one text, in chain order, with
// what finds the few of them that can include a requester: the entries with
// empty members or address members (any requester may be one of those), and
// the others by each user item and each "@host" item of their members, as
// matchResvMembers cuts them. Keys point into the entries' members texts.
struct FeatureEntries {
  std::vector<ChainPlace> places;
  // reserved_before[i]: the positive counts of places[0..i) summed; one
  // element more than places.
  std::vector<int64_t> reserved_before;
  PlaceList always;
  std::unordered_map<std::string_view, PlaceList> by_user;
  std::unordered_map<std::string_view, PlaceList> by_host;  // without the '@'

  bool operator==(const FeatureEntries&) const = default;
};
// The entries of the chain by their feature text (byte for byte). The keys
// point into the entries.
using ChainIndex = std::unordered_map<std::string_view, FeatureEntries>;

struct ResvFile_t {
  Resv_t* entries = nullptr;  // entries in effect, file order
  Resv_t* chain = nullptr;    // head of the chain of entries in effect
  timespec mtime{};           // modification time of the file last loaded
  int status = kResvNever;
  time_t last_resv_check = 0;  // time of the last limited reload check
  ChainIndex by_feature;       // the chain's entries; rebuilt with the chain
  bool indexed = false;        // by_feature is the chain's; else walks scan it
};

extern ResvFile_t resv_file;

// What a load of the server's own file sets off in the layers above:
// sharing the entries out over the packs and charging the tokens in use to
// them. Set by the token allocator (alloc::init_alloc, from tlmd's
// connect_layers).
struct PolicyHooks {
  void (*reservations_loaded)() = nullptr;
};
extern PolicyHooks policy_hooks;

// Starts the policy layer (nothing to connect: the token ledger charges the
// entries itself).
void init_policy();
// Forgets the reservation entries and the address filter.
void reset_policy();

// Writes the reservation section of resv_file into the log under title:
// the file's mtime and status, its entries in file order, then the chain of
// entries in effect.
void dump_resv(const char* title);

// True when the client (user, host, IPv4 address) is one of the entry's
// members. An empty members text makes everyone a member.
bool matchResvMembers(const char* user, const char* host, const net::Addr_t& addr,
                      const Resv_t& entry);

// Loads the file at path into rf; the outcome is left in rf.status.
void loadResvFile(const char* path, ResvFile_t& rf);
// One problem a load met: its line (0 = the file as a whole), its text as
// the log has it after "<file>, line <n>: ", and whether it stops the load
// (the entries in effect then stay as they were).
struct ResvProblem {
  int line;
  std::string text;
  bool stops_load;
};
// Loads as above, and adds each problem met to *problems as well.
void loadResvFile(const char* path, ResvFile_t& rf, std::vector<ResvProblem>* problems);
// What a load of the file at path finds, logging nothing and changing
// neither the entries in effect, the address filter nor the peers: whether
// it would load, the entries it would hold and every problem, in line order.
struct ResvFileCheck {
  bool loaded = false;
  int entries = 0;
  int server_lines = 0;  // good %SERVER lines
  std::vector<ResvProblem> problems;
};
ResvFileCheck check_resv_file(const char* path);
// Handles one option line (the text after '%') of path at line.
void loadResvOption(char* text, const char* path, int line);
// Frees a list of entries linked through next, with their lines and patterns.
void free_resv_list(Resv_t* list);
// Frees the entries in effect and puts rf back to its start-up state.
void reset_resv_file(ResvFile_t& rf);

// Rebuilds rf.by_feature from rf.chain; whoever replaces the chain calls it.
// False (logged) when memory is short: the walks then scan the chain.
bool index_chain(ResvFile_t& rf);
// A walk, in chain order, over the entries of resv_file's chain that name a
// pack: whose feature is the pack's name or its alias (see
// catalogue::names_pack). Two lists of the index merged by chain place, or,
// without an index, the chain itself scanned for them.
struct NamingWalk {
  const ChainPlace* a = nullptr;
  const ChainPlace* a_end = nullptr;
  const ChainPlace* b = nullptr;
  const ChainPlace* b_end = nullptr;
  const catalogue::Pack* scanned = nullptr;  // set when the chain is scanned
  Resv_t* scan = nullptr;                    // the scan's next entry
};
NamingWalk entries_naming(const catalogue::Pack& pack);
// The walk's next entry, or nullptr when it is over.
Resv_t* next_entry(NamingWalk& walk);
// A walk, in chain order, over the entries naming a pack (as NamingWalk)
// that include one requester (matchResvMembers). With an index it visits
// only the entries the member index lists for the requester; without one it
// scans the entries naming the pack. For the entry given last, before and
// reserved_before tell how many entries naming the pack come ahead of it
// and the positive counts of those summed.
struct IncludingWalk {
  struct Cursor {
    const uint32_t* at;
    const uint32_t* end;
    int list;  // 0 = the name's entries, 1 = the alias's
  };
  const FeatureEntries* lists[2] = {nullptr, nullptr};
  Cursor cursors[6] = {};  // always, by user and by host of each list
  int ncursors = 0;
  bool scanning = false;  // no index: naming is walked instead
  NamingWalk naming;
  const char* user = nullptr;
  const char* host = nullptr;
  const net::Addr_t* addr = nullptr;
  long before = 0;
  int64_t reserved_before = 0;
  long passed = 0;  // the scan's entries so far, and their positive counts
  int64_t passed_reserved = 0;
};
// The walk for pack and the requester; user, host and addr must outlive it.
IncludingWalk entries_including(const catalogue::Pack& pack, const char* user, const char* host,
                                const net::Addr_t& addr);
// The walk's next entry that includes the requester, or nullptr when over.
Resv_t* next_including(IncludingWalk& walk);
// resv_file.by_feature checked against a walk of the chain, one line per
// fault (empty when they agree): each list's places, its prefix sums and its
// member index against the entries. Debug builds check it after every packet.
std::string chain_index_faults();
// Reloads resource_file when its modification time has changed. With limited
// set it looks at the file at most once every 10 seconds.
void checkResvFile(time_t now, bool limited);

}  // namespace tlmd::policy
