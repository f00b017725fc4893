// The usage reports: the databases the servers' recorders write, read-only
// (safe while a server writes, as they are in WAL mode) and each in one
// read transaction, so that its tables agree with each other. The hourly
// rollups give the figures per feature and period; the raw events give
// what rollups cannot: the waits' median and 95th percentile, and a user's
// denials by reason and queue entries. The servers of a group each record
// what they did while master, so their databases add up per hour and
// feature (sums of time and counts, maxima of levels), matched by the
// names' texts: each database numbers its names itself.
//
// A long report is read in up to 8 runs at once, each a part of the
// periods (or hours) with connections of its own.

#include "report.h"

#include <SimpleIni.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "usage/schema.h"
#include "util/server.h"

namespace tlmd::tool {

namespace {

using usage::EventKind;

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
// The indexes the reports use when a database has them (those made before
// them do not): user_hourly by feature, user and hour, which finds a user's
// first hour in a period without reading the others; and the queue ends'
// and the users' requests among the events.
constexpr const char* kUserIndex = "user_hourly_feature_user";
constexpr const char* kQueueEndIndex = "events_queue_end";
constexpr const char* kRequestsIndex = "events_user_requests";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t floor_hour(int64_t ms) {
  int64_t r = ms % kHourMs;
  return r < 0 ? ms - r - kHourMs : ms - r;
}

int64_t ceil_hour(int64_t ms) {
  int64_t f = floor_hour(ms);
  return f == ms ? ms : f + kHourMs;
}

// One prepared statement of one database.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql, const std::string& path) : path_(path) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK)
      throw Failure(path + ": " + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // True for a row, false at the end.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Failure(path_ + ": " + sqlite3_errmsg(sqlite3_db_handle(s_)));
  }
  void reset() { sqlite3_reset(s_); }
  int64_t i(int c) const { return sqlite3_column_int64(s_, c); }
  bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::string text(int c) const {
    const unsigned char* t = sqlite3_column_text(s_, c);
    return t == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(t),
                                      static_cast<size_t>(sqlite3_column_bytes(s_, c)));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  std::string path_;
};

// The texts of every database's names, each numbered once for the run.
struct Texts {
  std::vector<std::string> text;
  std::unordered_map<std::string, int> index;

  int intern(const std::string& t) {
    auto [it, added] = index.try_emplace(t, static_cast<int>(text.size()));
    if (added) text.push_back(t);
    return it->second;
  }
  int find(const std::string& t) const {
    auto it = index.find(t);
    return it == index.end() ? -1 : it->second;
  }
};

// One open database and its names.
struct Db {
  std::string path;
  sqlite3* h = nullptr;
  // names.id -> Texts number: by index while the ids are small, as the
  // recorder numbers them, else by map.
  std::vector<int> text_at;
  std::unordered_map<int64_t, int> text_of;
  std::unordered_map<int, int64_t> id_of;  // Texts number -> names.id
  std::unordered_map<int64_t, std::string> kinds;
  bool user_index = false, queue_end_index = false, requests_index = false;

  ~Db() {
    if (h != nullptr) sqlite3_close(h);
  }
  int text(int64_t id) const {
    if (id >= 0 && static_cast<uint64_t>(id) < text_at.size()) return text_at[id];
    auto it = text_of.find(id);
    return it == text_of.end() ? -1 : it->second;
  }
  // The id of a text in this database, or -1.
  int64_t id(const Texts& texts, const std::string& t) const {
    int n = texts.find(t);
    if (n < 0) return -1;
    auto it = id_of.find(n);
    return it == id_of.end() ? -1 : it->second;
  }
};

// The databases as one connection each, their names numbered in texts,
// which the connections of a report share.
struct Sources {
  explicit Sources(Texts& t) : texts(t) {}
  Texts& texts;
  std::vector<std::unique_ptr<Db>> dbs;
};

// Runs work(k) for each k below n, on a thread each when n > 1; a failure
// is thrown again once every one has ended.
void run_parallel(size_t n, const std::function<void(size_t)>& work) {
  if (n == 1) {
    work(0);
    return;
  }
  std::vector<std::string> errors(n);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < n; ++k)
    threads.emplace_back([&, k] {
      try {
        work(k);
      } catch (const std::exception& e) {
        errors[k] = e.what();
        if (errors[k].empty()) errors[k] = "failed";
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors)
    if (!e.empty()) throw Failure(e);
}

// path as the path of a file: URI, with the characters a URI reserves
// escaped.
std::string uri_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void open_db(const std::string& path, Texts& texts, Db* db) {
  // Without the allocation counts SQLite keeps under one lock for the
  // whole process, the connections of a report read at once. It must be
  // set before SQLite's first use; in a process that used it before, it
  // fails and is left as it was.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  db->path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Failure("cannot read the usage database " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw Failure("cannot read the usage database " + path + ": not a file");
  sqlite3_stmt* s = nullptr;
  // A database in WAL mode whose server has closed it has no -wal and -shm
  // files; a reader that may not make them in the directory (another user
  // than the server's) reads the file as it is, which is then whole.
  struct stat wal {};
  bool closed = ::stat((path + "-wal").c_str(), &wal) != 0 && errno == ENOENT;
  for (bool immutable : {false, true}) {
    std::string name = immutable ? "file:" + uri_path(path) + "?immutable=1" : path;
    // Each connection is used by one thread: no locks around every call.
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (immutable ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(name.c_str(), &db->h, flags, nullptr) != SQLITE_OK)
      throw Failure("cannot read the usage database " + path + ": " +
                    (db->h != nullptr ? sqlite3_errmsg(db->h) : "out of memory"));
    // A reader waits while the writer checkpoints, or recovers a WAL left by
    // a crash.
    sqlite3_busy_timeout(db->h, 5000);
    if (sqlite3_exec(db->h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw Failure(path + ": " + sqlite3_errmsg(db->h));
    if (sqlite3_prepare_v2(db->h, "SELECT MAX(version) FROM schema", -1, &s, nullptr) == SQLITE_OK)
      break;
    int rc = sqlite3_errcode(db->h);
    if (immutable || !closed || (rc != SQLITE_READONLY && rc != SQLITE_CANTOPEN))
      throw Failure(path + ": not a usage database (" + sqlite3_errmsg(db->h) + ")");
    sqlite3_close(db->h);
    db->h = nullptr;
  }
  int rc = sqlite3_step(s);
  bool has = rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL;
  int64_t version = has ? sqlite3_column_int64(s, 0) : 0;
  std::string err = sqlite3_errmsg(db->h);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) throw Failure(path + ": " + err);
  if (!has) throw Failure(path + ": not a usage database (no layout version)");
  if (version > usage::kSchemaVersion)
    throw Failure(path + ": the usage database has layout version " + std::to_string(version) +
                  ", later than this tlm reads (" + std::to_string(usage::kSchemaVersion) +
                  "): use the tlm of the server's release");
  Stmt names(db->h, "SELECT id, text FROM names", path);
  while (names.step()) {
    int n = texts.intern(names.text(1));
    int64_t id = names.i(0);
    db->text_of[id] = n;
    db->id_of[n] = id;
  }
  int64_t top = -1;
  for (const auto& [id, n] : db->text_of) top = std::max(top, id);
  if (top < (int64_t{1} << 22)) {
    db->text_at.assign(static_cast<size_t>(top + 1), -1);
    for (const auto& [id, n] : db->text_of)
      if (id >= 0) db->text_at[id] = n;
  }
  Stmt kinds(db->h, "SELECT code, name FROM kinds", path);
  while (kinds.step()) db->kinds[kinds.i(0)] = kinds.text(1);
  Stmt indexes(db->h, "SELECT name FROM sqlite_master WHERE type = 'index'", path);
  while (indexes.step()) {
    std::string name = indexes.text(0);
    db->user_index = db->user_index || name == kUserIndex;
    db->queue_end_index = db->queue_end_index || name == kQueueEndIndex;
    db->requests_index = db->requests_index || name == kRequestsIndex;
  }
}

void open_all(const std::vector<std::string>& paths, Sources* s) {
  if (paths.empty()) throw Failure("no usage database given");
  for (const std::string& p : paths) {
    s->dbs.push_back(std::make_unique<Db>());
    open_db(p, s->texts, s->dbs.back().get());
  }
}

// " AND column IN (ids)" for the given texts of db, or "" when texts is
// empty. False when none of them is in db: it has no rows for them.
bool id_filter(const Db& db, const Texts& texts, const char* column,
               const std::vector<std::string>& given, std::string* sql) {
  sql->clear();
  if (given.empty()) return true;
  std::string ids;
  for (const std::string& t : given) {
    int64_t id = db.id(texts, t);
    if (id >= 0) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  if (ids.empty()) return false;
  *sql = std::string(" AND ") + column + " IN (" + ids + ")";
  return true;
}

// ---------------------------------------------------------------------------
// Times and periods.

std::tm broken_down(int64_t ms, bool utc) {
  time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  std::tm x{};
  if (utc)
    gmtime_r(&t, &x);
  else
    localtime_r(&t, &x);
  return x;
}

int64_t from_broken_down(std::tm x, bool utc) {
  x.tm_isdst = -1;
  time_t t = utc ? timegm(&x) : std::mktime(&x);
  return static_cast<int64_t>(t) * 1000;
}

// The start of the period that holds ms. Hours are UTC hours; days, weeks
// (from Monday) and months are the local time zone's, or UTC's.
int64_t period_start(int64_t ms, ReportPeriod by, bool utc) {
  if (by == ReportPeriod::kHour) return floor_hour(ms);
  std::tm x = broken_down(ms, utc);
  x.tm_hour = x.tm_min = x.tm_sec = 0;
  if (by == ReportPeriod::kWeek) x.tm_mday -= (x.tm_wday + 6) % 7;
  if (by == ReportPeriod::kMonth) x.tm_mday = 1;
  return from_broken_down(x, utc);
}

int64_t period_end(int64_t start, ReportPeriod by, bool utc) {
  if (by == ReportPeriod::kHour) return start + kHourMs;
  std::tm x = broken_down(start, utc);
  x.tm_hour = x.tm_min = x.tm_sec = 0;
  if (by == ReportPeriod::kDay) x.tm_mday += 1;
  if (by == ReportPeriod::kWeek) x.tm_mday += 7;
  if (by == ReportPeriod::kMonth) {
    x.tm_mday = 1;
    x.tm_mon += 1;
  }
  int64_t end = from_broken_down(x, utc);
  return end > start ? end : start + kHourMs;
}

// "YYYY-MM-DDTHH:MM:SS+hh:mm", with milliseconds when given them.
std::string iso_text(int64_t ms, bool utc, bool millis) {
  std::tm x = broken_down(ms, utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &x);
  std::string s = buf;
  if (millis) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(((ms % 1000) + 1000) % 1000));
    s += frac;
  }
  int off = utc ? 0 : static_cast<int>(x.tm_gmtoff / 60);  // minutes; zones are within a day
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60 % 100,
                std::abs(off) % 60);
  return s + zone;
}

const char* period_name(ReportPeriod by) {
  switch (by) {
    case ReportPeriod::kHour:
      return "hour";
    case ReportPeriod::kDay:
      return "day";
    case ReportPeriod::kWeek:
      return "week";
    case ReportPeriod::kMonth:
      return "month";
  }
  return "day";
}

// The hours a report covers, [since, until), and its periods.
struct Range {
  int64_t since = 0, until = 0;  // whole hours
  int64_t end = 0;               // until, or now when that is earlier
  std::vector<int64_t> bounds;   // each period's start, then the last one's end
  ReportPeriod by = ReportPeriod::kDay;
  bool utc = false;
  mutable int last = -1;

  size_t periods() const { return bounds.empty() ? 0 : bounds.size() - 1; }
  // The period that holds ms, or -1. Rows come mostly in time order: the
  // last period found is tried first.
  int of(int64_t ms) const {
    if (last >= 0 && bounds[last] <= ms && ms < bounds[last + 1]) return last;
    auto it = std::upper_bound(bounds.begin(), bounds.end(), ms);
    if (it == bounds.begin() || it == bounds.end()) return -1;
    last = static_cast<int>(it - bounds.begin()) - 1;
    return last;
  }
  // The part of period p the report covers.
  int64_t start_of(int p) const { return std::max(bounds[p], since); }
  int64_t end_of(int p) const { return std::max(start_of(p), std::min(bounds[p + 1], end)); }
};

// The range of q: --since rounded down to its hour (without it, the first
// hour any database recorded), --until rounded up (without it, now).
Range range_of(const ReportQuery& q, const Sources& src) {
  Range r;
  r.by = q.by;
  r.utc = q.utc;
  int64_t now = now_ms();
  r.until = ceil_hour(q.until_ms != 0 ? q.until_ms : now);
  if (q.since_ms != 0) {
    r.since = floor_hour(q.since_ms);
  } else {
    r.since = r.until;
    for (const auto& db : src.dbs) {
      Stmt s(db->h, "SELECT MIN(hour_ms) FROM hourly", db->path);
      if (s.step() && !s.null(0)) r.since = std::min(r.since, floor_hour(s.i(0)));
    }
  }
  r.end = std::max(r.since, std::min(r.until, now));
  if (r.since >= r.until) return r;
  for (int64_t p = period_start(r.since, r.by, r.utc); p < r.until; p = period_end(p, r.by, r.utc))
    r.bounds.push_back(p);
  r.bounds.push_back(period_end(r.bounds.back(), r.by, r.utc));
  return r;
}

// ---------------------------------------------------------------------------
// The feature report.

// What a feature's period adds up to, for everyone or for one user.
struct Figures {
  int64_t peak = 0, token_ms = 0, checkouts = 0, denials = 0, queued = 0, users = 0;
  std::vector<std::pair<int, int64_t>> reasons;  // denials by reason (Texts number)
  bool seen = false;                             // for one user: a row of theirs
};

void add_reason(Figures& f, int reason, int64_t count) {
  for (auto& [r, n] : f.reasons)
    if (r == reason) {
      n += count;
      return;
    }
  f.reasons.emplace_back(reason, count);
}

// One feature in one period.
struct Cell {
  int period = 0, feature = 0;  // feature: its Texts number
  bool unlimited = false;       // an hour had an unlimited pack in force
  int64_t owned = 0, owned_ms = 0, capacity_ms = 0, demand = 0;
  int64_t hour_users = 0;  // the most users of one hour
  Figures all, mine;
  std::vector<int64_t> waits;  // ms of each granted wait
};

// The cells, found by period and feature through a table of each period's
// features (numbered in the order they are met).
struct Cells {
  std::vector<Cell> list;
  std::vector<int> slot_of;  // Texts number -> feature slot, or -1
  int slots = 0;
  std::vector<std::vector<int>> at;  // [period][slot] -> list index, or -1

  Cells(size_t texts, size_t periods) : slot_of(texts, -1), at(periods) {}

  Cell& get(int period, int feature) {
    int& slot = slot_of[feature];
    if (slot < 0) slot = slots++;
    std::vector<int>& row = at[period];
    if (row.size() <= static_cast<size_t>(slot)) row.resize(slots, -1);
    if (row[slot] < 0) {
      row[slot] = static_cast<int>(list.size());
      list.emplace_back();
      list.back().period = period;
      list.back().feature = feature;
    }
    return list[row[slot]];
  }
  int find(int period, int feature) const {
    if (period < 0 || feature < 0) return -1;
    int slot = slot_of[feature];
    const std::vector<int>& row = at[period];
    return slot < 0 || static_cast<size_t>(slot) >= row.size() ? -1 : row[slot];
  }
};

// One hourly row, and then the sum of a feature's rows of one hour.
struct HourRow {
  int feature = 0;
  int64_t server = 0;
  bool unlimited = false;
  int64_t owned = 0, owned_ms = 0, peak = 0, token_ms = 0, capacity_ms = 0, demand = 0;
  int64_t checkouts = 0, denials = 0, queued = 0, users = 0;
};

// The rows of one hour of several servers: levels take the maximum (each
// server owns the same packs, and a new master's in use includes the
// holdings it carried over), time and counts add up (each server records
// only what it did while master).
void merge_hour(HourRow& into, const HourRow& r) {
  into.unlimited = into.unlimited || r.unlimited;
  into.owned = std::max(into.owned, r.owned);
  into.owned_ms = std::max(into.owned_ms, r.owned_ms);
  into.peak = std::max(into.peak, r.peak);
  into.token_ms += r.token_ms;
  into.capacity_ms += r.capacity_ms;
  into.demand = std::max(into.demand, r.demand);
  into.checkouts += r.checkouts;
  into.denials += r.denials;
  into.queued += r.queued;
  into.users = std::max(into.users, r.users);
}

void add_hour(Cell& c, const HourRow& r) {
  c.unlimited = c.unlimited || r.unlimited;
  c.owned = std::max(c.owned, r.owned);
  c.owned_ms += r.owned_ms;
  c.capacity_ms += r.capacity_ms;
  c.demand = std::max(c.demand, r.demand);
  c.hour_users = std::max(c.hour_users, r.users);
  c.all.peak = std::max(c.all.peak, r.peak);
  c.all.token_ms += r.token_ms;
  c.all.checkouts += r.checkouts;
  c.all.denials += r.denials;
  c.all.queued += r.queued;
}

// What the report reads from each database besides the cells.
struct DbState {
  bool wanted = true;             // has any of the features asked for
  std::string feature_sql;        // " AND feature IN (...)" or ""
  std::vector<int64_t> features;  // the feature ids of its hourly rows
  int64_t user_rows = 0;          // the sum of its hourly rows' users
};

// The hourly rows of every database, merged hour by hour: each database
// is read in hour order (its primary key's), and the rows of one hour,
// from every server, are merged before they join their period.
void hourly_pass(Sources& src, const Range& r, std::vector<DbState>& st, Cells& cells) {
  struct Cursor {
    Db* db;
    DbState* st;
    std::unique_ptr<Stmt> s;
    bool row = false;
  };
  std::vector<Cursor> cur;
  for (size_t i = 0; i < src.dbs.size(); ++i) {
    if (!st[i].wanted) continue;
    Db* db = src.dbs[i].get();
    Cursor c{db, &st[i],
             std::make_unique<Stmt>(
                 db->h,
                 "SELECT hour_ms, server, feature, owned, owned_ms, peak, token_ms, capacity_ms, "
                 "peak_demand, checkouts, denials, queued, users FROM hourly WHERE hour_ms >= ?1 "
                 "AND hour_ms < ?2" +
                     st[i].feature_sql + " ORDER BY hour_ms",
                 db->path),
             false};
    c.s->bind(1, r.since).bind(2, r.until);
    c.row = c.s->step();
    cur.push_back(std::move(c));
  }
  // The features each database has rows of, by Texts number.
  std::vector<std::vector<char>> seen(cur.size(), std::vector<char>(src.texts.text.size(), 0));
  std::vector<HourRow> batch;
  for (;;) {
    int64_t hour = std::numeric_limits<int64_t>::max();
    for (const Cursor& c : cur)
      if (c.row) hour = std::min(hour, c.s->i(0));
    if (hour == std::numeric_limits<int64_t>::max()) break;
    batch.clear();
    bool mixed = false;  // rows of more than one server
    for (size_t k = 0; k < cur.size(); ++k) {
      Cursor& c = cur[k];
      while (c.row && c.s->i(0) == hour) {
        Stmt& s = *c.s;
        int feature = c.db->text(s.i(2));
        if (feature >= 0) {
          HourRow h;
          h.feature = feature;
          h.server = (static_cast<int64_t>(k) << 40) | s.i(1);
          h.unlimited = s.null(3) || s.null(4);
          h.owned = s.i(3);
          h.owned_ms = s.i(4);
          h.peak = s.i(5);
          h.token_ms = s.i(6);
          h.capacity_ms = s.i(7);
          h.demand = s.i(8);
          h.checkouts = s.i(9);
          h.denials = s.i(10);
          h.queued = s.i(11);
          h.users = s.i(12);
          if (!batch.empty() && batch.front().server != h.server) mixed = true;
          c.st->user_rows += h.users;
          if (!seen[k][feature]) {
            seen[k][feature] = 1;
            c.st->features.push_back(s.i(2));
          }
          batch.push_back(h);
        }
        c.row = s.step();
      }
    }
    if (mixed) {
      std::sort(batch.begin(), batch.end(),
                [](const HourRow& a, const HourRow& b) { return a.feature < b.feature; });
      size_t out = 0;
      for (size_t k = 0; k < batch.size(); ++k) {
        if (out > 0 && batch[out - 1].feature == batch[k].feature)
          merge_hour(batch[out - 1], batch[k]);
        else
          batch[out++] = batch[k];
      }
      batch.resize(out);
    }
    int p = r.of(hour);
    if (p < 0) continue;
    for (const HourRow& h : batch) add_hour(cells.get(p, h.feature), h);
  }
}

void denials_pass(Sources& src, const Range& r, const std::vector<DbState>& st, Cells& cells) {
  for (size_t i = 0; i < src.dbs.size(); ++i) {
    if (!st[i].wanted) continue;
    Db& db = *src.dbs[i];
    Stmt s(db.h,
           "SELECT hour_ms, feature, reason, count FROM hourly_denials WHERE hour_ms >= ?1 AND "
           "hour_ms < ?2" +
               st[i].feature_sql,
           db.path);
    s.bind(1, r.since).bind(2, r.until);
    while (s.step()) {
      int c = cells.find(r.of(s.i(0)), db.text(s.i(1)));
      int reason = db.text(s.i(2));
      if (c >= 0 && reason >= 0) add_reason(cells.list[c].all, reason, s.i(3));
    }
  }
}

// The waits of the queue entries that ended in a grant, from the raw
// events: the queue ends' own index, else the kind and time index.
void waits_pass(Sources& src, const Range& r, const std::vector<DbState>& st, Cells& cells) {
  for (size_t i = 0; i < src.dbs.size(); ++i) {
    if (!st[i].wanted) continue;
    Db& db = *src.dbs[i];
    int64_t granted = db.id(src.texts, usage::kQueueGranted);
    if (granted < 0) continue;
    // The kind is written out: the queue ends' own index is for it alone.
    Stmt s(db.h,
           std::string("SELECT time_ms, feature, wait_ms FROM events") +
               (db.queue_end_index ? std::string(" INDEXED BY ") + kQueueEndIndex : "") +
               " WHERE kind = " + std::to_string(static_cast<int>(EventKind::kQueueEnd)) +
               " AND time_ms >= ?1 AND time_ms < ?2 AND reason = ?3" + st[i].feature_sql,
           db.path);
    s.bind(1, r.since).bind(2, r.until).bind(3, granted);
    while (s.step()) {
      int c = cells.find(r.of(s.i(0)), db.text(s.i(1)));
      if (c >= 0) cells.list[c].waits.push_back(s.i(2));
    }
  }
}

// Distinct (cell, user) pairs, collected as numbers and counted at the end.
struct UserMarks {
  std::vector<uint64_t> keys;
  uint64_t last = ~uint64_t{0};

  void add(int cell, int user) {
    uint64_t k = (static_cast<uint64_t>(cell) << 32) | static_cast<uint32_t>(user);
    if (k == last) return;
    last = k;
    keys.push_back(k);
    if (keys.size() >= (size_t{1} << 23)) compact();
  }
  void compact() {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
};

// Marks the users of db's rows in the periods: every row of the range in
// hour order (the primary key), for short periods; or, with the index by
// feature and user, for long ones, one look-up per user and period: each
// finds the user's first hour at or after a time, and the next look-up
// starts at the end of that hour's period.
void users_of_db(const Db& db, const DbState& st, const Range& r, const Cells& cells, bool seek,
                 UserMarks& marks) {
  if (!seek) {
    Stmt s(db.h,
           "SELECT hour_ms, feature, user FROM user_hourly WHERE hour_ms >= ?1 AND hour_ms < ?2" +
               st.feature_sql,
           db.path);
    s.bind(1, r.since).bind(2, r.until);
    int64_t hour = kNoTime;
    int p = -1;
    while (s.step()) {
      if (s.i(0) != hour) {
        hour = s.i(0);
        p = r.of(hour);
      }
      int c = cells.find(p, db.text(s.i(1)));
      int u = db.text(s.i(2));
      if (c >= 0 && u >= 0) marks.add(c, u);
    }
    return;
  }
  Stmt s(db.h,
         "SELECT user, hour_ms FROM user_hourly WHERE feature = ?1 AND (user, hour_ms) >= (?2, ?3) "
         "ORDER BY user, hour_ms LIMIT 1",
         db.path);
  for (int64_t f : st.features) {
    int feature = db.text(f);
    int64_t user = std::numeric_limits<int64_t>::min();
    int64_t from = r.since;
    for (;;) {
      s.reset();
      s.bind(1, f).bind(2, user).bind(3, from);
      if (!s.step()) break;
      user = s.i(0);
      int64_t hour = s.i(1);
      if (hour < r.since) {
        from = r.since;
      } else if (hour >= r.until) {
        if (user == std::numeric_limits<int64_t>::max()) break;
        ++user;
        from = r.since;
      } else {
        int p = r.of(hour);
        int c = cells.find(p, feature);
        int u = db.text(user);
        if (c >= 0 && u >= 0) marks.add(c, u);
        from = r.bounds[p + 1];
      }
    }
  }
}

// The distinct users of each cell, across the databases.
void users_pass(Sources& src, const Range& r, const std::vector<DbState>& st, bool feature_filter,
                Cells& cells) {
  // Estimates of the two ways' costs: the rows of the range (about the sum
  // of the hourly users) against a look-up per user and period (at least
  // the most users of one hour, per cell).
  int64_t lookups = 0;
  for (const Cell& c : cells.list) lookups += c.hour_users + 1;
  UserMarks marks;
  for (size_t i = 0; i < src.dbs.size(); ++i) {
    if (!st[i].wanted) continue;
    const Db& db = *src.dbs[i];
    bool seek = db.user_index && (feature_filter || lookups * 16 < st[i].user_rows);
    users_of_db(db, st[i], r, cells, seek, marks);
  }
  marks.compact();
  for (uint64_t k : marks.keys) ++cells.list[k >> 32].all.users;
}

// With --user: that user's figures, from user_hourly and from the raw
// denials and queue entries.
void user_pass(Sources& src, const Range& r, const std::vector<DbState>& st,
               const std::string& user, Cells& cells) {
  for (size_t i = 0; i < src.dbs.size(); ++i) {
    if (!st[i].wanted) continue;
    Db& db = *src.dbs[i];
    int64_t uid = db.id(src.texts, user);
    if (uid < 0) continue;
    auto add = [&](int64_t hour, int64_t feature_id, const Stmt& s) {
      int c = cells.find(r.of(hour), db.text(feature_id));
      if (c < 0) return;
      Figures& m = cells.list[c].mine;
      m.seen = true;
      m.users = 1;
      m.token_ms += s.i(1);
      m.checkouts += s.i(2);
      m.denials += s.i(3);
      m.peak = std::max(m.peak, s.i(4));
    };
    if (db.user_index) {
      Stmt s(db.h,
             "SELECT hour_ms, token_ms, checkouts, denials, peak FROM user_hourly WHERE feature = "
             "?1 AND user = ?2 AND hour_ms >= ?3 AND hour_ms < ?4",
             db.path);
      for (int64_t f : st[i].features) {
        s.reset();
        s.bind(1, f).bind(2, uid).bind(3, r.since).bind(4, r.until);
        while (s.step()) add(s.i(0), f, s);
      }
    } else {
      Stmt s(db.h,
             "SELECT hour_ms, token_ms, checkouts, denials, peak, feature FROM user_hourly WHERE "
             "user = ?1 AND hour_ms >= ?2 AND hour_ms < ?3" +
                 st[i].feature_sql,
             db.path);
      s.bind(1, uid).bind(2, r.since).bind(3, r.until);
      while (s.step()) add(s.i(0), s.i(5), s);
    }
    // The kinds are written out as the requests' index has them.
    Stmt e(db.h,
           std::string("SELECT time_ms, feature, kind, reason FROM events") +
               (db.requests_index ? std::string(" INDEXED BY ") + kRequestsIndex : "") +
               " WHERE kind IN (" + std::to_string(static_cast<int>(EventKind::kDenial)) + ", " +
               std::to_string(static_cast<int>(EventKind::kQueueEnter)) +
               ") AND user = ?1 AND time_ms >= ?2 AND time_ms < ?3" + st[i].feature_sql,
           db.path);
    e.bind(1, uid).bind(2, r.since).bind(3, r.until);
    while (e.step()) {
      int c = cells.find(r.of(e.i(0)), db.text(e.i(1)));
      if (c < 0) continue;
      Figures& m = cells.list[c].mine;
      if (e.i(2) == static_cast<int64_t>(EventKind::kQueueEnter)) {
        ++m.queued;
      } else {
        int reason = e.null(3) ? -1 : db.text(e.i(3));
        if (reason >= 0) add_reason(m, reason, 1);
      }
    }
  }
}

// Seconds from milliseconds: a whole number when it is one.
Json seconds_json(double ms) {
  double s = ms / 1000;
  if (s == std::floor(s) && std::fabs(s) < 9e15) return Json(static_cast<int64_t>(s));
  return Json(s);
}

Json waits_json(std::vector<int64_t> w) {
  std::sort(w.begin(), w.end());
  size_t n = w.size();
  if (n == 0)
    return {{"count", 0},
            {"median_seconds", nullptr},
            {"p95_seconds", nullptr},
            {"longest_seconds", nullptr}};
  double median = n % 2 == 1
                      ? static_cast<double>(w[n / 2])
                      : (static_cast<double>(w[n / 2 - 1]) + static_cast<double>(w[n / 2])) / 2;
  // The nearest rank: the smallest wait that at least 95% of them do not
  // exceed.
  size_t rank = (n * 95 + 99) / 100;
  return {{"count", n},
          {"median_seconds", seconds_json(median)},
          {"p95_seconds", seconds_json(static_cast<double>(w[rank - 1]))},
          {"longest_seconds", seconds_json(static_cast<double>(w.back()))}};
}

Json reasons_json(const Texts& texts, std::vector<std::pair<int, int64_t>> reasons) {
  std::sort(reasons.begin(), reasons.end(), [&](const auto& a, const auto& b) {
    return texts.text[a.first] < texts.text[b.first];
  });
  Json j = Json::object();
  for (const auto& [r, n] : reasons) j[texts.text[r]] = n;
  return j;
}

Json cell_json(const Texts& texts, const Range& r, const Cell& c, bool one_user) {
  const Figures& f = one_user ? c.mine : c.all;
  int64_t start = r.start_of(c.period), end = r.end_of(c.period);
  Json j;
  j["feature"] = texts.text[c.feature];
  j["start"] = iso_text(start, r.utc, false);
  j["end"] = iso_text(end, r.utc, false);
  j["owned"] = c.unlimited ? Json(nullptr) : Json(c.owned);
  j["peak"] = f.peak;
  j["average"] =
      end > start ? static_cast<double>(f.token_ms) / static_cast<double>(end - start) : 0.0;
  j["utilisation"] = !c.unlimited && c.owned_ms > 0
                         ? Json(static_cast<double>(f.token_ms) / static_cast<double>(c.owned_ms))
                         : Json(nullptr);
  j["token_seconds"] = seconds_json(static_cast<double>(f.token_ms));
  j["capacity_seconds"] = seconds_json(static_cast<double>(c.capacity_ms));
  j["peak_demand"] = c.demand;
  j["checkouts"] = f.checkouts;
  j["denials"] = f.denials;
  j["denials_by_reason"] = reasons_json(texts, f.reasons);
  j["queued"] = f.queued;
  j["waits"] = waits_json(c.waits);
  j["users"] = f.users;
  j["never_used"] = c.unlimited ? Json(nullptr) : Json(std::max<int64_t>(0, c.owned - c.all.peak));
  return j;
}

std::vector<DbState> db_states(const Sources& src, const ReportQuery& q) {
  std::vector<DbState> st(src.dbs.size());
  for (size_t i = 0; i < src.dbs.size(); ++i)
    st[i].wanted = id_filter(*src.dbs[i], src.texts, "feature", q.features, &st[i].feature_sql);
  return st;
}

// How many runs a report of n periods (or hours) over span ms is read in
// at once: one for a short one, else one per core up to 16 (a year by
// month is then a month a run).
size_t run_count(size_t n, int64_t span) {
  if (span < 48 * kHourMs || n < 2) return 1;
  // The cores this process may run on, which a container or taskset may
  // make fewer than the machine's.
  cpu_set_t set;
  size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set))
                                                             : std::thread::hardware_concurrency();
  return std::min<size_t>({n, std::max<size_t>(cores, 1), 16});
}

Json report_head(const Range& r, const ReportQuery& q) {
  bool any = r.periods() > 0;
  return {{"start", any ? Json(iso_text(r.since, r.utc, false)) : Json(nullptr)},
          {"end", any ? Json(iso_text(r.end, r.utc, false)) : Json(nullptr)},
          {"by", period_name(q.by)},
          {"utc", q.utc},
          {"user", text_json(q.user)}};
}

// ---------------------------------------------------------------------------
// The users report.

struct UserSums {
  int feature, user, host;
  int64_t token_ms = 0, checkouts = 0, denials = 0, peak = 0;
};

void add_sums(UserSums& into, const UserSums& x) {
  into.token_ms += x.token_ms;
  into.checkouts += x.checkouts;
  into.denials += x.denials;
  into.peak = std::max(into.peak, x.peak);
}

// The sums by feature, user and host (their Texts numbers, 21 bits each).
using UserSumMap = std::unordered_map<uint64_t, UserSums>;

void user_rows_of_db(const Db& db, const DbState& st, const Range& r, const Texts& texts,
                     const std::string& user, UserSumMap& sums) {
  auto add = [&](int64_t f, int64_t u, int64_t h, const Stmt& s, int col) {
    int feature = db.text(f), uname = db.text(u), host = db.text(h);
    if (feature < 0 || uname < 0 || host < 0) return;
    uint64_t key = (static_cast<uint64_t>(feature) << 42) | (static_cast<uint64_t>(uname) << 21) |
                   static_cast<uint64_t>(host);
    auto [it, added] = sums.try_emplace(key, UserSums{feature, uname, host});
    add_sums(it->second,
             UserSums{feature, uname, host, s.i(col), s.i(col + 1), s.i(col + 2), s.i(col + 3)});
  };
  std::string sql =
      "SELECT feature, user, host, token_ms, checkouts, denials, peak FROM user_hourly WHERE "
      "hour_ms >= ?1 AND hour_ms < ?2" +
      st.feature_sql;
  int64_t uid = -1;
  if (!user.empty()) {
    uid = db.id(texts, user);
    if (uid < 0) return;
    if (db.user_index) {
      // The user's rows of each feature, found through the index.
      Stmt next(db.h, "SELECT feature FROM user_hourly WHERE feature > ?1 ORDER BY feature LIMIT 1",
                db.path);
      Stmt rows(db.h,
                "SELECT host, token_ms, checkouts, denials, peak FROM user_hourly WHERE feature = "
                "?1 AND user = ?2 AND hour_ms >= ?3 AND hour_ms < ?4",
                db.path);
      std::vector<int64_t> features;
      if (!st.feature_sql.empty()) {
        features = st.features;
      } else {
        for (int64_t f = std::numeric_limits<int64_t>::min();;) {
          next.reset();
          next.bind(1, f);
          if (!next.step()) break;
          f = next.i(0);
          features.push_back(f);
        }
      }
      for (int64_t f : features) {
        rows.reset();
        rows.bind(1, f).bind(2, uid).bind(3, r.since).bind(4, r.until);
        while (rows.step()) add(f, uid, rows.i(0), rows, 1);
      }
      return;
    }
    sql += " AND user = " + std::to_string(uid);
  }
  Stmt s(db.h, sql, db.path);
  s.bind(1, r.since).bind(2, r.until);
  while (s.step()) add(s.i(0), s.i(1), s.i(2), s, 3);
}

// ---------------------------------------------------------------------------
// The events.

// RFC 4180: a field with a comma, a quote or a line end is quoted.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

constexpr const char* kEventColumns[] = {
    "id",  "time", "time_ms", "kind", "server", "feature", "pack_number", "pack_id", "tokens",
    "cid", "user", "host",    "pid",  "addr",   "status",  "reason",      "wait_ms", "detail"};

}  // namespace

bool feature_report(const ReportQuery& q, Json* out, std::string* error) {
  try {
    Texts texts;
    std::vector<std::unique_ptr<Sources>> src;
    src.push_back(std::make_unique<Sources>(texts));
    open_all(q.dbs, src[0].get());
    Range r = range_of(q, *src[0]);
    // The periods in runs, read at once, each run with connections of its
    // own; the runs' cells are apart, as their periods are.
    size_t runs = run_count(r.periods(), r.until - r.since);
    for (size_t k = 1; k < runs; ++k) {
      src.push_back(std::make_unique<Sources>(texts));
      open_all(q.dbs, src[k].get());
    }
    std::vector<std::unique_ptr<Cells>> cells(runs);
    run_parallel(runs, [&](size_t k) {
      Sources& s = *src[k];
      cells[k] = std::make_unique<Cells>(texts.text.size(), r.periods());
      if (r.periods() == 0) return;
      Range part = r;
      size_t first = r.periods() * k / runs, last = r.periods() * (k + 1) / runs;
      part.since = std::max(r.since, r.bounds[first]);
      part.until = std::min(r.until, r.bounds[last]);
      if (part.since >= part.until) return;
      std::vector<DbState> st = db_states(s, q);
      hourly_pass(s, part, st, *cells[k]);
      denials_pass(s, part, st, *cells[k]);
      waits_pass(s, part, st, *cells[k]);
      if (q.user.empty())
        users_pass(s, part, st, !q.features.empty(), *cells[k]);
      else
        user_pass(s, part, st, q.user, *cells[k]);
    });
    std::vector<const Cell*> shown;
    for (const auto& part : cells)
      for (const Cell& c : part->list)
        if (q.user.empty() || c.mine.seen) shown.push_back(&c);
    std::sort(shown.begin(), shown.end(), [&](const Cell* a, const Cell* b) {
      const std::string& fa = texts.text[a->feature];
      const std::string& fb = texts.text[b->feature];
      return fa != fb ? fa < fb : a->period < b->period;
    });
    Json rows = Json::array();
    for (const Cell* c : shown) rows.push_back(cell_json(texts, r, *c, !q.user.empty()));
    *out = report_head(r, q);
    (*out)["rows"] = std::move(rows);
    return true;
  } catch (const Failure& f) {
    *error = f.what();
    return false;
  }
}

bool user_report(const ReportQuery& q, Json* out, std::string* error) {
  try {
    Texts texts;
    std::vector<std::unique_ptr<Sources>> src;
    src.push_back(std::make_unique<Sources>(texts));
    open_all(q.dbs, src[0].get());
    Range r = range_of(q, *src[0]);
    // The range in runs of whole hours, read at once; their sums add up.
    int64_t hours = std::max<int64_t>(0, (r.until - r.since) / kHourMs);
    size_t runs = run_count(static_cast<size_t>(hours), r.until - r.since);
    for (size_t k = 1; k < runs; ++k) {
      src.push_back(std::make_unique<Sources>(texts));
      open_all(q.dbs, src[k].get());
    }
    if (texts.text.size() >= (size_t{1} << 21))
      throw Failure("the usage databases hold too many names for a users report");
    std::vector<UserSumMap> sums(runs);
    run_parallel(runs, [&](size_t k) {
      Sources& s = *src[k];
      Range part = r;
      int64_t n = static_cast<int64_t>(runs);
      part.since = r.since + hours * static_cast<int64_t>(k) / n * kHourMs;
      part.until = r.since + hours * static_cast<int64_t>(k + 1) / n * kHourMs;
      if (part.since >= part.until) return;
      std::vector<DbState> st = db_states(s, q);
      for (size_t i = 0; i < s.dbs.size(); ++i) {
        if (!st[i].wanted) continue;
        const Db& db = *s.dbs[i];
        // The feature ids asked for, for the look-ups by feature.
        for (const std::string& f : q.features) {
          int64_t id = db.id(texts, f);
          if (id >= 0) st[i].features.push_back(id);
        }
        user_rows_of_db(db, st[i], part, texts, q.user, sums[k]);
      }
    });
    for (size_t k = 1; k < runs; ++k)
      for (const auto& [key, x] : sums[k]) {
        auto [it, added] = sums[0].try_emplace(key, x);
        if (!added) add_sums(it->second, x);
      }
    std::vector<const UserSums*> list;
    for (const auto& [key, x] : sums[0]) list.push_back(&x);
    const auto& t = texts.text;
    std::sort(list.begin(), list.end(), [&](const UserSums* a, const UserSums* b) {
      if (t[a->user] != t[b->user]) return t[a->user] < t[b->user];
      if (t[a->host] != t[b->host]) return t[a->host] < t[b->host];
      return t[a->feature] < t[b->feature];
    });
    Json rows = Json::array();
    for (const UserSums* x : list)
      rows.push_back({{"user", t[x->user]},
                      {"host", t[x->host]},
                      {"feature", t[x->feature]},
                      {"token_seconds", seconds_json(static_cast<double>(x->token_ms))},
                      {"checkouts", x->checkouts},
                      {"denials", x->denials},
                      {"peak", x->peak}});
    *out = report_head(r, q);
    out->erase("by");
    (*out)["rows"] = std::move(rows);
    return true;
  } catch (const Failure& f) {
    *error = f.what();
    return false;
  }
}

const std::vector<std::string>& event_kind_names() {
  static const std::vector<std::string> names = {
      "grant",        "shared-grant", "reclaim",       "take-over",     "return",
      "hold-start",   "hold-expiry",  "set-aside",     "set-aside-end", "retired",
      "bury",         "remove",       "denial",        "queue-enter",   "queue-end",
      "server-start", "server-stop",  "master-change", "reread",        "pack",
      "lost"};
  return names;
}

bool export_events(const ReportQuery& q, const std::vector<std::string>& kinds, bool json,
                   std::ostream& out, std::string* error) {
  try {
    Texts texts;
    Sources src(texts);
    open_all(q.dbs, &src);
    int64_t since = q.since_ms != 0 ? q.since_ms : std::numeric_limits<int64_t>::min();
    int64_t until = q.until_ms != 0 ? q.until_ms : std::numeric_limits<int64_t>::max();
    struct Cursor {
      Db* db;
      std::unique_ptr<Stmt> s;
      bool row = false;
    };
    std::vector<Cursor> cur;
    for (auto& dbp : src.dbs) {
      Db& db = *dbp;
      std::string where, part;
      if (!id_filter(db, src.texts, "feature", q.features, &part)) continue;
      where += part;
      if (!q.user.empty()) {
        if (!id_filter(db, src.texts, "user", {q.user}, &part)) continue;
        where += part;
      }
      if (!kinds.empty()) {
        std::string codes;
        for (const auto& [code, name] : db.kinds)
          if (std::find(kinds.begin(), kinds.end(), name) != kinds.end())
            codes += (codes.empty() ? "" : ",") + std::to_string(code);
        if (codes.empty()) continue;
        where += " AND kind IN (" + codes + ")";
      }
      Cursor c{&db,
               std::make_unique<Stmt>(
                   db.h,
                   "SELECT id, time_ms, kind, server, feature, pack_number, pack_id, tokens, cid, "
                   "user, host, pid, addr, status, reason, wait_ms, detail FROM events WHERE "
                   "time_ms >= ?1 AND time_ms < ?2" +
                       where + " ORDER BY time_ms, id",
                   db.path),
               false};
      c.s->bind(1, since).bind(2, until);
      c.row = c.s->step();
      cur.push_back(std::move(c));
    }
    if (!json) {
      std::string head;
      for (const char* c : kEventColumns) head += (head.empty() ? "" : ",") + std::string(c);
      out << head << "\n";
    }
    // The columns of events that hold a names id, and those that are
    // numbers or texts as they are.
    auto name_col = [](int c) {
      return c == 3 || c == 4 || c == 9 || c == 10 || c == 12 || c == 14;
    };
    auto text_col = [](int c) { return c == 13 || c == 16; };
    for (;;) {
      Cursor* next = nullptr;
      for (Cursor& c : cur)
        if (c.row && (next == nullptr || c.s->i(1) < next->s->i(1))) next = &c;
      if (next == nullptr) break;
      const Stmt& s = *next->s;
      const Db& db = *next->db;
      Json j;
      std::string line;
      for (int col = 0; col < 17; ++col) {
        // The columns of the output: the time text goes after the id.
        Json v;
        if (s.null(col)) {
          v = nullptr;
        } else if (col == 2) {
          auto it = db.kinds.find(s.i(col));
          v = it != db.kinds.end() ? it->second : std::to_string(s.i(col));
        } else if (name_col(col)) {
          int t = db.text(s.i(col));
          v = t >= 0 ? Json(src.texts.text[t]) : Json(nullptr);
        } else if (text_col(col)) {
          v = s.text(col);
        } else {
          v = s.i(col);
        }
        const char* name = kEventColumns[col == 0 ? 0 : col + 1];
        if (col == 1) {
          std::string time = iso_text(s.i(1), q.utc, true);
          if (json)
            j["time"] = time;
          else
            line += "," + time;
        }
        if (json) {
          j[name] = v;
        } else {
          if (col > 0) line += ",";
          line += v.is_null() ? "" : v.is_string() ? csv_field(v.get<std::string>()) : v.dump();
        }
      }
      if (json)
        out << j.dump() << "\n";
      else
        out << line << "\n";
      next->row = next->s->step();
    }
    out.flush();
    return true;
  } catch (const Failure& f) {
    *error = f.what();
    return false;
  }
}

std::vector<std::string> default_usage_dbs() {
  const char* env = std::getenv("TLMD_CONFIG_DIR");
  std::string dir = env != nullptr && env[0] != '\0' ? env : "/etc/tlmd";
  if (dir.back() != '/') dir += '/';
  // The server's INI file and section, as it reads them.
  std::string name(kServiceName, std::min<size_t>(8, std::strlen(kServiceName)));
  CSimpleIniA ini;
  std::string value = "usage.db";
  if (ini.LoadFile((dir + name + ".ini").c_str()) == SI_OK)
    value = ini.GetValue(kServiceName, "UsageDB", "usage.db");
  if (value.empty()) return {};  // recording is off
  if (value[0] == '/') return {value};
  // A relative name is in the server's working directory: for the
  // installed service its state directory, var/lib/tlmd beside the
  // configuration's etc/tlmd. Elsewhere, the current directory.
  const std::string etc = "etc/tlmd/";
  if (dir.size() >= etc.size() && dir.compare(dir.size() - etc.size(), etc.size(), etc) == 0 &&
      (dir.size() == etc.size() || dir[dir.size() - etc.size() - 1] == '/'))
    return {dir.substr(0, dir.size() - etc.size()) + "var/lib/tlmd/" + value};
  return {value};
}

bool parse_report_time(const std::string& text, bool utc, int64_t now_ms_, int64_t* out) {
  size_t n = text.size();
  auto digits = [&](size_t at, size_t count, int* v) {
    if (at + count > n) return false;
    int x = 0;
    for (size_t k = at; k < at + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      x = x * 10 + (text[k] - '0');
    }
    *v = x;
    return true;
  };
  // A span before now.
  if (n >= 2 && n <= 10 && std::strchr("mhdw", text.back()) != nullptr) {
    int64_t count = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      count = count * 10 + (text[k] - '0');
    }
    int64_t unit = text.back() == 'm'   ? 60000
                   : text.back() == 'h' ? kHourMs
                   : text.back() == 'd' ? 24 * kHourMs
                                        : 7 * 24 * kHourMs;
    *out = now_ms_ - count * unit;
    return true;
  }
  std::tm x{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(0, 4, &y) || n < 10 || text[4] != '-' || !digits(5, 2, &mo) || text[7] != '-' ||
      !digits(8, 2, &d))
    return false;
  size_t at = 10;
  bool zoned = false;
  long offset = 0;
  if (at < n) {
    if ((text[at] != 'T' && text[at] != ' ') || !digits(at + 1, 2, &h) || at + 3 >= n ||
        text[at + 3] != ':' || !digits(at + 4, 2, &mi))
      return false;
    at += 6;
    if (at < n && text[at] == ':') {
      if (!digits(at + 1, 2, &s)) return false;
      at += 3;
    }
    if (at < n && text[at] == 'Z') {
      zoned = true;
      ++at;
    } else if (at < n && (text[at] == '+' || text[at] == '-')) {
      int oh = 0, om = 0;
      char sign = text[at];
      if (!digits(at + 1, 2, &oh)) return false;
      at += 3;
      if (at < n && text[at] == ':') ++at;
      if (at < n) {
        if (!digits(at, 2, &om)) return false;
        at += 2;
      }
      if (oh > 18 || om > 59) return false;
      zoned = true;
      offset = (sign == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    }
    if (at != n) return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  x.tm_year = y - 1900;
  x.tm_mon = mo - 1;
  x.tm_mday = d;
  x.tm_hour = h;
  x.tm_min = mi;
  x.tm_sec = s;
  x.tm_isdst = -1;
  time_t t = zoned || utc ? timegm(&x) : std::mktime(&x);
  // A day the month does not have (2027-02-30) comes back as another.
  if (x.tm_mday != d || x.tm_mon != mo - 1) return false;
  *out = (static_cast<int64_t>(t) - offset) * 1000;
  return true;
}

}  // namespace tlmd::tool
