#!/usr/bin/env bash
# Times `tlm report` on a synthetic year of a busy site: 200 features, 2,000
# users on as many hosts, each user on a few features of their own, a
# working day of 10 busy hours; the rollups as a recorder keeps them
# (hourly, hourly_denials, user_hourly) and the raw events the reports read
# (queue ends, denials, queue entries, with grants and returns between
# them), written with SQL straight into a database of the usage layout.
# With USAGE_SYNTH=1 the year is made instead by bench/usage_synth through
# the server's own recorder (every event a row, the rollups as the writer
# keeps them: 200 features, 2,000 users, 100,000 checkouts a day, about 73
# million events, 9 GB), and the reports are timed over its year (2024).
#
#   bench/report_bench.sh [BUILD_DIR] [DIR]
#
# BUILD_DIR holds the tlm binary (and bench/usage_synth; default build); the
# database is made in DIR (default a temporary directory, removed at the
# end), or reused when DIR already holds one. Environment:
#   FEATURES_PER_USER  the features each user works with (default 8; 200
#                      spreads every user over every feature)
#   EVENTS_PER_DAY     raw events a day (default 200000, ~73 million a year)
#   USAGE_SYNTH=1      the synthesizer's year instead; SYNTH_DAYS (default
#                      365) and SYNTH_CHECKOUTS (a day, default 100000)
# Needs the sqlite3 command.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
tlm="$build/tlm"
[ -x "$tlm" ] || { echo "no tlm in $build: build the tlm_tool target" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "the sqlite3 command is needed" >&2; exit 1; }
per_user="${FEATURES_PER_USER:-8}"
per_day="${EVENTS_PER_DAY:-200000}"
synth="${USAGE_SYNTH:-0}"
synth_days="${SYNTH_DAYS:-365}"
synth_checkouts="${SYNTH_CHECKOUTS:-100000}"
if [ "$synth" = 1 ] && [ ! -x "$build/bench/usage_synth" ]; then
  echo "no bench/usage_synth in $build: build the tlmd_bench_usage_synth target" >&2
  exit 1
fi

if [ -n "${2:-}" ]; then
  dir="$2"
  mkdir -p "$dir"
else
  dir="$(mktemp -d)"
  trap 'rm -rf "$dir"' EXIT
fi
db="$dir/usage.db"

if [ "$synth" = 1 ]; then
  # The synthesizer's history begins on 2024-01-01 00:00 UTC.
  start_ms=1704067200000
  end_ms=$((start_ms + synth_days * 24 * 3600 * 1000))
  feature=feature007
  user=u0042
else
  # The year ends at the current hour.
  now_s=$(date +%s)
  end_ms=$(((now_s / 3600 + 1) * 3600 * 1000))
  start_ms=$((end_ms - 8760 * 3600 * 1000))
  feature=feature7
  user=user42
fi

if [ "$synth" = 1 ] && [ ! -s "$db" ]; then
  echo "synthesizing $synth_days days of usage in $db ..."
  "$build/bench/usage_synth" --db "$db" --days "$synth_days" --checkouts "$synth_checkouts"
elif [ ! -s "$db" ]; then
  echo "making a year of usage in $db ..."
  t0=$(date +%s)
  schema="$(sed -n '/R"sql(/,/)sql"/p' "$root/src/usage/schema.h" | sed '1d;$d')"
  sqlite3 "$db" <<EOF
PRAGMA journal_mode=WAL;
PRAGMA synchronous=OFF;
$schema
INSERT INTO schema VALUES (1);
INSERT INTO kinds VALUES (1,'grant'),(2,'shared-grant'),(3,'reclaim'),(4,'take-over'),
  (5,'return'),(6,'hold-start'),(7,'hold-expiry'),(8,'set-aside'),(9,'set-aside-end'),
  (10,'retired'),(11,'bury'),(12,'remove'),(20,'denial'),(21,'queue-enter'),(22,'queue-end'),
  (30,'server-start'),(31,'server-stop'),(32,'master-change'),(33,'reread'),(34,'pack'),
  (35,'lost');
-- Names: 1 the server, 2.. reasons, 100.. features, 1000.. users, 5000.. hosts.
INSERT INTO names VALUES (1,'lm1'),(2,'granted'),(3,'given-up'),(4,'none-free'),(5,'reserved');
CREATE TEMP TABLE n (i INTEGER PRIMARY KEY);
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 9999)
INSERT INTO n SELECT i FROM c;
INSERT INTO names SELECT 100 + i, 'feature' || i FROM n WHERE i < 200;
INSERT INTO names SELECT 1000 + i, 'user' || i FROM n WHERE i < 2000;
INSERT INTO names SELECT 5000 + i, 'host' || i FROM n WHERE i < 2000;
-- The hours, with how busy each is: 10 working hours on weekdays.
CREATE TEMP TABLE hours (h INTEGER PRIMARY KEY, ms INTEGER, busy INTEGER);
INSERT INTO hours
  SELECT a.i * 100 + b.i, $start_ms + (a.i * 100 + b.i) * 3600000, 0
  FROM n a, n b WHERE a.i < 88 AND b.i < 100 AND a.i * 100 + b.i < 8760;
UPDATE hours SET busy = (CAST(strftime('%H', ms / 1000, 'unixepoch') AS INTEGER) BETWEEN 8 AND 17
  AND CAST(strftime('%w', ms / 1000, 'unixepoch') AS INTEGER) BETWEEN 1 AND 5);
BEGIN;
INSERT INTO hourly
  SELECT ms, 1, 100 + f.i, 10 + f.i % 40, (10 + f.i % 40) * 3600000,
    CASE WHEN busy THEN 10 + f.i % 40 - (h + f.i) % 3 ELSE (h + f.i) % 5 END,
    CASE WHEN busy THEN (5 + f.i % 30) * 3600000 ELSE ((h + f.i) % 5) * 1800000 END,
    CASE WHEN busy AND (h + f.i) % 3 = 0 THEN 600000 ELSE 0 END,
    CASE WHEN busy THEN 12 + f.i % 40 ELSE (h + f.i) % 5 END,
    CASE WHEN busy THEN 20 ELSE 1 END, CASE WHEN busy THEN 5 ELSE 0 END,
    CASE WHEN busy THEN 10 ELSE 0 END, CASE WHEN busy THEN 10 ELSE 0 END,
    CASE WHEN busy THEN 600000 ELSE 0 END, CASE WHEN busy THEN 120000 ELSE 0 END,
    CASE WHEN busy THEN 40 ELSE 2 END
  FROM hours, n f WHERE f.i < 200;
INSERT INTO hourly_denials
  SELECT ms, 1, 100 + f.i, 4, 4 FROM hours, n f WHERE f.i < 200 AND busy;
INSERT INTO hourly_denials
  SELECT ms, 1, 100 + f.i, 5, 1 FROM hours, n f WHERE f.i < 200 AND busy;
COMMIT;
-- A user's features: the k-th of user u is feature (u * 7 + k * 13) % 200.
BEGIN;
INSERT OR IGNORE INTO user_hourly
  SELECT ms, 1, 100 + (u.i * 7 + ((h + u.i + k.i) % $per_user) * 13) % 200, 1000 + u.i, 5000 + u.i,
    1800000, 1, 0, 1
  FROM hours, n u, n k
  WHERE u.i < CASE WHEN busy THEN 2000 ELSE 200 END AND k.i < CASE WHEN busy THEN 4 ELSE 2 END;
COMMIT;
-- The events, evenly over the year: every 100th a queue end, granted after
-- a wait of up to 10 minutes; every 200th a denial, every 100th (the next
-- one) a queue entry; grants and returns between them.
BEGIN;
INSERT INTO events (time_ms, kind, server, feature, tokens, cid, user, host, reason, wait_ms)
  SELECT $start_ms + e * (86400000 / $per_day),
    CASE WHEN e % 100 = 0 THEN 22 WHEN e % 200 = 1 THEN 20 WHEN e % 100 = 1 THEN 21
         WHEN e % 2 = 0 THEN 1 ELSE 5 END,
    1, 100 + e % 200, 1, e, 1000 + e % 2000, 5000 + e % 2000,
    CASE WHEN e % 100 = 0 THEN 2 WHEN e % 200 = 1 THEN 4 ELSE NULL END,
    CASE WHEN e % 100 = 0 THEN (e * 7919) % 600000 ELSE NULL END
  FROM (SELECT a.i * 10000 + b.i AS e FROM n a, n b WHERE a.i * 10000 + b.i < 365 * $per_day);
COMMIT;
EOF
  echo "made in $(($(date +%s) - t0)) s: $(du -h "$db" | cut -f1)," \
    "$(sqlite3 "$db" 'SELECT COUNT(*) FROM user_hourly') user-hours," \
    "$(sqlite3 "$db" 'SELECT MAX(id) FROM events') events"
fi

if [ "$synth" = 1 ]; then
  events=$(sqlite3 "$db" 'SELECT MAX(id) FROM events')
  bytes=$(($(stat -c %s "$db") + $(stat -c %s "$db-wal" 2>/dev/null || echo 0)))
  echo "database: $events events, $((bytes / 1000000)) MB," \
    "$(awk -v b="$bytes" -v n="$events" 'BEGIN {printf "%.1f", (n > 0 ? b / n : 0)}') MB per million events"
fi

# The best of three runs of each report.
run() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N)
    "$tlm" report "$@" --db "$db" --json >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  printf '%6d ms  tlm report %s\n' "$best" "$*"
}
at() { date -u -d "@$(($1 / 1000))" +%Y-%m-%dT%H:%MZ; }
year_start="$(at "$start_ms")"
year_end="$(at "$end_ms")"
week_ago="$(at $((end_ms - 7 * 24 * 3600 * 1000)))"
month_ago="$(at $((end_ms - 30 * 24 * 3600 * 1000)))"
run --by month --since "$year_start" --until "$year_end"
run --by hour --since "$week_ago" --until "$year_end"
run --by day --since "$month_ago" --until "$year_end"
run --by week --since "$year_start" --until "$year_end" --feature "$feature"
run --by month --since "$year_start" --until "$year_end" --user "$user"
run users --since "$week_ago" --until "$year_end"
run users --since "$month_ago" --until "$year_end"
run users --since "$year_start" --until "$year_end"
