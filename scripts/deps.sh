#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing;
# with --fuzz, also what scripts/fuzz.sh needs (clang and libFuzzer).
set -euo pipefail

packages=(build-essential cmake pkg-config libsimpleini-dev libgtest-dev iproute2 libcli11-dev
  nlohmann-json3-dev libsystemd-dev libsodium-dev clang-format gcovr groff-base logrotate
  dpkg-dev libcpp-httplib-dev python3 python3-prometheus-client python3-selenium chromium
  chromium-driver faketime libsqlite3-dev sqlite3 libssl-dev openssl)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
elif [ $# -gt 0 ]; then
  echo "usage: scripts/deps.sh [--fuzz]" >&2
  exit 2
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
