#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the foreground
# on a copy of the example configuration (so that what the server writes
# back, such as a new verbosity, stays out of the repository).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target tlmd -j"$(nproc)"

run=build/example
# The default data directory of PUTDATA and GETDATA, taken literally.
mkdir -p "$run" "$run/\$ORV/keys"
cp -n examples/* "$run"/
cd "$run"
export TLMD_CONFIG_DIR="$PWD"
export TLMD_EVENT_LOG="$PWD/events.log"
echo "tlmd: configuration in $PWD; Ctrl-C stops the server" >&2
exec ../tlmd
