/*
 * Writes events and hourly deltas to an SQLite database through prepared statements. open_store
 * checks the layout, creates what is absent, prepares the statements and loads the known names;
 * write_batch then puts a batch and its rollups into one transaction, so that either both are
 * stored or neither is. Texts links the in-memory text numbers to the row ids of names, with a
 * db_id of 0 for a text that has no row known yet. Failing SQLite calls in opening and writing
 * leave a fault and a message in the Store, from which a caller can tell a damaged file from one
 * that is merely unavailable. load_seen_users needs the names loaded, so it belongs after
 * open_store.
 */
#include "usage/store.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace tlmd::usage {

namespace {

// How long SQLite keeps trying for a lock held by another connection before the call fails as
// busy.
constexpr int kBusyTimeoutMs = 2000;

// The kinds the `kinds` table names, every one the recorder writes.
constexpr EventKind kAllKinds[] = {
    EventKind::kGrant,       EventKind::kSharedGrant, EventKind::kReclaim,
    EventKind::kTakeOver,    EventKind::kReturn,      EventKind::kHoldStart,
    EventKind::kHoldExpiry,  EventKind::kSetAside,    EventKind::kSetAsideEnd,
    EventKind::kRetired,     EventKind::kBury,        EventKind::kRemove,
    EventKind::kDenial,      EventKind::kQueueEnter,  EventKind::kQueueEnd,
    EventKind::kServerStart, EventKind::kServerStop,  EventKind::kMasterChange,
    EventKind::kReread,      EventKind::kPack,        EventKind::kLost,
};

// The parameter numbers are repeated by hand in insert_event, so the two must change together. A
// parameter left unbound is written as NULL.
constexpr const char* kInsertEvent =
    "INSERT INTO events (time_ms, kind, server, feature, pack_number, pack_id, tokens, cid, user,"
    " host, pid, addr, status, reason, wait_ms, detail)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
// The update changes nothing, but it makes RETURNING give the id of a name that already exists; DO
// NOTHING would return no row for it.
constexpr const char* kInsertName =
    "INSERT INTO names (text) VALUES (?1) ON CONFLICT (text) DO UPDATE SET text = excluded.text"
    " RETURNING id";
// Counts and times add up, peaks take the larger value: a stored peak of 4 and token_ms of 1,000
// with a delta of 6 and 500 become 6 and 1,500. SQLite's two-argument max and its addition give
// NULL when either side is NULL, so an hour that was once unlimited keeps owned and owned_ms NULL.
constexpr const char* kUpsertHourly =
    "INSERT INTO hourly (hour_ms, server, feature, owned, owned_ms, peak, token_ms, capacity_ms,"
    " peak_demand, checkouts, denials, queued, waits, wait_ms_total, wait_ms_max, users)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"
    " ON CONFLICT (hour_ms, server, feature) DO UPDATE SET"
    " owned = max(owned, excluded.owned), owned_ms = owned_ms + excluded.owned_ms,"
    " peak = max(peak, excluded.peak), token_ms = token_ms + excluded.token_ms,"
    " capacity_ms = capacity_ms + excluded.capacity_ms,"
    " peak_demand = max(peak_demand, excluded.peak_demand),"
    " checkouts = checkouts + excluded.checkouts, denials = denials + excluded.denials,"
    " queued = queued + excluded.queued, waits = waits + excluded.waits,"
    " wait_ms_total = wait_ms_total + excluded.wait_ms_total,"
    " wait_ms_max = max(wait_ms_max, excluded.wait_ms_max), users = users + excluded.users";
constexpr const char* kUpsertDenial =
    "INSERT INTO hourly_denials (hour_ms, server, feature, reason, count)"
    " VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (hour_ms, server, feature, reason) DO UPDATE SET count = count + excluded.count";
constexpr const char* kUpsertUser =
    "INSERT INTO user_hourly (hour_ms, server, feature, user, host, token_ms, checkouts, denials,"
    " peak) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
    " ON CONFLICT (hour_ms, server, feature, user, host) DO UPDATE SET"
    " token_ms = token_ms + excluded.token_ms, checkouts = checkouts + excluded.checkouts,"
    " denials = denials + excluded.denials, peak = max(peak, excluded.peak)";
// Takes the oldest events first and at most ?2 of them, which bounds how long one transaction
// spends on old rows. The subquery is there because a plain DELETE takes a LIMIT only in specially
// built SQLite libraries.
constexpr const char* kTrimEvents =
    "DELETE FROM events WHERE id IN"
    " (SELECT id FROM events WHERE time_ms < ?1 ORDER BY time_ms LIMIT ?2)";

StoreFault fault_of(int rc) {
  // The low byte of an extended result code is its primary code: 267, a kind of corruption, gives
  // 11, SQLITE_CORRUPT. Everything else, such as a full disk or a lock, counts as unavailable.
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return StoreFault::kDamaged;
  return StoreFault::kUnavailable;
}

// Records a failure of rc on the store; always false.
bool fail(Store& s, int rc) {
  s.fault = fault_of(rc);
  // The connection keeps only the message of its latest call, so it is copied at once. A failed
  // open may leave no connection at all, and then the text comes from the code alone.
  s.error = s.db != nullptr ? sqlite3_errmsg(s.db) : sqlite3_errstr(rc);
  if (s.error.empty() || s.error == "not an error") s.error = sqlite3_errstr(rc);
  return false;
}

bool exec(Store& s, const char* sql) {
  int rc = sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || fail(s, rc);
}

bool prepare(Store& s, const char* sql, sqlite3_stmt** stmt) {
  // The persistent flag tells SQLite that the statement will be kept and reused for long.
  int rc = sqlite3_prepare_v3(s.db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
  return rc == SQLITE_OK || fail(s, rc);
}

// Runs a statement whose rows are not read; resets it.
bool run(Store& s, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  // A reset alone keeps the bound values. Clearing them gives the next use NULL for whatever it
  // does not bind, and drops pointers to texts bound as static.
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW || fail(s, rc);
}

// The layout's version, 0 when the database is empty; -1 on failure.
int layout_version(Store& s) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(s.db, "SELECT name FROM sqlite_master WHERE name = 'schema'", -1, &st,
                              nullptr);
  // The comma records the failure and then yields -1, which keeps it apart from 0, an empty
  // database.
  if (rc != SQLITE_OK) return fail(s, rc), -1;
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return fail(s, rc), -1;
  rc = sqlite3_prepare_v2(s.db, "SELECT max(version) FROM schema", -1, &st, nullptr);
  if (rc != SQLITE_OK) return fail(s, rc), -1;
  rc = sqlite3_step(st);
  // max() over an empty table still returns one row, holding NULL, which reads as 0. A schema
  // table without a version row is therefore treated like an empty database.
  int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return fail(s, rc), -1;
  return version;
}

// Makes what the layout lacks (every table of an empty database; an index
// added since an older file was made), and names every kind.
bool make_layout(Store& s, bool empty) {
  // Takes the write lock at once, so that a competing writer is met here and not halfway through
  // the layout.
  if (!exec(s, "BEGIN IMMEDIATE")) return false;
  bool ok = exec(s, kSchemaSql);
  // Only a new database gets a version row; the statements of kSchemaSql can run at every open
  // because they skip what exists.
  if (empty) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "INSERT INTO schema (version) VALUES (%d)", kSchemaVersion);
    ok = ok && exec(s, sql);
  }
  sqlite3_stmt* st = nullptr;
  ok = ok && prepare(s, "INSERT OR REPLACE INTO kinds (code, name) VALUES (?1, ?2)", &st);
  for (EventKind k : kAllKinds) {
    if (!ok) break;
    sqlite3_bind_int(st, 1, static_cast<int>(k));
    sqlite3_bind_text(st, 2, kind_name(k), -1, SQLITE_STATIC);
    ok = run(s, st);
  }
  // Finalizing a null statement does nothing, so this also serves when prepare was not reached or
  // failed.
  sqlite3_finalize(st);
  // A commit that fails is not rolled back here: open_store then closes the connection, which ends
  // the transaction.
  if (ok) return exec(s, "COMMIT");
  sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool load_names(Store& s, Texts& texts) {
  // Ids belong to one database file. After a reopen the file may be a new one with other numbers,
  // so all the old ids are forgotten first.
  for (int64_t& id : texts.db_id) id = 0;
  sqlite3_stmt* st = nullptr;
  if (!prepare(s, "SELECT id, text FROM names", &st)) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    int len = sqlite3_column_bytes(st, 1);
    // intern may append to db_id, so the id is stored only once the text has its number.
    TextId t = texts.intern(std::string_view(text != nullptr ? text : "", len));
    texts.db_id[t] = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || fail(s, rc);
}

// The database id of text t, inserting the name when it has none yet; the
// texts given an id are listed in *added, so that a rollback can forget
// them. 0 on failure.
int64_t name_id(Store& s, Texts& texts, TextId t, std::vector<TextId>* added) {
  // The usual case: a name is looked up in the database once and then served from memory.
  if (texts.db_id[t] != 0) return texts.db_id[t];
  const std::string& text = texts.text[t];
  sqlite3_bind_text(s.insert_name, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s.insert_name);
  int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s.insert_name, 0) : 0;
  // The first step delivers the id, the second runs the statement to its end. Only SQLITE_DONE
  // counts as success, so an error after the row is still caught.
  if (rc == SQLITE_ROW) rc = sqlite3_step(s.insert_name);
  sqlite3_reset(s.insert_name);
  if (rc != SQLITE_DONE || id == 0) {
    fail(s, rc);
    return 0;
  }
  texts.db_id[t] = id;
  added->push_back(t);
  return id;
}

// Binds t's id, or NULL for the empty text.
bool bind_name(Store& s, Texts& texts, sqlite3_stmt* st, int col, TextId t,
               std::vector<TextId>* added) {
  // Text 0 makes no row in names here, and optional columns of events stay NULL.
  if (t == 0) return sqlite3_bind_null(st, col) == SQLITE_OK;
  int64_t id = name_id(s, texts, t, added);
  return id != 0 && sqlite3_bind_int64(st, col, id) == SQLITE_OK;
}

// Binds t's id, the empty text's own id included (a NOT NULL column).
bool bind_name_always(Store& s, Texts& texts, sqlite3_stmt* st, int col, TextId t,
                      std::vector<TextId>* added) {
  // Key columns of the rollup tables may not be NULL, so a user without a host is stored under the
  // id of an empty name.
  int64_t id = name_id(s, texts, t, added);
  return id != 0 && sqlite3_bind_int64(st, col, id) == SQLITE_OK;
}

bool insert_event(Store& s, Texts& texts, const Event& e, const RollupEvent& r, TextId server,
                  std::vector<TextId>* added, int64_t* id) {
  sqlite3_stmt* st = s.insert_event;
  sqlite3_bind_int64(st, 1, e.time_ms);
  sqlite3_bind_int(st, 2, static_cast<int>(e.kind));
  // Binding may insert names through a statement of its own, which leaves the values already bound
  // here as they are.
  bool ok = bind_name_always(s, texts, st, 3, server, added) &&
            bind_name(s, texts, st, 4, r.feature, added);
  if (e.has_pack) {
    sqlite3_bind_int(st, 5, e.pack_number);
    sqlite3_bind_int64(st, 6, e.pack_id);
  }
  // The flag separates a count of 0, as when a shared slot is joined, from no count at all.
  if (e.has_tokens) sqlite3_bind_int(st, 7, e.tokens);
  if (e.cid != 0) sqlite3_bind_int(st, 8, e.cid);
  ok =
      ok && bind_name(s, texts, st, 9, r.user, added) && bind_name(s, texts, st, 10, r.host, added);
  if (e.pid != 0) sqlite3_bind_int(st, 11, e.pid);
  ok = ok && bind_name(s, texts, st, 12, r.addr, added);
  if (e.status != 0) sqlite3_bind_text(st, 13, &e.status, 1, SQLITE_STATIC);
  ok = ok && bind_name(s, texts, st, 14, r.reason, added);
  // The wait comes from r and not from e, because apply_event may have replaced it with the one it
  // measured. Events therefore have to be applied before the batch is written.
  if (r.wait_ms >= 0) sqlite3_bind_int64(st, 15, r.wait_ms);
  if (e.detail[0] != '\0') sqlite3_bind_text(st, 16, e.detail, -1, SQLITE_STATIC);
  // Bindings already made are dropped, or the next event would inherit them in columns it leaves
  // unset.
  if (!ok) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return false;
  }
  // All the names were inserted during binding, so the last row id read after this is the event's
  // own.
  if (!run(s, st)) return false;
  *id = sqlite3_last_insert_rowid(s.db);
  return true;
}

bool write_rollups(Store& s, Texts& texts, const Rollups& r, TextId server,
                   std::vector<TextId>* added) {
  // The deltas are only read here. Clearing them is left to the caller, who can keep them for
  // another try when the transaction fails.
  for (const auto& [k, d] : r.hourly) {
    sqlite3_stmt* st = s.upsert_hourly;
    sqlite3_bind_int64(st, 1, k.hour);
    if (!bind_name_always(s, texts, st, 2, server, added) ||
        !bind_name_always(s, texts, st, 3, k.feature, added))
      return false;
    // Columns 4 and 5 stay unbound for an unlimited feature and are written as NULL.
    if (!d.owned_unlimited) {
      sqlite3_bind_int64(st, 4, d.owned);
      sqlite3_bind_int64(st, 5, d.owned_ms);
    }
    // The order must match parameters 6 to 16 of kUpsertHourly, since the loop binds by position.
    const int64_t values[] = {d.peak,          d.token_ms,    d.capacity_ms, d.peak_demand,
                              d.checkouts,     d.denials,     d.queued,      d.waits,
                              d.wait_ms_total, d.wait_ms_max, d.users};
    for (int i = 0; i < 11; ++i) sqlite3_bind_int64(st, 6 + i, values[i]);
    if (!run(s, st)) return false;
  }
  for (const auto& [k, count] : r.denials) {
    sqlite3_stmt* st = s.upsert_denial;
    sqlite3_bind_int64(st, 1, k.hour);
    if (!bind_name_always(s, texts, st, 2, server, added) ||
        !bind_name_always(s, texts, st, 3, k.feature, added) ||
        !bind_name_always(s, texts, st, 4, k.reason, added))
      return false;
    sqlite3_bind_int64(st, 5, count);
    if (!run(s, st)) return false;
  }
  for (const auto& [k, d] : r.users) {
    // Holders without a user can have deltas too, but get no row; their tokens still count in the
    // feature's hourly row.
    if (k.holder.user == 0) continue;
    sqlite3_stmt* st = s.upsert_user;
    sqlite3_bind_int64(st, 1, k.hour);
    if (!bind_name_always(s, texts, st, 2, server, added) ||
        !bind_name_always(s, texts, st, 3, k.holder.feature, added) ||
        !bind_name_always(s, texts, st, 4, k.holder.user, added) ||
        !bind_name_always(s, texts, st, 5, k.holder.host, added))
      return false;
    sqlite3_bind_int64(st, 6, d.token_ms);
    sqlite3_bind_int64(st, 7, d.checkouts);
    sqlite3_bind_int64(st, 8, d.denials);
    sqlite3_bind_int64(st, 9, d.peak);
    if (!run(s, st)) return false;
  }
  return true;
}

bool trim(Store& s, Batch& b) {
  sqlite3_bind_int64(s.trim_events, 1, b.trim_before);
  sqlite3_bind_int(s.trim_events, 2, b.trim_limit);
  if (!run(s, s.trim_events)) return false;
  // Read before the deletes below, which would replace the number. It counts events only, not
  // rollup rows.
  b.trimmed = sqlite3_changes(s.db);
  char sql[160];
  for (const char* table : {"hourly", "hourly_denials", "user_hourly"}) {
    // The cut is rounded down to the hour: with a limit of 10:20, the 10:00 row stays although
    // events up to 10:20 may go. These deletes take no row limit, unlike the events.
    std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE hour_ms < %lld", table,
                  static_cast<long long>(hour_of(b.trim_before)));
    if (!exec(s, sql)) return false;
  }
  return true;
}

}  // namespace

TextId Texts::intern(std::string_view s) {
  auto it = ids.find(s);
  if (it != ids.end()) return it->second;
  // A text's number is its index, so text and db_id must grow together. The 0 pushed below means
  // that the name has no known row yet.
  TextId t = static_cast<TextId>(text.size());
  text.emplace_back(s);
  db_id.push_back(0);
  ids.emplace(text.back(), t);
  return t;
}

bool open_store(Store& s, const std::string& path, Texts& texts) {
  // A store that is already open can be passed in again; its statements and connection go first.
  close_store(s);
  s.fault = StoreFault::kNone;
  s.error.clear();
  int rc =
      sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The message is taken before the close, because SQLite usually hands out a connection even
    // for a failed open, and that connection holds the message and must be closed.
    fail(s, rc);
    close_store(s);
    return false;
  }
  sqlite3_extended_result_codes(s.db, 1);
  sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
  int version = -1;
  // With WAL, readers can go on reading while a batch is written. NORMAL syncs less often: a power
  // cut can cost the latest commits, but does not damage the file.
  bool ok = exec(s, "PRAGMA journal_mode = WAL") && exec(s, "PRAGMA synchronous = NORMAL") &&
            exec(s, "PRAGMA journal_size_limit = 67108864") && (version = layout_version(s)) >= 0;
  // Tested before make_layout, so that the tables of a later layout are not touched.
  if (ok && version > kSchemaVersion) {
    s.fault = StoreFault::kLaterLayout;
    s.error = "the database has layout " + std::to_string(version) + ", this server writes " +
              std::to_string(kSchemaVersion);
    ok = false;
  }
  // The order matters: a statement can be prepared only when its tables exist. The first failure
  // skips the rest, so the recorded fault is that of the step that failed.
  ok = ok && make_layout(s, version == 0) && prepare(s, kInsertEvent, &s.insert_event) &&
       prepare(s, kInsertName, &s.insert_name) && prepare(s, kUpsertHourly, &s.upsert_hourly) &&
       prepare(s, kUpsertDenial, &s.upsert_denial) && prepare(s, kUpsertUser, &s.upsert_user) &&
       prepare(s, kTrimEvents, &s.trim_events) && load_names(s, texts);
  if (!ok) {
    std::string error = s.error;
    StoreFault fault = s.fault;
    close_store(s);
    s.error = error;
    s.fault = fault;
  }
  return ok;
}

void close_store(Store& s) {
  // Statements are finalized before the connection is closed, as an open one would keep the
  // connection alive. Null pointers are accepted, so this works after a partial open and when
  // called twice.
  for (sqlite3_stmt** st : {&s.insert_event, &s.insert_name, &s.upsert_hourly, &s.upsert_denial,
                            &s.upsert_user, &s.trim_events}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (s.db != nullptr) sqlite3_close_v2(s.db);
  s.db = nullptr;
}

std::string move_aside(const std::string& path, int64_t now_ms) {
  time_t secs = static_cast<time_t>(now_ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[32];
  // For a time of 90,061,000 ms the suffix is .damaged-19700102T010101Z.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside = path + ".damaged-" + stamp;
  // An empty result means that the file is still in its place and the other two have not been
  // touched.
  if (std::rename(path.c_str(), aside.c_str()) != 0) return "";
  // The write-ahead log belongs to the file just moved; left behind, it would lie beside a new
  // database of the same name. It may not exist, so the result is ignored. The shared-memory file
  // is only an index that SQLite rebuilds, so it is deleted. The store should be closed before
  // this runs.
  std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  unlink((path + "-shm").c_str());
  return aside;
}

bool write_batch(Store& s, Texts& texts, Batch& b) {
  if (s.db == nullptr) return false;
  std::vector<TextId> added;
  bool ok = exec(s, "BEGIN IMMEDIATE");
  const std::vector<Event>& events = *b.events;
  // The lists ids and resolved run parallel to events and must be at least as long.
  for (size_t i = 0; ok && i < events.size(); ++i) {
    (*b.ids)[i] = -1;
    // The recorder's own kinds, from 100 up, have done their work in the rollups; they keep the id
    // -1 and get no row.
    if (static_cast<int>(events[i].kind) >= static_cast<int>(kHoldingsBegin)) continue;
    ok = insert_event(s, texts, events[i], (*b.resolved)[i], b.server, &added, &(*b.ids)[i]);
  }
  ok = ok && write_rollups(s, texts, *b.rollups, b.server, &added);
  b.trimmed = 0;
  // The trim shares the transaction, so a failure in it undoes the batch as well. A trim_before of
  // 0 means that nothing is to be trimmed.
  if (ok && b.trim_before != 0) ok = trim(s, b);
  // A commit can fail too, for instance on a full disk, and is then handled like a failed insert.
  if (ok) ok = exec(s, "COMMIT");
  if (ok) return true;
  // What the failed transaction would have written is not there: its names
  // have no ids, its events none either.
  if (!sqlite3_get_autocommit(s.db)) sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
  for (TextId t : added) texts.db_id[t] = 0;
  for (int64_t& id : *b.ids) id = -1;
  b.trimmed = 0;
  return false;
}

void load_seen_users(Store& s, Texts& texts, TextId server, int64_t now, Rollups& rollups) {
  // A server whose name has no id yet has no rows in this database, so there is nobody to load.
  if (s.db == nullptr || texts.db_id[server] == 0) return;
  sqlite3_stmt* st = nullptr;
  // Rows that hold only token time are left out, because time alone does not count a user as seen.
  // Without this seeding, a restart within the hour would add the same users to the hour's count
  // again.
  if (sqlite3_prepare_v2(s.db,
                         "SELECT f.text, u.text FROM user_hourly h JOIN names f ON f.id = "
                         "h.feature JOIN names u ON u.id = h.user WHERE h.hour_ms = ?1 AND "
                         "h.server = ?2 AND (h.checkouts > 0 OR h.denials > 0)",
                         -1, &st, nullptr) != SQLITE_OK)
    return;
  int64_t hour = hour_of(now);
  sqlite3_bind_int64(st, 1, hour);
  sqlite3_bind_int64(st, 2, texts.db_id[server]);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The view points into SQLite's row and lasts only until the next step; intern makes its own
    // copy before that. The text is fetched before its length, the order SQLite asks for.
    auto text = [st](int col) {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      return std::string_view(p != nullptr ? p : "", sqlite3_column_bytes(st, col));
    };
    TextId feature = texts.intern(text(0));
    TextId user = texts.intern(text(1));
    seed_user(rollups, hour, feature, user);
  }
  sqlite3_finalize(st);
}

}  // namespace tlmd::usage
