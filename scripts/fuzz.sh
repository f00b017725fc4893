#!/usr/bin/env bash
# Fuzzes one target of tests/fuzz for a while and keeps what it found:
#
#   scripts/fuzz.sh TARGET SECONDS      TARGET: dispatch packfile resvfile ipaccept settings
#
# Builds the target with clang, libFuzzer and ASan/UBSan in build-fuzz, runs
# it for SECONDS on a scratch copy of tests/fuzz/corpus/TARGET (one fuzzing
# process at a time, restarted after each finding), then merges into that
# corpus the inputs that reach code it did not reach (-merge=1). Each
# finding (a crash, a sanitizer report, a bookkeeping fault, a leak, a hang)
# is minimised and saved: into tests/fuzz/findings/TARGET/ while it still
# fails (the replay tests do not run that folder), else into the corpus.
# Installs nothing: clang++ and libclang-rt-14-dev must be there.
#
# Environment: TLMD_FUZZ_JOBS (build jobs, default at most 6), TMPDIR (the
# scratch space; /dev/shm when unset and writable, since the targets write
# and sync small files for every input).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(dispatch packfile resvfile ipaccept settings)
usage() {
  echo "usage: scripts/fuzz.sh TARGET SECONDS   (TARGET: ${targets[*]})" >&2
  exit 2
}
[ $# -eq 2 ] || usage
target="$1"
seconds="$2"
[[ " ${targets[*]} " == *" $target "* ]] || usage
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 1
fi
probe="$(mktemp -d)"
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address - -o "$probe/probe" 2>/dev/null; then
  rm -rf "$probe"
  echo "fuzz: clang++ cannot link a fuzzer: the libFuzzer runtime is missing" \
    "(Debian package libclang-rt-14-dev)" >&2
  exit 1
fi
rm -rf "$probe"

jobs="${TLMD_FUZZ_JOBS:-$(nproc)}"
[ "$jobs" -le 6 ] || jobs=6
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTLMD_FUZZ=ON -DTLMD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" >/dev/null
cmake --build build-fuzz -j"$jobs" --target "fuzz_$target"
fuzzer="$PWD/build-fuzz/tests/fuzz/fuzz_$target"

corpus="tests/fuzz/corpus/$target"
findings="tests/fuzz/findings/$target"
mkdir -p "$corpus"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus" "$scratch/artifacts"
cp -R "$corpus"/. "$scratch/corpus/"

case "$target" in
  dispatch) max_len=16384 ;;
  ipaccept) max_len=1100 ;;
  *) max_len=4096 ;;
esac
flags=(-max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
[ -f "tests/fuzz/$target.dict" ] && flags+=(-dict="$PWD/tests/fuzz/$target.dict")
# A smaller quarantine and shorter allocation stacks than the defaults: the
# targets allocate a whole server state for every input.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:malloc_context_size=10}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One fuzzing process stops at its first finding; a new one goes on with
# the corpus grown so far until the time is used up (20 processes at most,
# in case every one finds the same fault at once).
log="$scratch/fuzz.log"
deadline=$((SECONDS + seconds))
runs=0
while [ "$SECONDS" -lt "$deadline" ] && [ "$runs" -lt 20 ]; do
  runs=$((runs + 1))
  left=$((deadline - SECONDS))
  "$fuzzer" "${flags[@]}" -max_total_time="$left" -artifact_prefix="$scratch/artifacts/" \
    "$scratch/corpus" >>"$log" 2>&1 || true
done

# The figures of the runs: executions, speed, and coverage at the end.
execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" |
  awk '{s += $1} END {print s + 0}')
last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
echo "fuzz: $target for ${seconds}s in $runs run(s): $execs executions" \
  "($((execs / seconds))/s); last status: ${last:-none}"

# What is new goes into the corpus, only where it reaches code the corpus
# did not: an edge it never took (counted by edges alone, not by how often
# each is taken, so that the corpus stays at tens of inputs).
before=$(find "$corpus" -type f | wc -l)
"$fuzzer" -merge=1 -use_counters=0 -max_len="$max_len" "$corpus" "$scratch/corpus" \
  >"$scratch/merge.log" 2>&1 ||
  { tail -n 20 "$scratch/merge.log" >&2; echo "fuzz: merge failed" >&2; exit 1; }
after=$(find "$corpus" -type f | wc -l)
echo "fuzz: $((after - before)) new input(s) merged into $corpus ($after in all)"

# The first line that names a fault in what a target wrote, numbers and
# addresses left out, so that two inputs with the same fault read alike.
fault_of() {
  grep -m 1 -E '==tlmd-fuzz==|SUMMARY: |ERROR: libFuzzer' <("$fuzzer" -timeout=10 "$1" 2>&1) |
    sed -E 's/0x[0-9a-f]+/ADDR/g; s/[0-9]+/N/g' || true
}

# Each finding, one input per fault, minimised. One that still fails stays
# out of the corpus until it is fixed; one that no longer fails on its own
# joins the corpus.
found=0
seen=""
for artifact in "$scratch"/artifacts/*; do
  [ -e "$artifact" ] || continue
  name="$(basename "$artifact")"
  [[ "$name" == slow-unit-* ]] && continue
  fault="$(fault_of "$artifact")"
  if [ -n "$fault" ] && grep -qxF -- "$fault" <<<"$seen"; then continue; fi
  seen+="$fault"$'\n'
  found=$((found + 1))
  small="$scratch/min-$name"
  if [[ "$name" == crash-* || "$name" == leak-* ]]; then
    "$fuzzer" -minimize_crash=1 -runs=20000 -max_total_time=60 -timeout=10 \
      -exact_artifact_path="$small" "$artifact" >"$scratch/minimize.log" 2>&1 || true
  fi
  [ -s "$small" ] || cp "$artifact" "$small"
  report=$(grep -m 1 -E '==tlmd-fuzz==|SUMMARY: |ERROR: libFuzzer' \
    <("$fuzzer" -timeout=10 "$small" 2>&1) || true)
  if "$fuzzer" -timeout=10 "$small" >/dev/null 2>&1; then
    cp "$small" "$corpus/$name"
    echo "fuzz: FINDING $name no longer fails on its own: kept in $corpus/$name"
  else
    mkdir -p "$findings"
    cp "$small" "$findings/$name"
    echo "fuzz: FINDING $name: ${report:-see the output above} -> $findings/$name"
  fi
done
if [ "$found" -gt 0 ]; then
  echo "fuzz: $found distinct finding(s) for $target; the fuzzer's output:" >&2
  grep -E -A 12 '==tlmd-fuzz==|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' \
    "$log" | head -n 120 >&2 || true
  exit 1
fi
echo "fuzz: no finding for $target"
