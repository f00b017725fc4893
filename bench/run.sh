#!/usr/bin/env bash
# Measures tlmd against the one-thread UDP echo baseline, on loopback only.
#
#   bench/run.sh [--quick | --long]
#
# It builds nothing: the echo and the load generator are CMake targets of the
# normal build (build/bench/), the server is build/tlmd. TLMD_BUILD_DIR names
# another build directory, TLMD_BIN another server binary. It starts the echo
# and the server with a temporary configuration, prints the tables and one
# summary line, e.g.
#   ratio cycle=0.52 alive=0.70 session=0.63 scale1k/10=1.05 scale10k/10=2.15
# and removes everything it made. With TLMD_BENCH_WATCH=1, `tlm serve`
# watches the workloads' server the whole time (it polls it once a second)
# while a scraper asks for /metrics ten times a second: the ratios against a
# run without it are what watching costs the server.
# Exit status 0 when every reply checked out,
# 1 when a reply was wrong or missing or a server failed, 2 on a usage error.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TLMD_BUILD_DIR:-$REPO/build}
TLMD_BIN=${TLMD_BIN:-$BUILD/tlmd}
LOAD=$BUILD/bench/load
ECHO=$BUILD/bench/echo

MODE=default
case "${1:-}" in
  "") ;;
  --quick) MODE=quick ;;
  --long) MODE=long ;;
  -h | --help) echo "usage: run.sh [--quick | --long]"; exit 0 ;;
  *) echo "usage: run.sh [--quick | --long]" >&2; exit 2 ;;
esac

# Per mode: seconds and slice pairs of each workload, the scale levels and
# their seconds and slices, the catalogue sizes, the seconds of each
# latency run and how long a catalogue server may take to come up.
case $MODE in
  quick) DURATION=0.3; SLICES=4; LEVELS=10,1000; SCALE_S=0.3; SCALE_SLICES=4
         SIZES="10 1000"; LAT_S=0.2; START_WAIT=30 ;;
  default) DURATION=3; SLICES=24; LEVELS=10,1000,10000; SCALE_S=2; SCALE_SLICES=16
           SIZES="10 10000"; LAT_S=1; START_WAIT=60 ;;
  long) DURATION=12; SLICES=96; LEVELS=10,1000,10000,50000; SCALE_S=8; SCALE_SLICES=64
        SIZES="10 100000"; LAT_S=3; START_WAIT=120 ;;
esac

die() {
  echo "run.sh: $*" >&2
  exit 1
}
for f in "$TLMD_BIN" "$LOAD" "$ECHO"; do
  [ -x "$f" ] || die "$f not found: build first (cmake --build build), or set TLMD_BUILD_DIR"
done

NCPU=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
THREADS=4
[ "$NCPU" -lt 6 ] && THREADS=$((NCPU > 2 ? NCPU - 2 : 1))
GEN=(--threads "$THREADS" --concurrency 32)

WORK=$(mktemp -d -t tlmd-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FAILED=0
fail() {
  echo "run.sh: $*" >&2
  FAILED=1
}

# field NAME LINE: the value of NAME=value in a RESULT line.
field() {
  awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) { print substr($i, length(k) + 2); exit } print "nan" }' <<<"$2"
}

# write_config DIR PORT [LINE...]: DIR/config/Orva LM.ini for a server whose
# pack file is DIR/packs.txt and whose log is DIR/tlmd.log.
write_config() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir/config"
  {
    echo "[Orva LM]"
    echo "Port=$port"
    echo "PackFile=$dir/packs.txt"
    echo "LogFile=$dir/tlmd.log"
    echo "UsageDB=$dir/usage.db"
    echo "Verbosity=3"
    echo "StartTime=0"
    echo "Zombie=600"
    for line in "$@"; do echo "$line"; done
  } >"$dir/config/Orva LM.ini"
}

# start_tlmd DIR: starts the server of DIR; its pid is in SERVER_PID.
start_tlmd() {
  TLMD_CONFIG_DIR="$1/config" "$TLMD_BIN" >"$1/tlmd.out" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

# stop_tlmd DIR PID: ends the server and checks what it said on the way.
stop_tlmd() {
  kill "$2" 2>/dev/null || true
  # A server still reading its catalogue may take a while to see the signal.
  local i
  for i in $(seq 50); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$2" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
  if grep -qE 'Sanitizer|runtime error:' "$1/tlmd.out"; then
    fail "the server reported an error:"
    tail -n 20 "$1/tlmd.out" >&2
  fi
}

server_died() {
  fail "the server ended during the run; its last words:"
  tail -n 10 "$1/tlmd.out" "$1/tlmd.log" >&2 2>/dev/null || true
}

# ---- the servers
PORTS=($("$LOAD" free-port 2))
EPORT=${PORTS[0]}
TPORT=${PORTS[1]}
"$ECHO" --port "$EPORT" &
EPID=$!
PIDS+=("$EPID")
"$LOAD" probe --port "$EPORT" --wait 5 >/dev/null || die "the echo does not answer"

MAIN=$WORK/main
mkdir -p "$MAIN"
printf 'PACK bench 1 1 U\n' >"$MAIN/packs.txt"
write_config "$MAIN" "$TPORT"
start_tlmd "$MAIN"
TPID=$SERVER_PID
if ! "$LOAD" probe --port "$TPORT" --wait 10 >/dev/null; then
  server_died "$MAIN"
  exit 1
fi
TARGET=(--port "$TPORT" --server-pid "$TPID" --ref-port "$EPORT" --ref-pid "$EPID" --expect-grant)

WATCH=${TLMD_BENCH_WATCH:-0}
if [ "$WATCH" = 1 ]; then
  TLM=$BUILD/tlm
  [ -x "$TLM" ] || die "$TLM not found: build first (cmake --build build)"
  WPORT=$("$LOAD" free-port 1)
  "$TLM" --server "127.0.0.1:$TPORT" serve --listen "127.0.0.1:$WPORT" 2>"$WORK/serve.err" &
  PIDS+=($!)
  # The scraper: plain HTTP/1.0 through bash's /dev/tcp, no client needed.
  (
    while sleep 0.1; do
      (exec 3<>"/dev/tcp/127.0.0.1/$WPORT" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 &&
        cat <&3 >/dev/null) 2>/dev/null || true
    done
  ) &
  PIDS+=($!)
fi

echo "tlmd bench ($MODE): $NCPU CPUs, $(uname -sr), generator $THREADS threads, 32 outstanding"
echo "each workload: ${DURATION} s per server in $SLICES interleaved slice pairs (ABBA);" \
  "ratio = median of tlmd/echo over the pairs"
echo
printf '%-8s %10s %10s %9s %9s %9s %9s %9s  %s\n' workload "tlmd req/s" "echo req/s" ratio \
  "tlmd us" "echo us" "p99 tlmd" "p99 echo" check
SUMMARY=
for wl in cycle alive session; do
  set +e
  OUT=$("$LOAD" run "${TARGET[@]}" "${GEN[@]}" --workload "$wl" --duration "$DURATION" \
    --slices "$SLICES" 2>"$WORK/load.err")
  RC=$?
  set -e
  kill -0 "$TPID" 2>/dev/null || { server_died "$MAIN"; exit 1; }
  LINE=$(grep '^RESULT run ' <<<"$OUT" || true)
  [ "$RC" -lt 2 ] && [ -n "$LINE" ] || { cat "$WORK/load.err" >&2; die "load failed on $wl"; }
  CHECK=ok
  [ "$RC" -eq 0 ] || { CHECK=FAILED; FAILED=1; }
  printf '%-8s %10.0f %10.0f %9.3f %9.2f %9.2f %9.1f %9.1f  %s\n' "$wl" "$(field rps "$LINE")" \
    "$(field ref_rps "$LINE")" "$(field ratio "$LINE")" "$(field us_per_req "$LINE")" \
    "$(field ref_us_per_req "$LINE")" "$(field p99_us "$LINE")" "$(field ref_p99_us "$LINE")" "$CHECK"
  [ "$RC" -eq 0 ] || sed 's/^/    /' "$WORK/load.err" | head -n 8
  SUMMARY="$SUMMARY $wl=$(printf '%.2f' "$(field ratio "$LINE")")"
done

echo
echo "scale: cycle workload of 16 clients while C idle clients are registered (INIT, kept alive);"
echo "       rel = tlmd CPU per request / echo CPU per request, median over slice pairs;"
echo "       growth = rel / rel at the first level; B/client = growth of tlmd's VmRSS per client"
printf '%7s %9s %8s %8s %8s %10s %8s %8s %7s %7s %9s  %s\n' "idle C" "register" INIT/s "RSS MB" \
  B/client "tlmd req/s" "tlmd us" "echo us" rel growth "p99 tlmd" check
set +e
OUT=$("$LOAD" scale "${TARGET[@]}" "${GEN[@]}" --levels "$LEVELS" --duration "$SCALE_S" \
  --slices "$SCALE_SLICES" 2>"$WORK/load.err")
RC=$?
set -e
kill -0 "$TPID" 2>/dev/null || { server_died "$MAIN"; exit 1; }
grep -q '^RESULT scale ' <<<"$OUT" && [ "$RC" -lt 2 ] || { cat "$WORK/load.err" >&2; die "load scale failed"; }
FIRST=
while read -r LINE; do
  C=$(field C "$LINE")
  [ -n "$FIRST" ] || FIRST=$C
  ERRS=$(($(field bad "$LINE") + $(field failed "$LINE")))
  CHECK=ok
  [ "$ERRS" -eq 0 ] || CHECK="FAILED ($ERRS)"
  printf '%7d %8.2fs %8.0f %8.1f %8.0f %10.0f %8.2f %8.2f %7.3f %7.2f %9.1f  %s\n' "$C" \
    "$(field register_s "$LINE")" "$(field init_rps "$LINE")" \
    "$(awk -v k="$(field rss_kb "$LINE")" 'BEGIN { print k / 1024 }')" \
    "$(field rss_b_per_client "$LINE")" "$(field rps "$LINE")" "$(field us_per_req "$LINE")" \
    "$(field ref_us_per_req "$LINE")" "$(field rel "$LINE")" "$(field growth "$LINE")" \
    "$(field p99_us "$LINE")" "$CHECK"
  if [ "$C" != "$FIRST" ]; then
    NAME=$C
    [ $((C % 1000)) -eq 0 ] && NAME="$((C / 1000))k"
    SUMMARY="$SUMMARY scale$NAME/$FIRST=$(printf '%.2f' "$(field growth "$LINE")")"
  fi
done < <(grep '^RESULT scale ' <<<"$OUT")
if [ "$RC" -ne 0 ]; then
  FAILED=1
  sed 's/^/    /' "$WORK/load.err" | head -n 8
fi
if [ "$WATCH" = 1 ]; then
  # What the watcher asked of the server, from the server's own counts.
  echo
  "$TLM" --server "127.0.0.1:$TPORT" --json stats | python3 -c '
import json, sys
s = json.load(sys.stdin)
r = s["requests"]
print("watched by tlm serve for %d s: %d STATS, %d FEATUREINFO, %d PACKINFO, %d ULIST requests"
      % (s["uptime_secs"], r.get("STATS", 0), r.get("FEATUREINFO", 0), r.get("PACKINFO", 0),
         r.get("ULIST", 0)))' || fail "tlm stats failed after the watched run"
fi
stop_tlmd "$MAIN" "$TPID"

# ---- the catalogue: a server of its own for each case and size
echo
echo "catalogue: start-up until the server answers, then GETLICENSE of the last feature"
echo "           (one client, one request at a time, ${LAT_S} s of GETLICENSE and RETURN)"
printf '%-30s %7s %9s %9s %9s  %s\n' case N "start ms" "p50 us" "p99 us" check

# catalogue_files CASE N DIR: writes the pack file (and the reservation
# file) of the case and prints the feature to ask for.
catalogue_files() {
  local n=$2 dir=$3
  case $1 in
    features)
      awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "PACK f%06d %d %d U\n", i, i, i }' \
        >"$dir/packs.txt"
      printf 'f%06d\n' "$n" ;;
    packs)
      awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "PACK multi %d %d U\n", i, i }' \
        >"$dir/packs.txt"
      echo multi ;;
    reservations)
      # n tokens reserved for others, 100 free for the bench's user.
      printf 'PACK resv 1 1 %d\n' $((n + 100)) >"$dir/packs.txt"
      awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "resv:g%d:u%d:1\n", i, i }' \
        >"$dir/resv.txt"
      echo resv ;;
    others)
      # n - 1 lines about other features, then one about the pack asked for.
      printf 'PACK resv 1 1 100\n' >"$dir/packs.txt"
      awk -v n="$n" 'BEGIN { for (i = 1; i < n; i++) printf "r%06d:g:u%d:1\n", i, i
        print "resv:g:nobody:1" }' >"$dir/resv.txt"
      echo resv ;;
  esac
}

CASES=("features:features in one pack file" "packs:packs of one feature"
  "reservations:reservation lines" "others:resv lines, other features")
for entry in "${CASES[@]}"; do
  CASE=${entry%%:*}
  for N in $SIZES; do
    DIR=$WORK/$CASE-$N
    mkdir -p "$DIR"
    FEATURE=$(catalogue_files "$CASE" "$N" "$DIR")
    PORT=$("$LOAD" free-port 1)
    EXTRA=()
    [ -f "$DIR/resv.txt" ] && EXTRA=("ResourceFile=$DIR/resv.txt")
    write_config "$DIR" "$PORT" "${EXTRA[@]}"
    SINCE=$(date +%s%N)
    start_tlmd "$DIR"
    set +e
    START=$("$LOAD" probe --port "$PORT" --wait "$START_WAIT" --since "$SINCE" 2>&1)
    RC=$?
    set -e
    if [ "$RC" -ne 0 ]; then
      # Still starting after the wait is a figure; a server that ended is a failure.
      CHECK="not up after $START_WAIT s"
      kill -0 "$SERVER_PID" 2>/dev/null || { server_died "$DIR"; CHECK=FAILED; }
      printf '%-30s %7d %9s %9s %9s  %s\n' "${entry#*:}" "$N" ">$((START_WAIT * 1000))" "-" "-" \
        "$CHECK"
      stop_tlmd "$DIR" "$SERVER_PID"
      continue
    fi
    set +e
    OUT=$("$LOAD" run --port "$PORT" --server-pid "$SERVER_PID" --feature "$FEATURE" --expect-grant \
      --clients 1 --concurrency 1 --threads 1 --warmup 0.05 --duration "$LAT_S" 2>"$WORK/load.err")
    RC=$?
    set -e
    LINE=$(grep '^RESULT run ' <<<"$OUT" || true)
    CHECK=ok
    [ "$RC" -eq 0 ] && [ -n "$LINE" ] || { CHECK=FAILED; FAILED=1; }
    printf '%-30s %7d %9.1f %9.1f %9.1f  %s\n' "${entry#*:}" "$N" "$(field ms "$START")" \
      "$(field get_p50_us "$LINE")" "$(field get_p99_us "$LINE")" "$CHECK"
    [ "$CHECK" = ok ] || sed 's/^/    /' "$WORK/load.err" | head -n 8
    kill -0 "$SERVER_PID" 2>/dev/null || server_died "$DIR"
    stop_tlmd "$DIR" "$SERVER_PID"
  done
done

echo
[ "$FAILED" -eq 0 ] || echo "WARNING: some replies were wrong or missing; the figures are not to be trusted."
echo "ratio${SUMMARY}"
exit "$FAILED"
