"""What the end-to-end tests of `tlm serve` share.

A licence server of their own (build/tlmd on a temporary directory), tool
processes that hold tokens until they are stopped, `tlm serve` itself, and
small HTTP helpers. Every process started here is killed when the test
process ends, whatever happened: the helpers stop their own processes in
their close(), an atexit hook kills any left, and each child gets SIGKILL
from the kernel when the test process dies first (PR_SET_PDEATHSIG).

The binaries are named by the environment (TLMD_BINARY, TLM_TOOL), as ctest
passes them; without it, build/tlmd and build/tlm of this source tree.
"""

import atexit
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TLMD = os.path.abspath(os.environ.get("TLMD_BINARY") or os.path.join(SOURCE_DIR, "build", "tlmd"))
TLM = os.path.abspath(os.environ.get("TLM_TOOL") or os.path.join(SOURCE_DIR, "build", "tlm"))

# The catalogue of every test: solver has 3 tokens of which one is reserved
# for a user the tests never are, viewer 2 in a pack with a subnumber, and
# mesher is unlimited.
PACKS = (
    "PACK solver 1 0x10 3\n"
    "PACK viewer 2.1 0x20 2\n"
    "PACK mesher 3 0x30 U\n"
)
RESERVATIONS = "solver:team:nobody:1\n"
FEATURES = ("solver", "viewer", "mesher")

# The tool's exit statuses.
EXIT_OK, EXIT_REFUSED, EXIT_USAGE, EXIT_NO_SERVER = 0, 1, 2, 3

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """For preexec_fn: the child gets SIGKILL when the test process dies."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


_live = []  # every Popen started here and not yet reaped


def _kill_left():
    for proc in list(_live):
        kill(proc)


atexit.register(_kill_left)


def start(argv, stdout, stderr, env=None, cwd=None):
    """Starts argv with its output going to the two files (paths), stdin
    from /dev/null; the process is killed at exit at the latest."""
    with open(stdout, "wb") as out, open(stderr, "wb") as err:
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=err,
            env=env,
            cwd=cwd,
            preexec_fn=die_with_parent,
        )
    _live.append(proc)
    return proc


def kill(proc):
    """SIGKILL for a process still running, and reaps it."""
    if proc.poll() is None:
        try:
            proc.kill()
        except ProcessLookupError:
            pass
    proc.wait()
    if proc in _live:
        _live.remove(proc)


def terminate(proc, timeout=10):
    """SIGTERM, then the exit status (128 + signal for a death by signal);
    a process that is still running after timeout is killed and None is
    returned."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        kill(proc)
        return None
    if proc in _live:
        _live.remove(proc)
    return proc.returncode if proc.returncode >= 0 else 128 - proc.returncode


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def wait_for(check, timeout, step=0.05):
    """Calls check until it returns something true, for at most timeout
    seconds; its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(step)


def free_port(kind=socket.SOCK_STREAM):
    """A port of 127.0.0.1 that the kernel found free a moment ago."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TempDir:
    def __init__(self, tag):
        self.path = tempfile.mkdtemp(prefix=f"tlm-{tag}-")

    def file(self, name):
        return os.path.join(self.path, name)

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def tool(servers, *args, timeout=20, timeout_ms=None):
    """Runs `tlm --server S... ARGS` to its end: (exit status, stdout, stderr)."""
    argv = [TLM]
    for s in servers:
        argv += ["--server", s]
    if timeout_ms is not None:
        argv += ["--timeout", str(timeout_ms)]
    r = subprocess.run(
        argv + list(args),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=die_with_parent,
    )
    return r.returncode, r.stdout, r.stderr


def tool_json(servers, *args, **kw):
    """`tlm ... ARGS --json`, parsed; fails unless it exits 0."""
    status, out, err = tool(servers, *args, "--json", **kw)
    if status != 0:
        raise AssertionError(f"tlm {' '.join(args)} --json: exit {status}: {out}{err}")
    return json.loads(out)


class LicenceServer:
    """build/tlmd on a directory of its own, with the INI file, the pack
    file and the reservation file, no initialization period, its log in
    tlmd.log. prefix goes before the binary (to start it in another
    namespace); port 0 picks a free one (and another when the server could
    not bind it)."""

    def __init__(self, packs=PACKS, reservations=RESERVATIONS, port=0, prefix=(), address=None,
                 ini=()):
        self.dir = TempDir("tlmd")
        self.packs, self.reservations = packs, reservations
        self.fixed_port, self.prefix, self.ini = port, list(prefix), list(ini)
        self.address = address  # what clients name it by; 127.0.0.1:PORT by default
        self.proc = None
        self.port = 0
        self.log = self.dir.file("tlmd.log")

    def start(self):
        write(self.dir.file("packs.txt"), self.packs)
        write(self.dir.file("resv.txt"), self.reservations)
        for _ in range(5):
            self.port = self.fixed_port or free_port(socket.SOCK_DGRAM)
            lines = [f"Port={self.port}", f"LogFile={self.log}", "StartTime=0", "Verbosity=4",
                     f"PackFile={self.dir.file('packs.txt')}",
                     f"ResourceFile={self.dir.file('resv.txt')}"] + self.ini
            write(self.dir.file("Orva LM.ini"), "[Orva LM]\n" + "".join(l + "\n" for l in lines))
            env = dict(os.environ, TLMD_CONFIG_DIR=self.dir.path,
                       TLMD_EVENT_LOG=self.dir.file("events"), TZ="UTC")
            write(self.log, "")
            self.proc = start(self.prefix + [TLMD], self.dir.file("stdout"),
                              self.dir.file("stderr"), env=env, cwd=self.dir.path)
            # The socket is open before the banner's last line is written.
            up = wait_for(lambda: "Initialization period" in read(self.log)
                          or self.proc.poll() is not None, 10)
            if up and self.proc.poll() is None:
                break
            kill(self.proc)
            if self.fixed_port or "Address already in use" not in read(self.dir.file("stderr")):
                raise AssertionError("tlmd did not start: " + read(self.dir.file("stderr")))
        else:
            raise AssertionError("tlmd found no free port")
        if self.address is None:
            self.address = f"127.0.0.1:{self.port}"
        return self

    def wait_answers(self, timeout=10):
        """Waits until `tlm where` gets an answer from the server."""
        ok = wait_for(lambda: tool([self.address], "where", timeout_ms=300)[0] == EXIT_OK,
                      timeout, step=0.2)
        if not ok:
            raise AssertionError(f"{self.address} does not answer; log:\n{read(self.log)}")

    def stop(self):
        """SIGTERM; the exit status."""
        return terminate(self.proc) if self.proc else None

    def close(self):
        if self.proc:
            kill(self.proc)
        self.dir.close()


class Checkout:
    """`tlm checkout FEATURE [--queue] [--tokens N]` in the background: it
    holds its tokens (or waits in the queue) until terminated."""

    def __init__(self, servers, feature, tokens=1, queue=False, host=None):
        """host: the tool runs in a UTS namespace of its own with that host
        name (which needs root), set directly so that any bytes go."""
        self.dir = TempDir("checkout")
        self.out, self.err = self.dir.file("out"), self.dir.file("err")
        argv = []
        if host is not None:
            argv = ["unshare", "--uts", sys.executable, "-c",
                    "import os, socket, sys; socket.sethostname(sys.argv[1]); "
                    "os.execv(sys.argv[2], sys.argv[2:])", host]
        argv += [TLM] + sum((["--server", s] for s in servers), [])
        argv += ["checkout", feature, "--tokens", str(tokens)] + (["--queue"] if queue else [])
        self.argv = argv
        self.proc = start(argv, self.out, self.err)

    def wait_holding(self, timeout=10):
        if not wait_for(lambda: "Holding" in read(self.out) or self.proc.poll() is not None,
                        timeout) or self.proc.poll() is not None:
            raise AssertionError(f"{self.argv}: holds nothing: {read(self.out)}{read(self.err)}")
        return self

    def wait_queued(self, timeout=10):
        if not wait_for(lambda: "in the queue" in read(self.err) or self.proc.poll() is not None,
                        timeout) or self.proc.poll() is not None:
            raise AssertionError(f"{self.argv}: not queued: {read(self.out)}{read(self.err)}")
        return self

    def stop(self):
        return terminate(self.proc)

    def close(self):
        kill(self.proc)
        self.dir.close()


def http_fetch(url, timeout=5, headers=None, context=None, method="GET"):
    """(status, headers, body text) of a request for url; an HTTP error
    status is a result too. context: the TLS context of an https url."""
    request = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout, context=context) as r:
            return r.status, r.headers, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.headers, e.read().decode("utf-8")


def http_get(url, timeout=5, context=None):
    """(status, content type, body text) of GET url; an HTTP error status
    is a result too."""
    status, headers, body = http_fetch(url, timeout, context=context)
    return status, headers.get("Content-Type", ""), body


HOUR_MS = 3600 * 1000
SCHEMA_H = os.path.join(SOURCE_DIR, "src", "usage", "schema.h")


def usage_schema():
    """The layout's version, its statements and its event kinds {name:
    code}, read out of the header the server and the tool are built with."""
    text = read(SCHEMA_H)
    version = int(re.search(r"kSchemaVersion = (\d+);", text).group(1))
    sql = re.search(r'kSchemaSql = R"sql\((.*?)\)sql"', text, re.S).group(1)
    enum = re.search(r"enum class EventKind[^{]*\{(.*?)\};", text, re.S).group(1)
    # kSetAsideEnd = 9 is "set-aside-end".
    kinds = {re.sub(r"(?<!^)([A-Z])", r"-\1", name).lower(): int(code)
             for name, code in re.findall(r"\bk([A-Za-z]+) = (\d+)", enum)}
    return version, sql, kinds


class UsageDb:
    """A usage database as a server writes one, made here: hourly rows of
    solver (3 tokens owned) and mesher (unlimited) for every hour of the
    last `days` days up to the current one (as much of it as has passed),
    the users of solver, and WAITS, solver's waits in its queue. Hour h is
    h hours before the current one; what each holds is the class's
    functions of h."""

    SERVER = "lm1"

    @staticmethod
    def solver_peak(h):
        return 1 + h % 3

    @staticmethod
    def solver_denials(h):
        return 1 if h % 3 == 2 else 0

    # ann holds a token half of every hour; bob a whole token every hour of
    # the last day only, so that he leads that day and she any longer range.
    USERS = (("ann", "h1", lambda h: HOUR_MS // 2), ("bob", "h2", lambda h: HOUR_MS if h < 24 else 0))
    # (hour, ms waited): queue ends with reason "granted", 10 minutes into
    # the hour.
    WAITS = ((1, 2000), (2, 5000), (30, 9000))

    def __init__(self, path, days=400, now_ms=None):
        self.path = path
        now_ms = int(time.time() * 1000) if now_ms is None else now_ms
        self.current_hour = now_ms - now_ms % HOUR_MS
        self.hours = days * 24
        version, sql, kinds = usage_schema()
        db = sqlite3.connect(path)
        db.executescript(sql)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("INSERT INTO schema VALUES (?)", (version,))
        db.executemany("INSERT INTO kinds VALUES (?, ?)", [(c, n) for n, c in kinds.items()])
        names = {}

        def name(text):
            if text not in names:
                names[text] = db.execute("INSERT INTO names (text) VALUES (?)", (text,)).lastrowid
            return names[text]

        server, solver, mesher = name(self.SERVER), name("solver"), name("mesher")
        first = self.hour_ms(self.hours - 1)
        db.execute("INSERT INTO events (time_ms, kind, server, detail) VALUES (?, ?, ?, ?)",
                   (first, kinds["server-start"], server, "test"))
        for feature, number, tokens in ((solver, 1, 3), (mesher, 3, None)):
            db.execute("INSERT INTO events (time_ms, kind, server, feature, pack_number, pack_id, "
                       "tokens) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (first, kinds["pack"], server, feature, number, 16 * number, tokens))
        granted = name("granted")
        for h, wait_ms in self.WAITS:
            end = self.hour_ms(h) + HOUR_MS // 6
            for at, kind, reason, waited in ((end - wait_ms, "queue-enter", None, None),
                                             (end, "queue-end", granted, wait_ms)):
                db.execute("INSERT INTO events (time_ms, kind, server, feature, tokens, user, "
                           "host, reason, wait_ms) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?)",
                           (at, kinds[kind], server, solver, name("ann"), name("h1"), reason,
                            waited))
        hourly, denials, users = [], [], []
        none_free = name("none-free")
        for h in range(self.hours):
            at = self.hour_ms(h)
            # The current hour so far; the others whole.
            part = (now_ms - at) / HOUR_MS if h == 0 else 1

            def ms(full):
                return int(full * part)

            held = [(u, host, ms(f(h))) for u, host, f in self.USERS if f(h) > 0]
            peak = self.solver_peak(h)
            waits = [w for wh, w in self.WAITS if wh == h]
            hourly.append((at, server, solver, 3, ms(3 * HOUR_MS), peak, sum(t for _, _, t in held),
                           ms(HOUR_MS // 6) if peak == 3 else 0, peak, len(held),
                           self.solver_denials(h), len(waits), len(waits), sum(waits),
                           max(waits, default=0), len(held)))
            hourly.append((at, server, mesher, None, None, 2, ms(2 * HOUR_MS), 0, 2, 1, 0, 0, 0, 0,
                           0, 1))
            if self.solver_denials(h):
                denials.append((at, server, solver, none_free, self.solver_denials(h)))
            for user, host, token_ms in held:
                users.append((at, server, solver, name(user), name(host), token_ms, 1,
                              0, 1))
        db.executemany("INSERT INTO hourly VALUES (" + ", ".join("?" * 16) + ")", hourly)
        db.executemany("INSERT INTO hourly_denials VALUES (?, ?, ?, ?, ?)", denials)
        db.executemany("INSERT INTO user_hourly VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", users)
        db.commit()
        db.close()

    def hour_ms(self, h):
        return self.current_hour - h * HOUR_MS

    def add_solver_tokens(self, h, token_ms):
        """Adds token_ms to solver's hour h, as the recorder's next commit would."""
        db = sqlite3.connect(self.path)
        db.execute("UPDATE hourly SET token_ms = token_ms + ? WHERE hour_ms = ? AND feature = "
                   "(SELECT id FROM names WHERE text = 'solver')", (token_ms, self.hour_ms(h)))
        db.commit()
        db.close()


class Serve:
    """`tlm serve --listen 127.0.0.1:PORT --server S... --interval N [--db
    PATH...] [ARGS...]` on a free port, started and waited for until it says
    it is listening; stop() sends SIGTERM and fails unless it exits 0. With
    tls (the ssl context that trusts its certificate) it serves HTTPS, given
    --tls-cert and --tls-key in args."""

    def __init__(self, servers, interval=1, dbs=(), args=(), tls=None):
        self.servers, self.interval, self.dbs = list(servers), interval, list(dbs)
        self.args, self.tls = list(args), tls
        self.dir = TempDir("serve")
        self.proc = None
        self.url = None
        self.port = None

    def start(self):
        for _ in range(5):
            port = free_port()
            argv = [TLM, "serve", "--listen", f"127.0.0.1:{port}", "--interval",
                    str(self.interval)]
            for s in self.servers:
                argv += ["--server", s]
            for db in self.dbs:
                argv += ["--db", db]
            self.proc = start(argv + self.args, self.dir.file("stdout"), self.dir.file("stderr"))
            scheme = "https" if self.tls else "http"
            line = f"tlm serve: listening on {scheme}://127.0.0.1:{port}/"
            wait_for(lambda: line in read(self.dir.file("stderr")) or self.proc.poll() is not None,
                     10)
            if self.proc.poll() is None and line in read(self.dir.file("stderr")):
                self.url = f"{scheme}://127.0.0.1:{port}"
                self.port = port
                return self
            # A port taken meanwhile by another test: exit 1, and another try.
            if terminate(self.proc) != EXIT_REFUSED:
                break
        raise AssertionError("tlm serve did not start listening: " + self.stderr())

    def stderr(self):
        return read(self.dir.file("stderr"))

    def get(self, path, timeout=5):
        return http_get(self.url + path, timeout, context=self.tls)

    def fetch(self, path, headers=None, timeout=5, method="GET"):
        """(status, headers, body text) of a request for path."""
        return http_fetch(self.url + path, timeout, headers, self.tls, method)

    def stop(self):
        """SIGTERM; fails unless it ends with exit status 0."""
        if self.proc is None:
            return
        status = terminate(self.proc)
        if status != 0:
            raise AssertionError(f"tlm serve ended with {status} on SIGTERM: {self.stderr()}")

    def close(self):
        if self.proc:
            kill(self.proc)
        self.dir.close()
