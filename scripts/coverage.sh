#!/usr/bin/env bash
# Measures the line and branch coverage of src/ by the test suite: builds the
# server and its tests with gcov counters in build-cov (TLMD_COVERAGE, a
# debug build), runs every test but the network-namespace ones
# (ctest -LE netbed), and prints a table per file with a subtotal per
# subsystem and the totals.
#
#   scripts/coverage.sh [--html] [--missing] [--report-only] [-j N]
#
#   --html         also write an HTML report with every source line marked,
#                  build-cov/coverage/index.html
#   --missing      also print gcovr's table of the lines left unvisited
#   --report-only  build and test nothing: report the counters of the last run
#   -j N           parallel jobs for the build, ctest and gcov (default 4)
#
# Branches are counted with gcovr's --exclude-throw-branches (the exception
# edges the compiler adds to every call that may throw) and
# --exclude-unreachable-branches (branches on lines that hold no code of
# their own, such as a closing brace), so that the branch figure counts the
# decisions written in the source.
#
# The end-to-end tests start the real build-cov/tlmd, which ends by _exit
# (writing no counters) or is killed with SIGKILL when a test is done with
# it. A small helper library, built here and linked into every program of
# the build (the tests give the server an environment of their own, so it
# cannot be preloaded), makes both write the counters: in the server, _exit
# calls __gcov_dump first; in a test, a SIGKILL aimed at a server is preceded
# by a signal on which the server writes its counters and then kills itself
# with SIGKILL, so that its exit status is what the test expects.
set -euo pipefail
cd "$(dirname "$0")/.."

html=0
missing=0
report_only=0
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --html) html=1 ;;
    --missing) missing=1 ;;
    --report-only) report_only=1 ;;
    -j)
      shift
      jobs="${1:?-j needs a number}"
      ;;
    -h | --help)
      sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
      exit 0
      ;;
    *)
      echo "coverage.sh: unknown argument $1 (try --help)" >&2
      exit 2
      ;;
  esac
  shift
done

build=build-cov
command -v gcovr >/dev/null || scripts/deps.sh

write_flush_helper() {
  local src
  src="$(mktemp --suffix=.c)"
  cat >"$src" <<'EOF'
/* Linked into every program of the coverage build. In the server (a
   program named tlmd that exports __gcov_dump) it makes _exit write the
   counters, and starts a thread that writes them on DUMP_SIGNAL and then
   ends the process with SIGKILL. In any program, kill(pid, SIGKILL) aimed
   at such a server first sends DUMP_SIGNAL and waits up to 3 s for the
   server to end. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define DUMP_SIGNAL (SIGRTMAX - 3)

static void (*gcov_dump)(void);

static void* dump_on_signal(void* unused) {
  (void)unused;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, DUMP_SIGNAL);
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  gcov_dump();
  raise(SIGKILL);
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  if (strcmp(program_invocation_short_name, "tlmd") != 0) return;
  gcov_dump = (void (*)(void))dlsym(RTLD_DEFAULT, "__gcov_dump");
  if (gcov_dump == NULL) return;
  /* Blocked here, so in every thread the server starts too. */
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, DUMP_SIGNAL);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, dump_on_signal, NULL) == 0) pthread_detach(thread);
}

__attribute__((noreturn)) void _exit(int status) {
  if (gcov_dump != NULL) gcov_dump();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

/* The state letter of /proc/pid/stat when the process is a tlmd that blocks
   DUMP_SIGNAL (so this helper runs in it), else 0. */
static char server_state(pid_t pid) {
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  char* got = fgets(line, sizeof line, f);
  fclose(f);
  if (got == NULL || strstr(line, " (tlmd) ") == NULL) return 0;
  char state = strrchr(line, ')')[2];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  f = fopen(path, "r");
  if (f == NULL) return 0;
  unsigned long long blocked = 0;
  while (fgets(line, sizeof line, f) != NULL)
    if (sscanf(line, "SigBlk: %llx", &blocked) == 1) break;
  fclose(f);
  return (blocked >> (DUMP_SIGNAL - 1) & 1) ? state : 0;
}

int kill(pid_t pid, int sig) {
  static int (*real_kill)(pid_t, int);
  if (real_kill == NULL) real_kill = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
  char state = sig == SIGKILL && pid > 0 ? server_state(pid) : 0;
  if (state != 0 && strchr("RSD", state) != NULL && real_kill(pid, DUMP_SIGNAL) == 0) {
    int saved = errno;
    struct timespec tick = {0, 1000000};
    for (int i = 0; i < 3000; i++) {
      char now = server_state(pid);
      if (now == 0 || now == 'Z' || now == 'X') break;
      nanosleep(&tick, NULL);
    }
    errno = saved;
  }
  return real_kill(pid, sig);
}
EOF
  cc -O1 -Wall -Wextra -Werror -fPIC -shared -pthread -o "$build/gcov-flush.so" "$src" -ldl
  rm -f "$src"
}

if [ "$report_only" -eq 0 ]; then
  scripts/deps.sh
  mkdir -p "$build"
  write_flush_helper
  # Every program needs the helper; the server also keeps and exports
  # __gcov_dump, which the helper looks up.
  link_flags="-Wl,--no-as-needed $PWD/$build/gcov-flush.so"
  link_flags+=" -Wl,--undefined=__gcov_dump,--export-dynamic-symbol=__gcov_dump"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTLMD_COVERAGE=ON -DTLMD_WERROR=ON \
    "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" >/dev/null
  cmake --build "$build" -j"$jobs"
  # Counters of an earlier run would add to this one.
  find "$build" -name '*.gcda' -delete
  (cd "$build" && ctest -j"$jobs" -LE netbed --output-on-failure) ||
    echo "coverage.sh: some tests failed; the figures below count what ran" >&2
fi

if ! find "$build" -name '*.gcda' -print -quit | grep -q .; then
  echo "coverage.sh: no counters in $build: run it without --report-only first" >&2
  exit 1
fi

gcovr_common=(--root . --filter 'src/' --object-directory "$build"
  --exclude-throw-branches --exclude-unreachable-branches -j "$jobs")
gcovr "${gcovr_common[@]}" --json "$build/coverage.json"

# The table. The layers' include folders (build-cov/layers/NAME/NAME) are
# links to src/NAME, so a header reached through one is counted as the file
# in src/, its counts added line by line to those reached directly.
python3 - "$build/coverage.json" <<'EOF'
import json, re, sys

layer_link = re.compile(r"^[^/]+/layers/([^/]+)/\1/(.*)$")
files = {}  # name -> {line number: [count, [count of each branch]]}
for f in json.load(open(sys.argv[1]))["files"]:
    m = layer_link.match(f["file"])
    name = f"src/{m.group(1)}/{m.group(2)}" if m else f["file"]
    lines = files.setdefault(name, {})
    for line in f["lines"]:
        if line["gcovr/noncode"] or line["gcovr/excluded"]:
            continue
        have = lines.setdefault(line["line_number"], [0, []])
        have[0] += line["count"]
        for i, branch in enumerate(line["branches"]):
            if i == len(have[1]):
                have[1].append(0)
            have[1][i] += branch["count"]

def figures(lines):
    return [sum(1 for c, _ in lines.values() if c > 0), len(lines),
            sum(1 for _, bs in lines.values() for b in bs if b > 0),
            sum(len(bs) for _, bs in lines.values())]

def pct(hit, total):
    return f"{100.0 * hit / total:5.1f}%" if total else "    - "

def row(name, lc, lt, bc, bt):
    print(f"{name:<36} {lc:>5}/{lt:<5} {pct(lc, lt)}   {bc:>5}/{bt:<5} {pct(bc, bt)}")

print(f"{'file':<36} {'lines':^18}   {'branches':^18}")
groups = {}
for name in sorted(files):
    groups.setdefault("/".join(name.split("/")[:2]), []).append(name)
total = [0, 0, 0, 0]
for group, names in groups.items():
    sub = [0, 0, 0, 0]
    for name in names:
        n = figures(files[name])
        row("  " + name, *n)
        sub = [a + b for a, b in zip(sub, n)]
    row(group + "/", *sub)
    total = [a + b for a, b in zip(total, sub)]
print("-" * 78)
row("total src/", *total)
EOF

if [ "$missing" -eq 1 ]; then
  gcovr --add-tracefile "$build/coverage.json" --root . --txt
fi
if [ "$html" -eq 1 ]; then
  mkdir -p "$build/coverage"
  gcovr --add-tracefile "$build/coverage.json" --root . --html-details "$build/coverage/index.html"
  echo "HTML report: $build/coverage/index.html"
fi
