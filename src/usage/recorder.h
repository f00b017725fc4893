// The usage recorder: events handed over by the request path, written by a
// thread of its own into the usage database (schema.h) and, when asked, as
// JSON lines.
//
// record() copies a fixed-size Event into a bounded, preallocated queue
// under a mutex: no allocation, no system call, no wait for the disk. When
// the queue is full the event is counted as lost. The writer thread takes
// the whole queue at least once a second (sooner when it fills), writes its
// events in one transaction with prepared statements, and in the same
// transaction adds what they changed to the hourly rows (`hourly`,
// `hourly_denials`, `user_hourly`), which it integrates exactly over the
// events' own times. A database that cannot be written (a full disk, a
// read-only or damaged file) stops recording, not the server: the events
// are counted as lost, one notice says so, the writer tries again every
// second, and a `lost` event and a second notice mark the resumption. A
// damaged file is moved aside as `<name>.damaged-<time>` and a new one made.
// Old rows go in small slices once an hour (the retention). stop() drains
// the queue and closes the database.
//
// The notices are lines for the server's log, which only the server thread
// writes: it takes them with take_notices(). The times come from the
// configuration's clock, so that a synthesized history integrates on its own
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "usage/schema.h"
#include "util/identity.h"

namespace tlmd::usage {

inline constexpr int kReasonMax = 31;
inline constexpr int kDetailMax = 95;

// Events of the recorder's own that are never written as rows: the holdings
// the server has, told after events were lost so that the rollups' levels
// are right again (a holding per grant, between a begin and an end).
inline constexpr EventKind kHoldingsBegin = static_cast<EventKind>(100);
inline constexpr EventKind kHolding = static_cast<EventKind>(101);
inline constexpr EventKind kHoldingsEnd = static_cast<EventKind>(102);

// One event as the request path hands it over: plain bytes, texts cut to
// their arrays. A NULL column is the has_ flag off (pack, tokens), 0 (cid,
// pid, addr, status) or "" (texts); wait_ms < 0 is NULL.
struct Event {
  int64_t time_ms = 0;  // 0: stamped by record() from the clock
  EventKind kind = EventKind::kServerStart;
  bool has_pack = false;
  bool has_tokens = false;
  // Server start and reread: `pack` events follow with every pack in force,
  // replacing the counts owned.
  bool packs_follow = false;
  char status = 0;
  int32_t pack_number = 0;
  uint32_t pack_id = 0;
  int32_t tokens = 0;
  int32_t cid = 0;
  int32_t pid = 0;
  uint32_t addr = 0;  // IPv4, host byte order
  int32_t slot = 0;   // a movement's slot: whose tokens an ungrant gives back
  int64_t wait_ms = -1;
  char feature[catalogue::kMaxFeatureName + 1] = "";
  char user[util::kUserWidth + 1] = "";
  char host[util::kHostWidth + 1] = "";
  char reason[kReasonMax + 1] = "";
  char detail[kDetailMax + 1] = "";
};

// Copies text (nullptr = "") into a fixed array, cut to fit.
template <size_t N>
void set_text(char (&field)[N], const char* text) {
  size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
  std::memcpy(field, text != nullptr ? text : "", n);
  field[n] = '\0';
}

// What the recorder writes where.
struct RecorderConfig {
  std::string db_path;        // "" = no database
  std::string log_path;       // JSON lines: a path, "-" = standard output, "" = none
  std::string server;         // this server's name, the `server` of every row
  long retention_days = 400;  // 0 = keep everything
  size_t queue_capacity = 32768;
  int commit_ms = 1000;  // the longest time between two commits
  // Wait for room when the queue is full instead of losing the event (a
  // synthesizer, never the server).
  bool wait_when_full = false;
  // Wall milliseconds since 1970, UTC; nullptr = the wall clock.
  int64_t (*clock)() = nullptr;
};

struct RecorderCounts {
  uint64_t recorded = 0;  // events written to the database (or the log without one)
  uint64_t lost = 0;      // events lost: queue full, or the database not written
};

// Starts the writer thread (a recorder already running is stopped first).
// The database is opened by the writer: a failure to open is an episode
// like any other, never an error here.
void start_recorder(const RecorderConfig& config);
// True between start_recorder and stop_recorder.
bool recorder_running();
// The request path's call: copies e into the queue, or counts it lost.
// Nothing while no recorder runs.
void record(const Event& e);
// Waits until every event recorded before the call is committed (or
// counted lost), and the rollups are up to date to the clock.
void flush_recorder();
// Drains the queue, commits, closes the database and ends the writer.
// Safe from any thread, and more than once.
void stop_recorder();
RecorderCounts recorder_counts();
// The JSON lines' file is closed and opened again before the next lines (a
// rotation moved it away).
void reopen_recorder_log();
// The log lines the writer left ("Usage recording stopped: ..."), oldest
// first; taking them empties the list.
std::vector<std::string> take_notices();
// True once after the writer lost events: the server should tell its
// holdings (kHoldingsBegin, kHolding..., kHoldingsEnd).
bool take_holdings_wanted();

// The name of a kind ("grant", "queue-end", ...), as the `kinds` table has it.
const char* kind_name(EventKind kind);
// The JSON line of an event (no line end): the fields of the `event_log`
// view, id < 0 = null; time both as ISO 8601 UTC with milliseconds and as
// time_ms.
std::string json_line(const Event& e, const std::string& server, int64_t id);

}  // namespace tlmd::usage
