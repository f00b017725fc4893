# Shared by the packaging tests: failing with a message, a scratch directory
# removed at exit, and the exit status ctest counts as a skip.
# shellcheck shell=bash
set -euo pipefail

readonly SKIP=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Fails unless file holds a line matching the extended regular expression.
expect_line() {
  local file="$1" regex="$2"
  grep -Eq -- "$regex" "$file" || fail "$file has no line matching: $regex"
}
