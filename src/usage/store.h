// The writer's side of the usage database: opening (WAL, synchronous
// NORMAL, a busy timeout), making or checking the layout, the prepared
// statements, and one batch written as one transaction. Only the writer
// thread uses it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usage/recorder.h"
#include "usage/rollup.h"

namespace tlmd::usage {

// Every text the writer has met, by a number of its own for the life of the
// writer (index 0 is ""), with its id in the database once it has one
// (0 = not yet).
struct Texts {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, TextId, Hash, std::equal_to<>> ids{{"", 0}};
  std::vector<std::string> text{""};
  std::vector<int64_t> db_id{0};

  TextId intern(std::string_view s);
};

// How a failed write ended: the database is merely unavailable for now (a
// full disk, a lock, no such directory), damaged, or of a later layout.
enum class StoreFault { kNone, kUnavailable, kDamaged, kLaterLayout };

struct Store {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_event = nullptr;
  sqlite3_stmt* insert_name = nullptr;
  sqlite3_stmt* upsert_hourly = nullptr;
  sqlite3_stmt* upsert_denial = nullptr;
  sqlite3_stmt* upsert_user = nullptr;
  sqlite3_stmt* trim_events = nullptr;
  std::string error;  // the last failure's text
  StoreFault fault = StoreFault::kNone;
};

// Opens (making when missing) the database at path and loads the ids of the
// texts it names; false with store.error and store.fault set.
bool open_store(Store& store, const std::string& path, Texts& texts);
void close_store(Store& store);
// Moves a damaged database (and its WAL and shared-memory files) aside as
// <path>.damaged-<UTC time>; the new name, or "" when it could not be moved.
std::string move_aside(const std::string& path, int64_t now_ms);

// One batch: the events (ids filled in, -1 when not written), the rollup
// deltas, and up to trim_limit events older than trim_before (0 = none;
// the rollup rows of hours wholly before it go too). One transaction;
// false (rolled back, store.error and fault set) on failure. *trimmed is
// the number of events deleted.
struct Batch {
  const std::vector<Event>* events = nullptr;
  const std::vector<RollupEvent>* resolved = nullptr;
  std::vector<int64_t>* ids = nullptr;
  const Rollups* rollups = nullptr;
  TextId server = 0;
  int64_t trim_before = 0;
  int trim_limit = 0;
  int trimmed = 0;
};
bool write_batch(Store& store, Texts& texts, Batch& batch);

// The users each feature had in the hour of now, as the database has them
// (grants or denials), for the count of distinct users after a restart.
void load_seen_users(Store& store, Texts& texts, TextId server, int64_t now, Rollups& rollups);

}  // namespace tlmd::usage
