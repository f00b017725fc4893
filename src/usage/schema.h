// The usage database's layout: what the server's recorder writes and what
// `tlm report` and `tlm serve` read. One header for both sides, so that
// they cannot drift apart; man/tlmd-usage.5 documents every table and
// column for sites that query the file with sqlite3.
//
// Times are milliseconds since 1970, UTC. Texts that repeat (features,
// users, hosts, servers, addresses, reasons) are stored once in `names` and
// referred to by number; the views `event_log` and `hourly_named` show them
// as text.
#pragma once

#include <cstdint>

namespace tlmd::usage {

// The layout's version, in the one row of `schema`. A reader refuses a
// database of a later version; the recorder upgrades earlier ones.
inline constexpr int kSchemaVersion = 1;

// What an event records (events.kind; the `kinds` table names them).
enum class EventKind : int32_t {
  // Movements of the token ledger.
  kGrant = 1,        // tokens granted to a client
  kSharedGrant = 2,  // a shared grant: a slot opened (tokens) or joined (0)
  kReclaim = 3,      // a grant carried on after a restart or a take-over: the
                     // same holding as before, not a new checkout
  kTakeOver = 4,     // a held client's tokens given up to a requester
  kReturn = 5,       // RETURN: tokens given back
  kHoldStart = 6,    // the client left or fell silent: its tokens are held
  kHoldExpiry = 7,   // the hold ran out: the tokens go back
  kSetAside = 8,     // tokens set aside for a queued client
  kSetAsideEnd = 9,  // a set-aside slot given back unused
  kRetired = 10,     // tokens set aside in a pack that leaves the catalogue
  kBury = 11,        // a session ended (BYE, zombie): its tokens go back
  kRemove = 12,      // an administrative removal of a client (addr is the
                     // requester's, in detail)
  // Requests.
  kDenial = 20,      // GETLICENSE refused: status and reason say why
  kQueueEnter = 21,  // a client queued for tokens
  kQueueEnd = 22,    // it left the queue: reason granted, given-up or buried;
                     // wait_ms how long it waited
  // The server.
  kServerStart = 30,  // detail: the version
  kServerStop = 31,
  kMasterChange = 32,  // detail: the new master's address, or "none"
  kReread = 33,        // the pack file read again; detail: what changed
  kPack = 34,          // a pack in force (at start and after each reread):
                       // feature, pack_number, pack_id, tokens its count
                       // (NULL for an unlimited pack)
  kLost = 35,          // events the recorder could not write; tokens the
                       // number lost, detail the cause
};

// Why a GETLICENSE was refused (events.reason of a denial, as text).
inline constexpr const char* kReasonNoneFree = "none-free";
inline constexpr const char* kReasonUnknownFeature = "unknown-feature";  // no pack of that name
inline constexpr const char* kReasonReserved = "reserved";  // free tokens held for others
inline constexpr const char* kReasonExcluded = "excluded";  // by the reservation file
inline constexpr const char* kReasonSoftLimit = "soft-limit";
inline constexpr const char* kReasonAddressFilter = "address-filter";
inline constexpr const char* kReasonInitPeriod = "init-period";
inline constexpr const char* kReasonNotMaster = "not-master";
inline constexpr const char* kReasonNoMaster = "no-master";
// How a queue entry ended (events.reason of a queue end).
inline constexpr const char* kQueueGranted = "granted";
inline constexpr const char* kQueueGaveUp = "given-up";
inline constexpr const char* kQueueBuried = "buried";

// The statements that make an empty database of kSchemaVersion, in order.
inline constexpr const char* kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS schema (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS names (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS kinds (
  code INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  server INTEGER NOT NULL,
  feature INTEGER,
  pack_number INTEGER,
  pack_id INTEGER,
  tokens INTEGER,
  cid INTEGER,
  user INTEGER,
  host INTEGER,
  pid INTEGER,
  addr INTEGER,
  status TEXT,
  reason INTEGER,
  wait_ms INTEGER,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS events_time ON events (time_ms);
CREATE INDEX IF NOT EXISTS events_kind_time ON events (kind, time_ms);
-- What the reports read of the raw events, without reading the rows: the
-- waits of the queue ends (kind 22) and each user's denials and queue
-- entries (kinds 20 and 21). Each holds only those kinds' events.
CREATE INDEX IF NOT EXISTS events_queue_end ON events (time_ms, feature, reason, wait_ms)
  WHERE kind = 22;
CREATE INDEX IF NOT EXISTS events_user_requests ON events (user, time_ms, kind, feature, reason)
  WHERE kind IN (20, 21);
CREATE TABLE IF NOT EXISTS hourly (
  hour_ms INTEGER NOT NULL,
  server INTEGER NOT NULL,
  feature INTEGER NOT NULL,
  owned INTEGER,
  owned_ms INTEGER,
  peak INTEGER NOT NULL DEFAULT 0,
  token_ms INTEGER NOT NULL DEFAULT 0,
  capacity_ms INTEGER NOT NULL DEFAULT 0,
  peak_demand INTEGER NOT NULL DEFAULT 0,
  checkouts INTEGER NOT NULL DEFAULT 0,
  denials INTEGER NOT NULL DEFAULT 0,
  queued INTEGER NOT NULL DEFAULT 0,
  waits INTEGER NOT NULL DEFAULT 0,
  wait_ms_total INTEGER NOT NULL DEFAULT 0,
  wait_ms_max INTEGER NOT NULL DEFAULT 0,
  users INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour_ms, server, feature)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS hourly_denials (
  hour_ms INTEGER NOT NULL,
  server INTEGER NOT NULL,
  feature INTEGER NOT NULL,
  reason INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (hour_ms, server, feature, reason)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS user_hourly (
  hour_ms INTEGER NOT NULL,
  server INTEGER NOT NULL,
  feature INTEGER NOT NULL,
  user INTEGER NOT NULL,
  host INTEGER NOT NULL,
  token_ms INTEGER NOT NULL DEFAULT 0,
  checkouts INTEGER NOT NULL DEFAULT 0,
  denials INTEGER NOT NULL DEFAULT 0,
  peak INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour_ms, server, feature, user, host)
) WITHOUT ROWID;
-- A user's hours of a feature: the reports of one user, and the distinct
-- users of long periods (one look-up per user and period).
CREATE INDEX IF NOT EXISTS user_hourly_feature_user ON user_hourly (feature, user, hour_ms);
CREATE VIEW IF NOT EXISTS event_log AS
  SELECT e.id, e.time_ms, k.name AS kind, s.text AS server, f.text AS feature, e.pack_number,
         e.pack_id, e.tokens, e.cid, u.text AS user, h.text AS host, e.pid, a.text AS addr,
         e.status, r.text AS reason, e.wait_ms, e.detail
  FROM events e JOIN kinds k ON k.code = e.kind
  LEFT JOIN names s ON s.id = e.server LEFT JOIN names f ON f.id = e.feature
  LEFT JOIN names u ON u.id = e.user LEFT JOIN names h ON h.id = e.host
  LEFT JOIN names a ON a.id = e.addr LEFT JOIN names r ON r.id = e.reason;
CREATE VIEW IF NOT EXISTS hourly_named AS
  SELECT hr.hour_ms, s.text AS server, f.text AS feature, hr.owned, hr.owned_ms, hr.peak,
         hr.token_ms, hr.capacity_ms, hr.peak_demand, hr.checkouts, hr.denials, hr.queued,
         hr.waits, hr.wait_ms_total, hr.wait_ms_max, hr.users
  FROM hourly hr JOIN names s ON s.id = hr.server JOIN names f ON f.id = hr.feature;
)sql";

}  // namespace tlmd::usage
