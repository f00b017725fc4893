#include "policy/resvfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "log/log.h"
#include "policy/ipaccept.h"
#include "redundancy/peers.h"
#include "util/mem.h"
#include "util/server.h"
#include "util/textfile.h"
#include "util/util.h"

namespace tlmd::policy {

ResvFile_t resv_file;
PolicyHooks policy_hooks;

void init_policy() {}

void reset_policy() {
  reset_resv_file(resv_file);
  reset_ip_policy();
}

namespace {

// Longest member item compared; the rest of a longer item is skipped.
constexpr size_t kMemberItemMax = 78;
// Longest member item of the comma split that finds address members.
constexpr size_t kAddressItemMax = 511;
// Longest line read. A longer line is passed over whole (with a log line,
// unless it is a comment), so that no piece of it is taken for a rule.
constexpr int kLineMax = 1023;
// Longest option name and server name; longest IPACCEPT pattern.
constexpr size_t kOptionWordMax = 127;
constexpr size_t kPatternMax = 511;
// Seconds between two looks at the file by the limited reload check.
constexpr time_t kCheckEvery = 10;

// Members are cut at blanks: every byte whose signed value is 32 or less,
// which takes in the control characters and every byte from 0x80 up.
bool is_member_blank(char c) { return static_cast<signed char>(c) <= 32; }

bool ends_item(char c) { return c == '\0' || c == ',' || c == ':' || is_member_blank(c); }

// Calls fn with each member item of members up to its first ':', in order:
// the text between separators (',' and blanks), cut to kMemberItemMax
// characters. Stops at the first call that returns true and returns true;
// false when none did. Matching and the member index both read items here.
template <typename Fn>
bool any_member_item(const char* members, Fn fn) {
  const char* p = members;
  while (*p != '\0' && *p != ':') {
    if (*p == ',' || is_member_blank(*p)) {
      ++p;
      continue;
    }
    const char* start = p;
    while (!ends_item(*p)) ++p;
    size_t len = std::min(static_cast<size_t>(p - start), kMemberItemMax);
    if (fn(std::string_view(start, len))) return true;
  }
  return false;
}

// Members that make every requester a candidate of the member index: an
// empty text, or any address member (matched against the address alone).
bool members_always_candidate(const Resv_t& e) {
  return e.members == nullptr || e.members[0] == '\0' || e.nipmembers > 0;
}

// Where a load's problems go: the log (a load of the server's), the list
// (when set), or both.
struct Loading {
  const char* path;
  bool log;
  std::vector<ResvProblem>* problems;
  // Counts the %IPACCEPT lines read, when not null: a file read whole
  // without one leaves no filter behind.
  int* ipaccept_lines = nullptr;
  // Counts the good %SERVER lines, when not null.
  int* server_lines = nullptr;
};

// Adds a problem to the load's list, when it keeps one.
void note(const Loading& ld, int line, std::string text, bool stops_load) {
  if (ld.problems != nullptr) ld.problems->push_back({line, std::move(text), stops_load});
}

void load_error(const Loading& ld, int line, const char* what, bool stops_load) {
  if (ld.log && logging::logs(logging::Level::kErrors))
    logging::log_event(0, nullptr, 1, "%s, line %d: %s", ld.path, line, what);
  note(ld, line, what, stops_load);
}

// Copies the next blank-separated word of *p into out (room for max
// characters), cut to max. Returns its full length, 0 when there is none;
// *p moves past the whole word.
size_t next_word(const char** p, char* out, size_t max) {
  const char* s = *p;
  while (*s != '\0' && is_member_blank(*s)) ++s;
  const char* start = s;
  while (*s != '\0' && !is_member_blank(*s)) ++s;
  size_t len = static_cast<size_t>(s - start);
  *p = s;
  size_t kept = len < max ? len : max;
  std::memcpy(out, start, kept);
  out[kept] = '\0';
  return len;
}

// The leading decimal number of text: blanks and a sign may come first,
// reading stops at the first other character, no digits give 0. Kept within
// the range of a count.
long leading_number(const char* text) {
  long v = util::dec_value(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return v;
}

// Calls fn for each address member of members: an item of the comma split,
// trimmed of blanks, that is '@' followed by text that looks like a pattern.
// The text passed is the pattern, cut to 511 characters, in a buffer fn may
// overwrite.
template <typename Fn>
void for_each_address_member(const char* members, Fn fn) {
  char item[kAddressItemMax + 1];
  const char* p = members;
  while (*p != '\0') {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char* a = p;
    const char* b = end;
    while (a < b && is_member_blank(*a)) ++a;
    while (b > a && is_member_blank(b[-1])) --b;
    size_t len = static_cast<size_t>(b - a);
    if (len > kAddressItemMax) len = kAddressItemMax;
    std::memcpy(item, a, len);
    item[len] = '\0';
    if (item[0] == '@' && looksLikeIpPattern(item + 1)) fn(item + 1);
    p = *end == ',' ? end + 1 : end;
  }
}

// Finds and parses the address members of e's members text. A pattern that
// does not parse keeps its place and stays empty.
void parse_address_members(Resv_t& e, const Loading& ld, int line) {
  int n = 0;
  for_each_address_member(e.members, [&n](char*) { ++n; });
  if (n == 0) return;
  e.ipmembers =
      static_cast<IpPattern_t*>(util::mem_calloc(static_cast<size_t>(n), sizeof(IpPattern_t)));
  if (e.ipmembers == nullptr) {
    if (ld.log && logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed: unable to create ipmembers");
    note(ld, line, "Alloc failed: unable to create ipmembers", false);
    return;
  }
  e.nipmembers = n;
  int i = 0;
  for_each_address_member(e.members, [&](char* pattern) {
    if (parseIpPattern(e.ipmembers[i++], pattern, server.my_addr) != 0)
      load_error(ld, line, "Malformed IP address", false);
  });
}

// Cuts text at its first colon: ends the piece there and returns what
// follows, or nullptr when there is no colon.
char* cut_at_colon(char* text) {
  char* colon = std::strchr(text, ':');
  if (colon == nullptr) return nullptr;
  *colon = '\0';
  return colon + 1;
}

// Reads one reservation line into a new entry appended at *tail. Returns
// false when the load must stop (the error is logged).
bool load_line(const char* text, const Loading& ld, int line, Resv_t**& tail) {
  if (ld.log && logging::logs(logging::Level::kWalks))
    logging::log_event(0, nullptr, 1, "LOADRESVFILE: LINE=%s", text);
  Resv_t* e = static_cast<Resv_t*>(util::mem_calloc(1, sizeof(Resv_t)));
  char* copy = e != nullptr ? util::wrm_mkstr(text) : nullptr;
  if (copy == nullptr) {
    util::mem_free(e);
    load_error(ld, line, "Out of memory", true);
    return false;
  }
  e->line = copy;
  *tail = e;
  tail = &e->next;

  e->feature = copy;
  e->group = cut_at_colon(e->feature);
  if (e->group == nullptr) {
    load_error(ld, line, "Syntax error (group mising)", true);
    return false;
  }
  e->members = cut_at_colon(e->group);
  if (e->members == nullptr) {
    load_error(ld, line, "Syntax error (members missing)", true);
    return false;
  }
  char* count = cut_at_colon(e->members);
  if (count == nullptr) {
    load_error(ld, line, "Syntax error (license count missing)", true);
    return false;
  }
  parse_address_members(*e, ld, line);

  char* hold = cut_at_colon(count);
  if (count[0] == '\0') {
    load_error(ld, line, "Syntax error (license count missing)", true);
    return false;
  }
  e->qty = count[0] == 'E' || count[0] == 'e' ? -1 : static_cast<int32_t>(leading_number(count));
  if (hold != nullptr) {
    cut_at_colon(hold);  // text after a fifth colon is ignored
    e->hold = leading_number(hold);
  }
  if (ld.log && logging::logs(logging::Level::kWalks))
    logging::log_event(0, nullptr, 1, "LOADRESVFILE: %s %s %s qty=%ld hold=%ld", e->feature,
                       e->group, e->members, static_cast<long>(e->qty), e->hold);
  return true;
}

// Handles one option line. A load that does not log (a check) changes
// neither the address filter nor the peers: it only looks for problems.
void load_option(char* text, const Loading& ld, int line) {
  const char* p = text;
  char name[kOptionWordMax + 1];
  if (next_word(&p, name, kOptionWordMax) == 0) {
    if (ld.log && logging::logs(logging::Level::kWalks))
      logging::log_event(0, nullptr, 1, "%s, line %d: No token", ld.path, line);
    return;
  }
  bool ipaccept = std::strcmp(name, "IPACCEPT") == 0;
  if (ipaccept || std::strcmp(name, "SERVER") == 0) {
    char word[kPatternMax + 1];
    size_t max = ipaccept ? kPatternMax : kOptionWordMax;
    size_t len = next_word(&p, word, max);
    if (len == 0) {
      load_error(ld, line, "Syntax error", false);
      return;
    }
    if (ipaccept) {
      if (ld.ipaccept_lines != nullptr) ++*ld.ipaccept_lines;
      // A pattern too long to hold whole is malformed like any other bad one.
      bool bad;
      if (ld.log) {
        bad = len > max || set_ip_filter(word) != 0;
        if (bad) ip_filter.refusing = true;
      } else {
        IpPattern_t scratch{};
        bad = len > max || parseIpPattern(scratch, word, server.my_addr) != 0;
      }
      if (bad) {
        load_error(ld, line, "Malformed IP address", false);
      } else if (ld.log && logging::logs(logging::Level::kWalks)) {
        dumpIpPattern(ip_filter.pattern);
      }
      return;
    }
    // A name too long to hold whole names no server.
    bool invalid = len > max;
    if (!invalid)
      invalid = ld.log ? redundancy::add_server(word, nullptr, 0, 0) == nullptr
                       : net::addr_is_null(net::resolve_host(word));
    if (!invalid && ld.server_lines != nullptr) ++*ld.server_lines;
    if (invalid) {
      if (ld.log && logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "%s, line %d: Invalid server \"%s\" ignored", ld.path,
                           line, word);
      note(ld, line, std::string("Invalid server \"") + word + "\" ignored", false);
    }
    return;
  }
  if (ld.log && logging::logs(logging::Level::kWalks))
    logging::log_event(0, nullptr, 1, "%s, line %d: Unknown token \"%s\"", ld.path, line, name);
  note(ld, line, std::string("Unknown token \"") + name + "\" ignored", false);
}

// Loads the file at path into rf, its problems going where ld says.
void load_file(const char* path, ResvFile_t& rf, Loading ld) {
  int ipaccept_lines = 0;
  if (ld.log) ld.ipaccept_lines = &ipaccept_lines;
  if (ld.log && logging::logs(logging::Level::kWalks))
    logging::log_event(0, nullptr, 1, "Loading reserve file %s", path);
  util::TextFile f;
  const char* why = nullptr;
  if (!util::open_text_file(f, path, kLineMax, false, &why)) {
    rf.status = kResvNoFile;
    if (ld.log && logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Can't open reserve file \"%s\": %s", path, why);
    note(ld, 0, std::string("Can't open reserve file: ") + why, true);
    return;
  }
  rf.mtime = f.st.st_mtim;
  rf.status = kResvBegun;

  Resv_t* fresh = nullptr;
  Resv_t** tail = &fresh;
  bool ok = true;
  std::string_view text;
  util::LineRead got;
  while (ok && (got = util::next_line(f, &text)) != util::LineRead::kEnd) {
    // Texts are C strings from here: a NUL byte ends the line. The line is
    // in the reader's buffer until the next read; option lines cut it there.
    char* buf = f.line;
    int line = f.lineno;
    if (buf[0] == '#') continue;
    if (got == util::LineRead::kTooLong) {
      if (ld.log && logging::logs(logging::Level::kErrors))
        logging::log_event(0, nullptr, 1, "%s, line %d: Line longer than %d characters ignored",
                           path, line, kLineMax);
      note(ld, line, "Line longer than " + std::to_string(kLineMax) + " characters ignored", false);
      continue;
    }
    if (buf[0] == '\0') continue;
    if (buf[0] == '%') {
      load_option(buf + 1, ld, line);
      continue;
    }
    ok = load_line(buf, ld, line, tail);
  }
  // A read error leaves the entries in effect as they are, as a bad line
  // does.
  if (ok && f.error) {
    ok = false;
    if (ld.log && logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Error reading reserve file \"%s\": %s", path,
                         logging::error_text());
    note(ld, 0, std::string("Error reading reserve file: ") + logging::error_text(), true);
  }
  util::close_text_file(f);
  if (!ok) {
    free_resv_list(fresh);
    return;
  }
  if (ld.log && logging::logs(logging::Level::kWalks)) {
    logging::log_event(0, nullptr, 1, "LOADRESVFILE: Done");
    dump_resv("Resv file dump (BEFORE dole out)");
  }

  if (rf.entries != nullptr) {
    if (ld.log && logging::logs(logging::Level::kWalks))
      logging::log_event(0, nullptr, 1, "LOADRESVFILE: freeing old Resv list");
    free_resv_list(rf.entries);
  }
  rf.entries = fresh;
  rf.status = kResvLoaded;
  // The address filter follows the file: a file read whole without an
  // %IPACCEPT line admits every address again, as at start-up.
  if (ld.log && ipaccept_lines == 0) clear_ip_filter();
  if (ld.log && logging::logs(logging::Level::kEvents))
    logging::log_event(0, nullptr, 1, "Loaded resource %s", path);

  rf.chain = rf.entries;
  for (Resv_t* e = rf.entries; e != nullptr; e = e->next) e->chain = e->next;
  index_chain(rf);
  // Packs and slots are shared out against the server's own file only.
  if (&rf == &resv_file && policy_hooks.reservations_loaded != nullptr)
    policy_hooks.reservations_loaded();
}

}  // namespace

bool matchResvMembers(const char* user, const char* host, const net::Addr_t& addr,
                      const Resv_t& entry) {
  const char* p = entry.members != nullptr ? entry.members : "";
  if (*p == '\0') return true;
  bool named = any_member_item(p, [user, host](std::string_view item) {
    return item[0] == '@' ? item.substr(1) == host : item == user;
  });
  if (named) return true;
  for (int i = 0; i < entry.nipmembers; ++i) {
    if (matchIpPattern(entry.ipmembers[i], addr.w[0])) return true;
  }
  return false;
}

void loadResvOption(char* text, const char* path, int line) {
  load_option(text, Loading{path, true, nullptr}, line);
}

void free_resv_list(Resv_t* list) {
  while (list != nullptr) {
    Resv_t* next = list->next;
    util::mem_free(list->line);
    util::mem_free(list->ipmembers);
    util::mem_free(list);
    list = next;
  }
}

void reset_resv_file(ResvFile_t& rf) {
  free_resv_list(rf.entries);
  rf = ResvFile_t{};
}

void loadResvFile(const char* path, ResvFile_t& rf) {
  load_file(path, rf, Loading{path, true, nullptr});
}

void loadResvFile(const char* path, ResvFile_t& rf, std::vector<ResvProblem>* problems) {
  load_file(path, rf, Loading{path, true, problems});
}

ResvFileCheck check_resv_file(const char* path) {
  ResvFileCheck check;
  ResvFile_t scratch;
  Loading ld{path, false, &check.problems};
  ld.server_lines = &check.server_lines;
  load_file(path, scratch, ld);
  check.loaded = scratch.status == kResvLoaded;
  for (const Resv_t* e = scratch.entries; e != nullptr; e = e->next) ++check.entries;
  reset_resv_file(scratch);
  return check;
}

namespace {

// Sizes of the dump's text buffers.
constexpr size_t kDumpTextMax = logging::kLineMax;
constexpr size_t kDumpCalendarBuf = 32;

void dump_resv_entry(int n, const policy::Resv_t& e) {
  char feature[kDumpTextMax], group[kDumpTextMax], members[kDumpTextMax];
  logging::printable_copy(e.feature, feature, sizeof feature);
  logging::printable_copy(e.group, group, sizeof group);
  logging::printable_copy(e.members, members, sizeof members);
  logging::log_raw("<%02d> %-12s %-12s %s qty=%2ld inuse=%02ld\n", n, feature, group, members,
                   static_cast<long>(e.qty), static_cast<long>(e.inuse));
}

}  // namespace

void dump_resv(const char* title) {
  if (logging::log_state.stream == nullptr) return;
  const ResvFile_t& rf = resv_file;
  char mtime[kDumpCalendarBuf];
  logging::log_raw("%s:\n", title != nullptr ? title : "");
  logging::log_raw("------- User resource -------\n");
  logging::log_raw("Mtime=%.24s\n", util::calendar_text(rf.mtime.tv_sec, mtime));
  logging::log_raw("Status=%d\n", rf.status);
  int n = 1;
  for (const Resv_t* e = rf.entries; e != nullptr; e = e->next, ++n) dump_resv_entry(n, *e);
  logging::log_raw("-------------- CHAIN -----------------------\n");
  n = 1;
  for (const Resv_t* e = rf.chain; e != nullptr; e = e->chain, ++n) dump_resv_entry(n, *e);
  logging::log_raw("-------------- END OF CHAIN ----------------\n");
}

namespace {

// Appends entry e, at position of the chain, to list with its prefix sum and
// its member index items. May throw std::bad_alloc.
void add_to_list(FeatureEntries& list, long position, Resv_t* e) {
  uint32_t i = static_cast<uint32_t>(list.places.size());
  list.places.push_back(ChainPlace{position, e});
  if (list.reserved_before.empty()) list.reserved_before.push_back(0);
  list.reserved_before.push_back(list.reserved_before.back() + (e->qty > 0 ? e->qty : 0));
  if (members_always_candidate(*e)) {
    list.always.push_back(i);
    return;
  }
  any_member_item(e->members, [&list, i](std::string_view item) {
    PlaceList& to = item[0] == '@' ? list.by_host[item.substr(1)] : list.by_user[item];
    // An item listed twice in one entry names it once.
    if (to.empty() || to.back() != i) to.push_back(i);
    return false;
  });
}

}  // namespace

bool index_chain(ResvFile_t& rf) {
  rf.by_feature.clear();
  rf.indexed = false;
  try {
    long position = 0;
    for (Resv_t* e = rf.chain; e != nullptr; e = e->chain, ++position)
      if (e->feature != nullptr) add_to_list(rf.by_feature[e->feature], position, e);
  } catch (const std::bad_alloc&) {
    rf.by_feature.clear();
    if (logging::logs(logging::Level::kErrors))
      logging::log_event(0, nullptr, 1, "Alloc failed: unable to index the reserve chain");
    return false;
  }
  rf.indexed = true;
  return true;
}

namespace {

// The index list of the entries whose feature is name: [*begin, *end).
void naming_list(const char* name, const ChainPlace** begin, const ChainPlace** end) {
  *begin = *end = nullptr;
  if (name == nullptr) return;
  auto it = resv_file.by_feature.find(name);
  if (it == resv_file.by_feature.end() || it->second.places.empty()) return;
  *begin = it->second.places.data();
  *end = *begin + it->second.places.size();
}

// The index list of the entries whose feature is name, or nullptr.
const FeatureEntries* feature_list(const char* name) {
  if (name == nullptr) return nullptr;
  auto it = resv_file.by_feature.find(name);
  return it == resv_file.by_feature.end() || it->second.places.empty() ? nullptr : &it->second;
}

// The walk's second list is the alias's unless the alias is the name.
bool alias_names_other_entries(const catalogue::Pack& pack) {
  return pack.alias != nullptr && (pack.name == nullptr || std::strcmp(pack.alias, pack.name) != 0);
}

const PlaceList* keyed_list(const std::unordered_map<std::string_view, PlaceList>& lists,
                            const char* key) {
  if (key == nullptr) return nullptr;
  auto it = lists.find(key);
  return it != lists.end() ? &it->second : nullptr;
}

void add_cursor(IncludingWalk& walk, const PlaceList* places, int list) {
  if (places == nullptr || places->empty()) return;
  walk.cursors[walk.ncursors++] =
      IncludingWalk::Cursor{places->data(), places->data() + places->size(), list};
}

// The scan without an index: every entry naming the pack, counted.
Resv_t* next_scanned(IncludingWalk& walk) {
  for (Resv_t* e = next_entry(walk.naming); e != nullptr; e = next_entry(walk.naming)) {
    walk.before = walk.passed;
    walk.reserved_before = walk.passed_reserved;
    ++walk.passed;
    if (e->qty > 0) walk.passed_reserved += e->qty;
    if (matchResvMembers(walk.user, walk.host, *walk.addr, *e)) return e;
  }
  return nullptr;
}

// The cursor whose entry comes first in the chain, or -1 when all are over.
int first_cursor(const IncludingWalk& walk, long* position) {
  int best = -1;
  for (int c = 0; c < walk.ncursors; ++c) {
    const IncludingWalk::Cursor& cur = walk.cursors[c];
    if (cur.at == cur.end) continue;
    long at = walk.lists[cur.list]->places[*cur.at].position;
    if (best < 0 || at < *position) {
      best = c;
      *position = at;
    }
  }
  return best;
}

}  // namespace

IncludingWalk entries_including(const catalogue::Pack& pack, const char* user, const char* host,
                                const net::Addr_t& addr) {
  IncludingWalk walk;
  walk.user = user;
  walk.host = host;
  walk.addr = &addr;
  if (!resv_file.indexed) {
    walk.scanning = true;
    walk.naming = entries_naming(pack);
    return walk;
  }
  walk.lists[0] = feature_list(pack.name);
  if (alias_names_other_entries(pack)) walk.lists[1] = feature_list(pack.alias);
  for (int k = 0; k < 2; ++k) {
    const FeatureEntries* list = walk.lists[k];
    if (list == nullptr) continue;
    add_cursor(walk, &list->always, k);
    add_cursor(walk, keyed_list(list->by_user, user), k);
    add_cursor(walk, keyed_list(list->by_host, host), k);
  }
  return walk;
}

Resv_t* next_including(IncludingWalk& walk) {
  if (walk.scanning) return next_scanned(walk);
  for (;;) {
    long position = 0;
    int best = first_cursor(walk, &position);
    if (best < 0) return nullptr;
    int list = walk.cursors[best].list;
    uint32_t i = *walk.cursors[best].at;
    // The entry may be listed under both its user and its host.
    for (int c = 0; c < walk.ncursors; ++c) {
      IncludingWalk::Cursor& cur = walk.cursors[c];
      if (cur.at != cur.end && cur.list == list && *cur.at == i) ++cur.at;
    }
    const FeatureEntries& own = *walk.lists[list];
    walk.before = i;
    walk.reserved_before = own.reserved_before[i];
    if (const FeatureEntries* other = walk.lists[1 - list]) {
      auto ahead =
          std::lower_bound(other->places.begin(), other->places.end(), position,
                           [](const ChainPlace& place, long at) { return place.position < at; });
      size_t j = static_cast<size_t>(ahead - other->places.begin());
      walk.before += static_cast<long>(j);
      walk.reserved_before += other->reserved_before[j];
    }
    Resv_t* e = own.places[i].entry;
    if (matchResvMembers(walk.user, walk.host, *walk.addr, *e)) return e;
  }
}

NamingWalk entries_naming(const catalogue::Pack& pack) {
  NamingWalk walk;
  if (!resv_file.indexed) {
    walk.scanned = &pack;
    walk.scan = resv_file.chain;
    return walk;
  }
  naming_list(pack.name, &walk.a, &walk.a_end);
  // An alias equal to the name names the same entries, each once.
  if (alias_names_other_entries(pack)) naming_list(pack.alias, &walk.b, &walk.b_end);
  return walk;
}

Resv_t* next_entry(NamingWalk& walk) {
  if (walk.scanned != nullptr) {
    while (walk.scan != nullptr && !catalogue::names_pack(walk.scan->feature, *walk.scanned))
      walk.scan = walk.scan->chain;
    Resv_t* e = walk.scan;
    if (e != nullptr) walk.scan = e->chain;
    return e;
  }
  bool has_a = walk.a != walk.a_end;
  bool has_b = walk.b != walk.b_end;
  if (!has_a && !has_b) return nullptr;
  if (has_a && (!has_b || walk.a->position < walk.b->position)) return (walk.a++)->entry;
  return (walk.b++)->entry;
}

std::string chain_index_faults() {
  std::string faults;
  if (!resv_file.indexed) {
    if (!resv_file.by_feature.empty()) faults += "reserve index kept for no chain\n";
    return faults;
  }
  // How far each list of the index has been matched by the walk.
  std::unordered_map<std::string_view, size_t> matched;
  long position = 0;
  for (Resv_t* e = resv_file.chain; e != nullptr; e = e->chain, ++position) {
    if (e->feature == nullptr) continue;
    auto it = resv_file.by_feature.find(e->feature);
    size_t& k = matched[e->feature];
    if (it == resv_file.by_feature.end() || k >= it->second.places.size() ||
        it->second.places[k].entry != e || it->second.places[k].position != position) {
      faults += std::string("reserve chain entry ") + std::to_string(position + 1) + " (" +
                e->feature + ":" + e->group + ") not at its place in the index\n";
    }
    ++k;
  }
  for (const auto& [name, list] : resv_file.by_feature) {
    auto it = matched.find(name);
    size_t seen = it != matched.end() ? it->second : 0;
    if (seen != list.places.size())
      faults += "reserve index lists " + std::to_string(list.places.size()) + " entries for \"" +
                std::string(name) + "\", the chain " + std::to_string(seen) + "\n";
    // The sums and the member index as the entries listed give them now.
    FeatureEntries fresh;
    for (const ChainPlace& place : list.places) add_to_list(fresh, place.position, place.entry);
    if (fresh.reserved_before != list.reserved_before)
      faults += "reserve index counts for \"" + std::string(name) + "\" differ from its entries\n";
    if (fresh.always != list.always || fresh.by_user != list.by_user ||
        fresh.by_host != list.by_host)
      faults += "reserve member index for \"" + std::string(name) + "\" differs from its entries\n";
  }
  return faults;
}

void checkResvFile(time_t now, bool limited) {
  if (server.resource_file.empty()) return;
  if (limited && resv_file.last_resv_check + kCheckEvery >= now) return;
  const char* path = server.resource_file.c_str();
  struct stat st {};
  // The whole modification time counts, nanoseconds included: a file
  // replaced within the second of the last load is a change too.
  if (stat(path, &st) == 0 && (st.st_mtim.tv_sec != resv_file.mtime.tv_sec ||
                               st.st_mtim.tv_nsec != resv_file.mtime.tv_nsec))
    loadResvFile(path, resv_file);
  if (limited) resv_file.last_resv_check = now;
}

}  // namespace tlmd::policy
