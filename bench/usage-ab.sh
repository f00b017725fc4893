#!/usr/bin/env bash
# What recording the usage history costs the request path, measured so that
# the state of a busy machine cancels out: two servers run side by side on
# loopback, one recording into a usage database (UsageDB in the run's
# directory, on the disk the build is on), one not (UsageDB empty), and
# short runs of each workload alternate between them: off, on, on, off, ...
# For each workload it prints the medians over the pairs of the recording
# server's throughput and CPU per request over the other's: the CPU of the
# whole process (the writer thread included) and of the request thread
# alone, which is what the request path costs. At the end: the events the
# server recorded and lost (its STATS), the writer thread's CPU per event,
# the "Usage recording stopped" notices of its log and the `lost` events of
# its database.
#
#   bench/usage-ab.sh [--pairs N] [--seconds S] [--workloads "cycle alive session"] [--keep]
#                     [--db PATH] [--ini LINE]...
#
# Needs a built server (TLMD_BUILD_DIR, default build; or TLMD_BIN) and its
# tlm, python3, sqlite3, and the load generator of the shared bench
# (UDPLOAD, default ../shared/bench/build/udpload, built by its run.sh).
# Logs go to BUILD_DIR/bench-usage-ab/; the database is removed at the end
# unless --keep. --db records into a database of your own instead (one
# grown large beforehand, say; it is kept), --ini adds a line to the
# recording server's settings (UsageRetention=0 keeps an old history).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

PAIRS=10
SECONDS_EACH=3
WORKLOADS="cycle alive session"
KEEP=0
DB=
EXTRA=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=${2:?}; shift ;;
    --seconds) SECONDS_EACH=${2:?}; shift ;;
    --workloads) WORKLOADS=${2:?}; shift ;;
    --keep) KEEP=1 ;;
    --db) DB=$(realpath -m "${2:?}"); KEEP=1; shift ;;
    --ini) EXTRA+=("${2:?}"); shift ;;
    *) echo "usage-ab.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

BUILD=$(realpath "${TLMD_BUILD_DIR:-build}")
TLMD_BIN=$(realpath "${TLMD_BIN:-$BUILD/tlmd}")
TLM="$BUILD/tlm"
UDPLOAD=$(realpath "${UDPLOAD:-../shared/bench/build/udpload}")
[ -x "$TLMD_BIN" ] || { echo "usage-ab.sh: no server binary $TLMD_BIN" >&2; exit 1; }
[ -x "$TLM" ] || { echo "usage-ab.sh: no $TLM (build the tlm_tool target)" >&2; exit 1; }
[ -x "$UDPLOAD" ] || { echo "usage-ab.sh: no load generator $UDPLOAD (run the shared run.sh once)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "usage-ab.sh: the sqlite3 command is needed" >&2; exit 1; }
OUT="$BUILD/bench-usage-ab"
rm -rf "$OUT"
mkdir -p "$OUT/on" "$OUT/off"
[ -n "$DB" ] || DB="$OUT/on/usage.db"

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [ "$KEEP" = 1 ] || rm -f "$DB" "$DB-wal" "$DB-shm"
}
trap cleanup EXIT

printf 'PACK bench 1 1 U\nPACK bench100 2 2 100\n' >"$OUT/packs.txt"
read -r ON_PORT OFF_PORT <<<"$("$UDPLOAD" free-port 2 | tr '\n' ' ')"

# start NAME PORT USAGEDB [LINE...]: a server; its pid goes to PIDS.
start() {
  {
    cat <<INI
[Orva LM]
Port=$2
PackFile=$OUT/packs.txt
LogFile=$OUT/$1/tlmd.log
Verbosity=3
StartTime=0
Zombie=600
UsageDB=$3
INI
    printf '%s\n' "${@:4}"
  } >"$OUT/$1/Orva LM.ini"
  TLMD_CONFIG_DIR="$OUT/$1" "$TLMD_BIN" >"$OUT/$1/out.txt" 2>&1 &
  PIDS+=($!)
}
start on "$ON_PORT" "$DB" "${EXTRA[@]}"
ON_PID=${PIDS[0]}
start off "$OFF_PORT" ""
OFF_PID=${PIDS[1]}
for port in "$ON_PORT" "$OFF_PORT"; do
  "$UDPLOAD" probe --port "$port" --timeout 10 --quiet || { echo "usage-ab.sh: no server on $port" >&2; exit 1; }
done

# cpu PID: "tid ns" of every thread of the process.
cpu() {
  local t
  for t in /proc/"$1"/task/*; do
    [ -r "$t/schedstat" ] && echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat")"
  done
}

# The request thread is the one busiest under load: a warm-up run on each
# server finds it.
request_thread() {
  local before after
  before=$(cpu "$1")
  "$UDPLOAD" run --port "$2" --workload cycle --duration 1 --warmup 0.2 --expect-grant --quiet >/dev/null
  after=$(cpu "$1")
  join <(sort <<<"$before") <(sort <<<"$after") | awk '{d = $3 - $2; if (d > best) {best = d; tid = $1}} END {print tid}'
}
ON_TID=$(request_thread "$ON_PID" "$ON_PORT")
OFF_TID=$(request_thread "$OFF_PID" "$OFF_PORT")
# The recording server's writer is its busiest thread but the request
# thread, measured over the whole script.
ON_START=$(cpu "$ON_PID")

# run PORT PID TID WORKLOAD: "rps us_per_req request_thread_us_per_req" of
# one short run. The request thread's share of the process's CPU over the
# run scales the process's cost per request of the measured window.
run() {
  local before after line rps us share
  before=$(cpu "$2")
  line=$("$UDPLOAD" run --port "$1" --server-pid "$2" --workload "$4" \
    --duration "$SECONDS_EACH" --warmup 0.3 --expect-grant --quiet 2>>"$OUT/udpload.err" | grep '^RESULT') || true
  after=$(cpu "$2")
  rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
  us=$(sed -n 's/.* srv_us_per_req=\([0-9.]*\).*/\1/p' <<<"$line")
  share=$(join <(sort <<<"$before") <(sort <<<"$after") |
    awk -v tid="$3" '{d = $3 - $2; all += d; if ($1 == tid) mine = d} END {print (all > 0 ? mine / all : 0)}')
  [ -n "$rps" ] && [ -n "$us" ] && echo "$rps $us $(awk -v u="$us" -v s="$share" 'BEGIN {print u * s}')"
}

echo "usage recording cost: server recording into $DB against one not recording,"
echo "$PAIRS pairs of ${SECONDS_EACH}s runs (off, on, on, off, ...); ratios are on/off, medians over the pairs"
printf '%-8s %10s %10s %9s %9s %9s %9s %9s %9s %9s\n' workload "off req/s" "on req/s" "rps" \
  "off us" "on us" "cpu" "off thr" "on thr" "thr cpu"
for wl in $WORKLOADS; do
  : >"$OUT/$wl.pairs"
  for i in $(seq "$PAIRS"); do
    if [ $((i % 2)) -eq 1 ]; then
      off=$(run "$OFF_PORT" "$OFF_PID" "$OFF_TID" "$wl"); on=$(run "$ON_PORT" "$ON_PID" "$ON_TID" "$wl")
    else
      on=$(run "$ON_PORT" "$ON_PID" "$ON_TID" "$wl"); off=$(run "$OFF_PORT" "$OFF_PID" "$OFF_TID" "$wl")
    fi
    echo "$off $on" >>"$OUT/$wl.pairs"
  done
  python3 - "$wl" "$OUT/$wl.pairs" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[2]) if len(l.split()) == 6]
if not rows:
    print("%-8s no result (see udpload.err)" % sys.argv[1]); sys.exit()
med = lambda i: statistics.median(r[i] for r in rows)
ratio = lambda a, b: statistics.median(r[a] / r[b] for r in rows if r[b] > 0)
print("%-8s %10.0f %10.0f %9.3f %9.2f %9.2f %9.3f %9.2f %9.2f %9.3f" % (
    sys.argv[1], med(0), med(3), ratio(3, 0), med(1), med(4), ratio(4, 1),
    med(2), med(5), ratio(5, 2)))
PY
done
echo "  rps: throughput on/off; us: server CPU us per request (all threads); thr: the request thread's"

# What was recorded, what was lost.
stats=$("$TLM" --server "127.0.0.1:$ON_PORT" stats --json)
recorded=$(sed -n 's/.*"usage_events": \([0-9]*\).*/\1/p' <<<"$stats")
lost=$(sed -n 's/.*"usage_events_lost": \([0-9]*\).*/\1/p' <<<"$stats")
writer=$(join <(sort <<<"$ON_START") <(cpu "$ON_PID" | sort) |
  awk -v tid="$ON_TID" '$1 != tid {d = $3 - $2; if (d > best) best = d} END {print best / 1e9}')
echo "events recorded $recorded, lost $lost (STATS); writer thread $writer s of CPU" \
  "($(awk -v s="$writer" -v n="$recorded" 'BEGIN {printf "%.2f", (n > 0 ? s * 1e6 / n : 0)}') us per event)"
echo "\"Usage recording stopped\" notices: $(grep -c 'Usage recording stopped' "$OUT/on/tlmd.log" || true);" \
  "lost events in the database: $(sqlite3 "$DB" "SELECT COUNT(*) FROM events e JOIN kinds k ON k.code = e.kind WHERE k.name = 'lost'")," \
  "database $(du -ch "$DB" "$DB-wal" 2>/dev/null | tail -n 1 | cut -f1)"
