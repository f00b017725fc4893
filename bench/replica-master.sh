#!/usr/bin/env bash
# The server run.sh starts for bench/replica.sh: reads the port from the
# configuration run.sh wrote, starts the two shadows on hosts 1 and 2 of the
# namespace bed on that port (their pids go to $REPLICA_OUT/shadows.pids) half
# a second on, and becomes the master itself at once (exec, so that run.sh
# measures this very process): the highest address, up first, is elected
# as soon as a shadow comes up.
set -euo pipefail
ini="$TLMD_CONFIG_DIR/Orva LM.ini"
port=$(sed -n 's/^Port=//p' "$ini" | head -n 1)
packs=$(sed -n 's/^PackFile=//p' "$ini" | head -n 1)
for i in 1 2; do
  dir="$REPLICA_OUT/h$i"
  mkdir -p "$dir/config"
  cp "$packs" "$dir/packs.txt"
  cat >"$dir/config/Orva LM.ini" <<INI
[Orva LM]
Port=$port
PackFile=$dir/packs.txt
LogFile=$REPLICA_OUT/h$i.log
ResourceFile=$REPLICA_OUT/servers.txt
Verbosity=3
StartTime=0
Zombie=600
INI
  ip netns exec "tlmdbed-h$i" unshare --uts bash -c \
    'sleep 0.5 && hostname "$1" && exec env TLMD_CONFIG_DIR="$2" "$3"' bash "tlmd-h$i" \
    "$dir/config" "$TLMD_REAL_BIN" >"$dir/out.txt" 2>&1 &
  echo $! >>"$REPLICA_OUT/shadows.pids"
done
ln -sf "$(sed -n 's/^LogFile=//p' "$ini" | head -n 1)" "$REPLICA_OUT/h3.log"
exec "$TLMD_REAL_BIN"
