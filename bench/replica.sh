#!/usr/bin/env bash
# What the replication of the books costs a group master: the benchmark
# (run.sh, the project's or the one named by BENCH_RUN) run twice on host 3
# of the namespace test bed, once against a lone server and once against the
# master of a group of three (hosts 1 and 2 its shadows, on the same port),
# and the two summary lines side by side.
#
#   bench/replica.sh [run.sh options, e.g. --long]
#
# Needs root (the bed is network namespaces) and a built build/tlmd (or
# TLMD_BIN). The master is the same binary: bench/replica-master.sh starts
# the two shadows on the port run.sh picked, then runs the server with the
# shadows named by %SERVER lines. Every server's log is kept in
# build/bench-replica/.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "replica.sh: must run as root (the namespace bed)" >&2; exit 1; }
TLMD_BIN=$(realpath "${TLMD_BIN:-build/tlmd}")
BENCH_RUN=$(realpath "${BENCH_RUN:-bench/run.sh}")
[ -x "$TLMD_BIN" ] || { echo "replica.sh: no server binary $TLMD_BIN" >&2; exit 1; }
OUT=$(realpath -m build/bench-replica)
rm -rf "$OUT"
mkdir -p "$OUT"

bash scripts/netbed.sh up 3 >/dev/null
cleanup() {
  [ -f "$OUT/shadows.pids" ] && xargs -r kill -9 <"$OUT/shadows.pids" 2>/dev/null || true
  bash scripts/netbed.sh down
}
trap cleanup EXIT

# run.sh on host 3, under its host name, with the environment given.
on_master_host() {
  ip netns exec tlmdbed-h3 unshare --uts bash -c 'hostname tlmd-h3 && exec "$@"' bash "$@"
}

echo "== lone server"
on_master_host env TLMD_BIN="$TLMD_BIN" "$BENCH_RUN" "$@" | tee "$OUT/lone.txt"

echo "== master of a group of three"
printf '%%SERVER tlmd-h1\n%%SERVER tlmd-h2\n%%SERVER tlmd-h3\n' >"$OUT/servers.txt"
on_master_host env TLMD_BIN="$(realpath bench/replica-master.sh)" TLMD_REAL_BIN="$TLMD_BIN" \
  REPLICA_OUT="$OUT" TLMD_INI_EXTRA="ResourceFile=$OUT/servers.txt" "$BENCH_RUN" "$@" |
  tee "$OUT/group.txt"

echo "== summary"
echo "lone:  $(tail -n 1 "$OUT/lone.txt")"
echo "group: $(tail -n 1 "$OUT/group.txt")"
grep -h "Took over\|Copy of the books taken\|Master of ledger" "$OUT"/*.log 2>/dev/null | head -n 6 || true
