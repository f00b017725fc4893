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
// that the entries naming one pack are found without walking the chain.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  int32_t qty;    // tokens reserved; negative = the members are excluded
  int32_t inuse;  // tokens in slots charged to this entry
  long hold;      // hold seconds for members that draw a token
  Resv_t* next;   // next entry of the same file
  Resv_t* chain;  // next entry of the chain of entries in effect
};

enum ResvStatus : int { kResvNever = 0, kResvBegun = 2, kResvNoFile = 3, kResvLoaded = 4 };

// An entry of the chain with its place in it (0 = the head).
struct ChainPlace {
  long position;
  Resv_t* entry;
};
// The entries of the chain by their feature text (byte for byte), each list
// in chain order. The keys point into the entries.
using ChainIndex = std::unordered_map<std::string_view, std::vector<ChainPlace>>;

struct ResvFile_t {
  Resv_t* entries = nullptr;  // entries in effect, file order
  Resv_t* chain = nullptr;    // head of the chain of entries in effect
  time_t mtime = 0;           // modification time of the file last loaded
  int status = kResvNever;
  time_t last_resv_check = 0;  // time of the last limited reload check
  ChainIndex by_feature;       // the chain's entries; rebuilt with the chain
  bool indexed = false;        // by_feature is the chain's; else walks scan it
};

extern ResvFile_t resv_file;

// What a load of the server's own file sets off in the layers above:
// sharing the entries out over the packs and charging the tokens in use to
// them. Set by the token allocator when it comes up.
struct PolicyHooks {
  void (*reservations_loaded)() = nullptr;
};
extern PolicyHooks policy_hooks;

// Lets the catalogue count the tokens charged to each entry.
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
// resv_file.by_feature checked against a walk of the chain, one line per
// fault (empty when they agree). Debug builds check it after every packet.
std::string chain_index_faults();
// Reloads resource_file when its modification time has changed. With limited
// set it looks at the file at most once every 10 seconds.
void checkResvFile(time_t now, bool limited);

}  // namespace tlmd::policy
