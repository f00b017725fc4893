#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file is formatted as
# .clang-format says, builds the server and its tests twice (a normal build
# and one with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every
# test in both, then compiles a Release build (-O3, as users build it) with
# warnings as errors: the optimiser finds warnings the other builds do not.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs="$(nproc)"

# Formatting is checked before anything is built, so that a slip fails the run
# in seconds. Every tracked C++ file counts, whatever its folder.
check_format() {
  local files=() out
  mapfile -d '' -t files < <(git ls-files -z '*.cc' '*.h')
  if [ "${#files[@]}" -eq 0 ]; then
    echo "format check: git ls-files found no C++ files" >&2
    return 1
  fi
  if out="$(clang-format --style=file --dry-run --Werror "${files[@]}" 2>&1)"; then
    echo "format check: ${#files[@]} C++ files formatted"
    return 0
  fi
  local bad=()
  mapfile -t bad < <(sed -nE 's/^(.+):[0-9]+:[0-9]+: error: .*clang-format-violations.*/\1/p' \
    <<<"$out" | sort -u)
  if [ "${#bad[@]}" -eq 0 ]; then
    # Not a formatting difference: clang-format itself failed.
    echo "$out" >&2
    echo "format check: clang-format failed" >&2
    return 1
  fi
  head -n 40 <<<"$out" >&2
  echo "format check: ${#bad[@]} file(s) not formatted as .clang-format says:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Fix them with: clang-format -i ${bad[*]}" >&2
  echo "(or, for just the lines a change touches: git clang-format, before committing)" >&2
  return 1
}
check_format

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLMD_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTLMD_SANITIZE=ON -DTLMD_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTLMD_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"
