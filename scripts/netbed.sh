#!/usr/bin/env bash
# A test bed of separate hosts for the redundancy tests, built from Linux
# network namespaces:
#
#   scripts/netbed.sh up N   hosts tlmdbed-h1..tlmdbed-hN (N up to 6) at
#                            10.213.0.11.. and a client tlmdbed-c at
#                            10.213.0.100, all on one bridge in tlmdbed-hub
#   scripts/netbed.sh down   removes all of it; succeeds when nothing is there
#
# Every namespace gets /etc/netns/<name>/hosts naming localhost and each test
# host tlmd-h<i>; `ip netns exec` mounts it over /etc/hosts, so that a server
# started there finds its own address from its host name. The root namespace
# gets nothing: no bridge, no veth end, no route, so no packet leaves the bed.
set -euo pipefail

readonly prefix=tlmdbed
readonly hub=$prefix-hub
readonly client=$prefix-c
readonly subnet=10.213.0
readonly client_addr=$subnet.100
readonly max_hosts=6

die() {
  echo "netbed: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 up N (N = 1..$max_hosts) | down" >&2
  exit 2
}

require_tools() {
  [ "$EUID" -eq 0 ] || die "must run as root (network namespaces need it)"
  command -v ip >/dev/null 2>&1 || die "the ip command (iproute2) is missing"
}

# The namespaces and hosts-file directories of the bed, one a line.
leftovers() {
  local path
  for path in /run/netns/"$prefix"-* /etc/netns/"$prefix"-*; do
    [ -e "$path" ] && echo "$path"
  done
  return 0
}

down() {
  # Nothing to remove needs neither root nor ip: a clean-up step on a machine
  # that never had the bed passes.
  [ -n "$(leftovers)" ] || return 0
  require_tools
  local path ns pid
  for path in /run/netns/"$prefix"-*; do
    [ -e "$path" ] || continue
    ns=${path##*/}
    # A server left by a crashed test would keep its namespace alive after
    # the name is gone; it is ended first.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -9 "$pid" 2>/dev/null || true
    done
    ip netns delete "$ns"
  done
  rm -rf /etc/netns/"$prefix"-*
  # /etc/netns goes again when the bed was all it held.
  rmdir /etc/netns 2>/dev/null || true
}

# Writes the hosts file that ip netns exec mounts over /etc/hosts in ns.
write_hosts() {
  local ns=$1 hosts=$2 i
  mkdir -p "/etc/netns/$ns"
  {
    echo "127.0.0.1 localhost"
    for ((i = 1; i <= hosts; i++)); do
      echo "$subnet.$((10 + i)) tlmd-h$i"
    done
  } >"/etc/netns/$ns/hosts"
}

# Turns IPv6 off in ns (already made interfaces too), so that router and
# neighbour solicitations do not mix with the tests' own traffic.
no_ipv6() {
  local ns=$1
  ip netns exec "$ns" sh -c '
    [ -d /proc/sys/net/ipv6 ] || exit 0
    echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
    echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
}

# Makes namespace ns with address addr/24 on eth0, joined to the hub's bridge
# through the veth pair whose hub end is port.
add_member() {
  local ns=$1 addr=$2 port=$3 hosts=$4
  ip netns add "$ns"
  write_hosts "$ns" "$hosts"
  ip -n "$hub" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "$port" master br0 up
  no_ipv6 "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}

up() {
  local hosts=$1 i
  require_tools
  down
  # A half-built bed is not left behind when a step fails.
  trap 'undo_on_failure' EXIT
  ip netns add "$hub"
  ip -n "$hub" link set lo up
  # No spanning tree and no forward delay: a port forwards as soon as it is up.
  ip -n "$hub" link add br0 type bridge stp_state 0 forward_delay 0
  no_ipv6 "$hub"
  ip -n "$hub" link set br0 up
  for ((i = 1; i <= hosts; i++)); do
    add_member "$prefix-h$i" "$subnet.$((10 + i))" "h$i" "$hosts"
  done
  add_member "$client" "$client_addr" c "$hosts"
  trap - EXIT
}

undo_on_failure() {
  local status=$?
  [ "$status" -eq 0 ] || down || true
  exit "$status"
}

case "${1:-}" in
  up)
    [ $# -eq 2 ] || usage
    if ! [[ "$2" =~ ^[1-9][0-9]*$ ]] || [ "$2" -gt "$max_hosts" ]; then usage; fi
    up "$2"
    ;;
  down)
    [ $# -eq 1 ] || usage
    down
    ;;
  *)
    usage
    ;;
esac
