#!/usr/bin/env bash
# Installs what is missing, builds the server and the tool `tlm`, and runs the
# server in the foreground on a fresh copy of the example configuration:
#
#   scripts/run-example.sh [PORT]
#
# examples/ is copied into build/example on every run, so an edit of
# "examples/Orva LM.ini" (or of the pack and reservation files) takes effect
# on the next run; what the server writes there (its log, data files, a new
# message level) stays out of the repository and is replaced by the next
# copy. PORT, when given, is written as the Port setting of the copy.
set -euo pipefail
cd "$(dirname "$0")/.."

port="${1:-}"
if [[ -n "$port" && ! "$port" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/run-example.sh [PORT]" >&2
  exit 2
fi

scripts/deps.sh
# Only the two programs are built; the build directory stays the one the
# tests use too.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tlmd tlm_tool -j"$(nproc)"

run=build/example
# The default data directory of PUTDATA and GETDATA, taken literally.
mkdir -p "$run" "$run/\$ORV/keys"
cp examples/* "$run"/
ini="$run/Orva LM.ini"
if [[ -n "$port" ]]; then
  # The example's Port line, commented out or not, becomes this port; a file
  # without one gets it after its section header.
  if grep -qE '^;?Port=' "$ini"; then
    sed -i -E "s/^;?Port=.*/Port=$port/" "$ini"
  else
    sed -i "s/^\[Orva LM\]/&\nPort=$port/" "$ini"
  fi
fi
# The administration key stays from run to run: administrative requests
# (tlm verbosity, dump, shutdown, ...) must carry a MAC made with it.
[[ -e "$run/admin.key" ]] || build/tlm keygen "$run/admin.key"
cd "$run"
export TLMD_CONFIG_DIR="$PWD"
export TLMD_EVENT_LOG="$PWD/events.log"
# A mistake in the copy shows here, with its file and line, before the server
# starts.
../tlmd --check || exit 1
echo "tlmd: configuration in $PWD; Ctrl-C stops the server" >&2
if [[ -n "$port" ]]; then
  echo "tlmd: ask it with: build/tlm --server localhost:$port status" >&2
fi
echo "tlmd: administrative commands take the key: build/tlm --key-file $run/admin.key ..." >&2
exec ../tlmd
