#!/usr/bin/env bash
# What replicating the books costs a group master, measured so that the
# state of a busy machine cancels out: a lone server and the master of a
# group of three run side by side on host 3 of the namespace test bed (the
# shadows on hosts 1 and 2), and short runs of one workload alternate
# between them: lone, master, master, lone, ... For each workload it prints
# the median over the pairs of the master's server CPU per request over the
# lone server's, and of its throughput over the lone server's.
#
#   bench/replica-ab.sh [--pairs N] [--seconds S] [--workloads "cycle alive session"]
#
# Needs root (the bed is network namespaces), a built build/tlmd (or
# TLMD_BIN), and the load generator of the shared bench (UDPLOAD, default
# ../shared/bench/build/udpload, built by its run.sh). Both servers have a
# reservation file, the master's naming the group's servers, so that they
# do the same work but the replication. Every server's log is kept in
# build/bench-replica-ab/.
set -euo pipefail
cd "$(dirname "$0")/.."

PAIRS=10
SECONDS_EACH=3
WORKLOADS="cycle alive session"
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=${2:?}; shift ;;
    --seconds) SECONDS_EACH=${2:?}; shift ;;
    --workloads) WORKLOADS=${2:?}; shift ;;
    *) echo "replica-ab.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

[ "$(id -u)" -eq 0 ] || { echo "replica-ab.sh: must run as root (the namespace bed)" >&2; exit 1; }
TLMD_BIN=$(realpath "${TLMD_BIN:-build/tlmd}")
UDPLOAD=$(realpath "${UDPLOAD:-../shared/bench/build/udpload}")
[ -x "$TLMD_BIN" ] || { echo "replica-ab.sh: no server binary $TLMD_BIN" >&2; exit 1; }
[ -x "$UDPLOAD" ] || { echo "replica-ab.sh: no load generator $UDPLOAD (run the shared run.sh once)" >&2; exit 1; }
OUT=$(realpath -m build/bench-replica-ab)
rm -rf "$OUT"
mkdir -p "$OUT"
GROUP_PORT=47101
LONE_PORT=47102

bash scripts/netbed.sh up 3 >/dev/null
PIDS=()
cleanup() {
  [ ${#PIDS[@]} -gt 0 ] && kill -9 "${PIDS[@]}" 2>/dev/null || true
  bash scripts/netbed.sh down
}
trap cleanup EXIT

printf 'PACK bench 1 1 U\nPACK bench100 2 2 100\n' >"$OUT/packs.txt"
printf '%%SERVER tlmd-h1\n%%SERVER tlmd-h2\n%%SERVER tlmd-h3\n' >"$OUT/servers.txt"
echo "# no reservations" >"$OUT/lone-resv.txt"

# start NAME HOST PORT RESOURCEFILE: a server in host HOST's namespace under
# the host's name; its pid goes to PIDS.
start() {
  local name=$1 host=$2 port=$3 resv=$4 dir="$OUT/$1"
  mkdir -p "$dir"
  cat >"$dir/Orva LM.ini" <<INI
[Orva LM]
Port=$port
PackFile=$OUT/packs.txt
LogFile=$OUT/$name.log
ResourceFile=$resv
Verbosity=3
StartTime=0
Zombie=600
INI
  ip netns exec "tlmdbed-h$host" unshare --uts bash -c \
    'hostname "$1" && exec env TLMD_CONFIG_DIR="$2" "$3"' bash "tlmd-h$host" "$dir" "$TLMD_BIN" \
    >"$dir/out.txt" 2>&1 &
  PIDS+=($!)
}
start master 3 "$GROUP_PORT" "$OUT/servers.txt"
MASTER_PID=${PIDS[0]}
start lone 3 "$LONE_PORT" "$OUT/lone-resv.txt"
LONE_PID=${PIDS[1]}
start shadow1 1 "$GROUP_PORT" "$OUT/servers.txt"
start shadow2 2 "$GROUP_PORT" "$OUT/servers.txt"
for _ in $(seq 100); do
  grep -q "Master of ledger generation" "$OUT/master.log" 2>/dev/null &&
    [ "$(grep -c "Following the books" "$OUT"/shadow*.log 2>/dev/null | awk -F: '{s += $2} END {print s}')" -ge 2 ] &&
    break
  sleep 0.1
done
grep -q "Master of ledger generation" "$OUT/master.log" || { echo "replica-ab.sh: no group master" >&2; exit 1; }

# run PORT PID WORKLOAD: "rps us_per_req" of one short run.
run() {
  local line
  line=$(ip netns exec tlmdbed-h3 "$UDPLOAD" run --port "$1" --server-pid "$2" --workload "$3" \
    --duration "$SECONDS_EACH" --warmup 0.3 --expect-grant --quiet 2>>"$OUT/udpload.err" | grep '^RESULT')
  echo "$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line") $(sed -n 's/.* srv_us_per_req=\([0-9.]*\).*/\1/p' <<<"$line")"
}

echo "replication cost: master of a group of three against a lone server, $PAIRS pairs of ${SECONDS_EACH}s runs"
printf '%-9s %12s %12s %14s %14s %10s %10s\n' workload "lone req/s" "group req/s" "lone us/req" "group us/req" "cpu ratio" "rps ratio"
for wl in $WORKLOADS; do
  : >"$OUT/$wl.pairs"
  for i in $(seq "$PAIRS"); do
    if [ $((i % 2)) -eq 1 ]; then
      lone=$(run "$LONE_PORT" "$LONE_PID" "$wl"); group=$(run "$GROUP_PORT" "$MASTER_PID" "$wl")
    else
      group=$(run "$GROUP_PORT" "$MASTER_PID" "$wl"); lone=$(run "$LONE_PORT" "$LONE_PID" "$wl")
    fi
    echo "$lone $group" >>"$OUT/$wl.pairs"
  done
  python3 - "$wl" "$OUT/$wl.pairs" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[2]) if len(l.split()) == 4]
if not rows:
    print("%-9s no result (see udpload.err)" % sys.argv[1]); sys.exit()
med = lambda xs: statistics.median(xs)
print("%-9s %12.0f %12.0f %14.2f %14.2f %10.3f %10.3f" % (
    sys.argv[1], med([r[0] for r in rows]), med([r[2] for r in rows]),
    med([r[1] for r in rows]), med([r[3] for r in rows]),
    med([r[3] / r[1] for r in rows]), med([r[2] / r[0] for r in rows])))
PY
done
grep -h "shadow\|record" "$OUT/master.log" | grep -i "ledger\|snapshot" | head -n 3 || true
