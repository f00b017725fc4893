#include "usage/recorder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "usage/rollup.h"
#include "usage/store.h"
#include "util/clock.h"

namespace tlmd::usage {

namespace {

// Events deleted per commit while old ones are there, so that a retention
// sweep never holds the database for long.
constexpr int kTrimSlice = 5000;
// Delta rows kept while the database cannot be written; past this they are
// dropped (the events are counted lost either way).
constexpr size_t kMaxDeltaRows = 1000000;

// The episode the writer is in: events are being lost, and why.
struct Episode {
  bool on = false;
  std::string cause;
  uint64_t lost = 0;
};

// What only the writer thread touches.
struct Writer {
  Store store;
  Texts texts;
  Rollups rollups;
  Episode episode;
  TextId server = 0;
  FILE* log = nullptr;
  bool log_failed = false;
  uint64_t queue_drops_seen = 0;
  int64_t next_retention_ms = 0;
  int64_t trim_before = 0;  // a retention sweep in progress deletes events before this
  bool store_tried = false;
  std::vector<RollupEvent> resolved;
  std::vector<int64_t> ids;
};

struct Recorder {
  RecorderConfig config;
  std::mutex mu;
  std::condition_variable wake;  // the writer: work, a flush or the stop
  std::condition_variable room;  // producers waiting for room; flushes waiting for their commit
  std::vector<Event> in;         // filled by record(); capacity reserved at start
  std::vector<Event> out;        // the batch the writer works on
  size_t wake_at = 0;            // the fill at which the writer is woken early
  bool accepting = false;
  bool stopping = false;
  uint64_t turns = 0;         // writer turns begun (a batch taken)
  uint64_t turns_done = 0;    // and ended (committed, or counted lost)
  uint64_t flush_wanted = 0;  // a turn beginning after a flush_recorder call
  std::vector<std::string> notices;
  std::atomic<uint64_t> queue_drops{0};
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> write_lost{0};
  std::atomic<bool> holdings_wanted{false};
  std::atomic<bool> reopen_log{false};
  std::thread thread;
  Writer w;
};

// The one recorder of the process (the synthesizer's, or the server's).
std::unique_ptr<Recorder> current;
std::mutex current_mu;  // start and stop against each other

int64_t clock_of(const RecorderConfig& c) {
  return c.clock != nullptr ? c.clock() : util::wall_ms();
}

void notice(Recorder& r, std::string text) {
  std::lock_guard<std::mutex> lock(r.mu);
  r.notices.push_back(std::move(text));
}

void open_log(Recorder& r) {
  Writer& w = r.w;
  const std::string& path = r.config.log_path;
  if (path.empty() || w.log != nullptr) return;
  w.log = path == "-" ? stdout : std::fopen(path.c_str(), "ae");
  if (w.log == nullptr && !w.log_failed)
    notice(r, "Usage log \"" + path + "\" cannot be opened: " + std::strerror(errno));
  w.log_failed = w.log == nullptr;
}

void close_log(Writer& w) {
  if (w.log != nullptr && w.log != stdout) std::fclose(w.log);
  if (w.log == stdout) std::fflush(stdout);
  w.log = nullptr;
}

// Moves a damaged database aside, so that the next open makes a new one.
bool replace_damaged(Recorder& r, int64_t now) {
  std::string why = r.w.store.error;
  close_store(r.w.store);
  std::string aside = move_aside(r.config.db_path, now);
  if (aside.empty()) return false;
  notice(r, "Usage database \"" + r.config.db_path + "\" is damaged (" + why +
                "): moved aside as \"" + aside + "\", recording in a new one");
  return true;
}

// Opens the database when it is closed; a damaged one is moved aside and a
// new one made at once.
bool ensure_store(Recorder& r, int64_t now) {
  Writer& w = r.w;
  if (w.store.db != nullptr) return true;
  bool first = !w.store_tried;
  w.store_tried = true;
  if (open_store(w.store, r.config.db_path, w.texts)) {
    if (first) load_seen_users(w.store, w.texts, w.server, now, w.rollups);
    return true;
  }
  if (w.store.fault != StoreFault::kDamaged || !replace_damaged(r, now)) return false;
  return open_store(w.store, r.config.db_path, w.texts);
}

RollupEvent resolve(Writer& w, const Event& e) {
  RollupEvent x{};
  x.time_ms = e.time_ms;
  x.kind = e.kind;
  x.packs_follow = e.packs_follow;
  x.has_tokens = e.has_tokens;
  x.tokens = e.tokens;
  x.pack_id = e.pack_id;
  x.slot = e.slot;
  x.cid = e.cid;
  x.feature = w.texts.intern(e.feature);
  x.user = w.texts.intern(e.user);
  x.host = w.texts.intern(e.host);
  x.reason = w.texts.intern(e.reason);
  if (e.addr != 0) {
    char dotted[24];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", e.addr >> 24, (e.addr >> 16) & 0xff,
                  (e.addr >> 8) & 0xff, e.addr & 0xff);
    x.addr = w.texts.intern(dotted);
  }
  x.granted = e.kind == EventKind::kQueueEnd && std::strcmp(e.reason, kQueueGranted) == 0;
  x.wait_ms = e.wait_ms;
  return x;
}

// Tries the batch, once more on a new database when the file turned out
// damaged. False when it was not written.
bool write(Recorder& r, std::vector<Event>& events, int64_t now, bool with_rollups) {
  Writer& w = r.w;
  Rollups none;
  Batch b;
  b.events = &events;
  b.resolved = &w.resolved;
  b.ids = &w.ids;
  b.rollups = with_rollups ? &w.rollups : &none;
  b.server = w.server;
  if (with_rollups && w.trim_before != 0) {
    b.trim_before = w.trim_before;
    b.trim_limit = kTrimSlice;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_store(r, now)) return false;
    if (write_batch(w.store, w.texts, b)) {
      if (b.trim_before != 0 && b.trimmed < b.trim_limit) w.trim_before = 0;
      return true;
    }
    // A failed write closes the database: the next try opens it afresh.
    bool damaged = w.store.fault == StoreFault::kDamaged;
    close_store(w.store);
    if (!damaged || !replace_damaged(r, now)) return false;
  }
  return false;
}

void write_json(Recorder& r, const std::vector<Event>& events) {
  Writer& w = r.w;
  if (w.log == nullptr) return;
  for (size_t i = 0; i < events.size(); ++i) {
    if (static_cast<int>(events[i].kind) >= static_cast<int>(kHoldingsBegin)) continue;
    std::string line = json_line(events[i], r.config.server, i < w.ids.size() ? w.ids[i] : -1);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), w.log);
  }
  std::fflush(w.log);
}

// The events of a batch that are rows (the holdings told after a loss are
// not).
uint64_t rows_of(const std::vector<Event>& events) {
  uint64_t n = 0;
  for (const Event& e : events) n += static_cast<int>(e.kind) < static_cast<int>(kHoldingsBegin);
  return n;
}

void lost_event(Recorder& r, uint64_t lost, const std::string& cause, int64_t now) {
  std::vector<Event> one(1);
  Event& e = one[0];
  e.time_ms = now;
  e.kind = EventKind::kLost;
  e.has_tokens = true;
  e.tokens = static_cast<int32_t>(lost > 0x7fffffff ? 0x7fffffff : lost);
  set_text(e.detail, cause.c_str());
  Writer& w = r.w;
  w.resolved.assign(1, resolve(w, e));
  w.ids.assign(1, -1);
  if (r.config.db_path.empty() || write(r, one, now, false)) {
    r.recorded.fetch_add(1);
    write_json(r, one);
  }
}

// One turn of the writer: the batch in r.out, then the rollups to now.
void commit(Recorder& r, int64_t now) {
  Writer& w = r.w;
  std::vector<Event>& events = r.out;
  // Opened first: the users the database has for this hour count before
  // the batch's own.
  if (!r.config.db_path.empty()) ensure_store(r, now);
  w.resolved.clear();
  w.ids.assign(events.size(), -1);
  for (Event& e : events) {
    w.resolved.push_back(resolve(w, e));
    apply_event(w.rollups, w.resolved.back());
    // A queue end's wait, as the rollups found it from the entry.
    e.wait_ms = w.resolved.back().wait_ms;
  }
  advance_all(w.rollups, now);
  if (r.config.retention_days > 0 && now >= w.next_retention_ms) {
    w.next_retention_ms = now + kHourMs;
    w.trim_before = now - static_cast<int64_t>(r.config.retention_days) * 24 * kHourMs;
  }

  bool written = true;
  std::string cause;
  if (!r.config.db_path.empty()) {
    written = write(r, events, now, true);
    if (!written) {
      cause = w.store.error.empty() ? "the database cannot be written" : w.store.error;
      if (delta_rows(w.rollups) > kMaxDeltaRows) clear_deltas(w.rollups);
    } else {
      clear_deltas(w.rollups);
    }
  } else {
    clear_deltas(w.rollups);
  }
  if (r.reopen_log.exchange(false)) {
    close_log(w);
    w.log_failed = false;
  }
  open_log(r);
  write_json(r, events);
  uint64_t rows = rows_of(events);
  if (written)
    r.recorded.fetch_add(rows);
  else
    r.write_lost.fetch_add(rows);

  uint64_t drops = r.queue_drops.load();
  uint64_t new_drops = drops - w.queue_drops_seen;
  w.queue_drops_seen = drops;
  uint64_t lost_now = new_drops + (written ? 0 : rows);
  if (!written || new_drops > 0) {
    if (written) cause = "the queue is full";
    if (!w.episode.on) {
      w.episode = Episode{true, cause, lost_now};
      notice(r, "Usage recording stopped: " + cause + "; " + std::to_string(lost_now) +
                    " events lost");
    } else {
      w.episode.lost += lost_now;
    }
    return;
  }
  if (!w.episode.on) return;
  notice(r, "Usage recording resumed: " + std::to_string(w.episode.lost) + " events lost");
  lost_event(r, w.episode.lost, w.episode.cause, now);
  w.episode = Episode{};
  // The levels the lost events changed are told afresh.
  r.holdings_wanted = true;
}

void writer_main(Recorder* rp) {
  Recorder& r = *rp;
  r.w.server = r.w.texts.intern(r.config.server);
  for (;;) {
    int64_t now;
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(r.mu);
      r.wake.wait_for(lock, std::chrono::milliseconds(r.config.commit_ms), [&r] {
        return r.stopping || r.flush_wanted > r.turns || r.in.size() >= r.wake_at;
      });
      r.out.clear();
      std::swap(r.in, r.out);
      ++r.turns;
      stopping = r.stopping;
      // Read under the lock: every event taken is stamped no later.
      now = clock_of(r.config);
      r.room.notify_all();
    }
    commit(r, now);
    {
      std::lock_guard<std::mutex> lock(r.mu);
      ++r.turns_done;
      r.room.notify_all();
      if (stopping && r.in.empty()) break;
    }
  }
  close_store(r.w.store);
  close_log(r.w);
}

}  // namespace

void start_recorder(const RecorderConfig& config) {
  stop_recorder();
  std::lock_guard<std::mutex> guard(current_mu);
  auto r = std::make_unique<Recorder>();
  r->config = config;
  if (r->config.queue_capacity < 16) r->config.queue_capacity = 16;
  if (r->config.commit_ms < 1) r->config.commit_ms = 1;
  r->in.reserve(r->config.queue_capacity);
  r->out.reserve(r->config.queue_capacity);
  r->wake_at = r->config.queue_capacity / 4;
  r->accepting = true;
  r->w.next_retention_ms = 0;
  r->thread = std::thread(writer_main, r.get());
  current = std::move(r);
}

bool recorder_running() {
  Recorder* r = current.get();
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> lock(r->mu);
  return r->accepting;
}

void record(const Event& e) {
  Recorder* r = current.get();
  if (r == nullptr) return;
  std::unique_lock<std::mutex> lock(r->mu);
  if (!r->accepting) return;
  if (r->in.size() >= r->config.queue_capacity) {
    if (!r->config.wait_when_full) {
      r->queue_drops.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    r->wake.notify_one();
    r->room.wait(lock, [r] { return r->in.size() < r->config.queue_capacity || !r->accepting; });
    if (!r->accepting) return;
  }
  r->in.push_back(e);
  if (e.time_ms == 0) r->in.back().time_ms = clock_of(r->config);
  if (r->in.size() == r->wake_at) r->wake.notify_one();
}

void flush_recorder() {
  Recorder* r = current.get();
  if (r == nullptr) return;
  std::unique_lock<std::mutex> lock(r->mu);
  if (!r->accepting) return;
  // A turn that begins now takes every event recorded so far, and brings
  // the rollups to the clock it reads.
  uint64_t wanted = r->turns + 1;
  if (r->flush_wanted < wanted) r->flush_wanted = wanted;
  r->wake.notify_one();
  r->room.wait(lock, [r, wanted] { return r->turns_done >= wanted || !r->accepting; });
}

void stop_recorder() {
  std::lock_guard<std::mutex> guard(current_mu);
  Recorder* r = current.get();
  if (r == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    if (!r->accepting && !r->thread.joinable()) return;
    r->accepting = false;
    r->stopping = true;
    r->wake.notify_one();
    r->room.notify_all();
  }
  if (r->thread.joinable()) r->thread.join();
}

RecorderCounts recorder_counts() {
  RecorderCounts c;
  Recorder* r = current.get();
  if (r == nullptr) return c;
  c.recorded = r->recorded.load();
  c.lost = r->queue_drops.load() + r->write_lost.load();
  return c;
}

void reopen_recorder_log() {
  Recorder* r = current.get();
  if (r != nullptr) r->reopen_log = true;
}

std::vector<std::string> take_notices() {
  std::vector<std::string> out;
  Recorder* r = current.get();
  if (r == nullptr) return out;
  std::lock_guard<std::mutex> lock(r->mu);
  out.swap(r->notices);
  return out;
}

bool take_holdings_wanted() {
  Recorder* r = current.get();
  return r != nullptr && r->holdings_wanted.exchange(false);
}

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::kGrant:
      return "grant";
    case EventKind::kSharedGrant:
      return "shared-grant";
    case EventKind::kReclaim:
      return "reclaim";
    case EventKind::kTakeOver:
      return "take-over";
    case EventKind::kReturn:
      return "return";
    case EventKind::kHoldStart:
      return "hold-start";
    case EventKind::kHoldExpiry:
      return "hold-expiry";
    case EventKind::kSetAside:
      return "set-aside";
    case EventKind::kSetAsideEnd:
      return "set-aside-end";
    case EventKind::kRetired:
      return "retired";
    case EventKind::kBury:
      return "bury";
    case EventKind::kRemove:
      return "remove";
    case EventKind::kDenial:
      return "denial";
    case EventKind::kQueueEnter:
      return "queue-enter";
    case EventKind::kQueueEnd:
      return "queue-end";
    case EventKind::kServerStart:
      return "server-start";
    case EventKind::kServerStop:
      return "server-stop";
    case EventKind::kMasterChange:
      return "master-change";
    case EventKind::kReread:
      return "reread";
    case EventKind::kPack:
      return "pack";
    case EventKind::kLost:
      return "lost";
  }
  return "?";
}

namespace {

// A JSON string of text: quotes and backslashes escaped, control bytes and
// bytes past ASCII as \u00XX (each byte one character, so that the line is
// valid whatever bytes a client sent).
void put_string(std::string& out, const char* text) {
  out += '"';
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void put_field(std::string& out, const char* name) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void put_text_or_null(std::string& out, const char* name, const char* text) {
  put_field(out, name);
  if (text == nullptr || text[0] == '\0')
    out += "null";
  else
    put_string(out, text);
}

void put_number_or_null(std::string& out, const char* name, bool has, int64_t value) {
  put_field(out, name);
  out += has ? std::to_string(value) : "null";
}

}  // namespace

std::string json_line(const Event& e, const std::string& server, int64_t id) {
  std::string out = "{";
  put_number_or_null(out, "id", id >= 0, id);
  time_t secs = static_cast<time_t>(e.time_ms / 1000);
  int ms = static_cast<int>(e.time_ms % 1000);
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char iso[96];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  put_text_or_null(out, "time", iso);
  put_number_or_null(out, "time_ms", true, e.time_ms);
  put_text_or_null(out, "kind", kind_name(e.kind));
  put_text_or_null(out, "server", server.c_str());
  put_text_or_null(out, "feature", e.feature);
  put_number_or_null(out, "pack_number", e.has_pack, e.pack_number);
  put_number_or_null(out, "pack_id", e.has_pack, e.pack_id);
  put_number_or_null(out, "tokens", e.has_tokens, e.tokens);
  put_number_or_null(out, "cid", e.cid != 0, e.cid);
  put_text_or_null(out, "user", e.user);
  put_text_or_null(out, "host", e.host);
  put_number_or_null(out, "pid", e.pid != 0, e.pid);
  char dotted[24] = "";
  if (e.addr != 0)
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", e.addr >> 24, (e.addr >> 16) & 0xff,
                  (e.addr >> 8) & 0xff, e.addr & 0xff);
  put_text_or_null(out, "addr", dotted);
  char status[2] = {e.status, '\0'};
  put_text_or_null(out, "status", status);
  put_text_or_null(out, "reason", e.reason);
  put_number_or_null(out, "wait_ms", e.wait_ms >= 0, e.wait_ms);
  put_text_or_null(out, "detail", e.detail);
  out += '}';
  return out;
}

}  // namespace tlmd::usage
