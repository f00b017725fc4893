#!/usr/bin/env bash
# Counts the instructions the server spends on one request, under callgrind:
# repeatable for the same binary whatever else the machine is doing, so two
# builds can be told apart by a few instructions a request.
#
#   bench/instructions.sh [BINARY...]     (default build/tlmd)
#
# For each binary it runs the server twice under valgrind --tool=callgrind,
# with N and with 2N rounds of each workload from one client (GETLICENSE +
# RETURN of a token; ALIVE), and prints (Ir(2N) - Ir(N)) / N: the
# instructions of one round, without start-up and shut-down. Only what the
# request path does with a datagram is counted, from the screening to the
# reply handed to the send queue (callgrind's --toggle-collect of
# process_packet): the receive loop's system calls vary with the timing of
# the client's datagrams, and would hide a difference of a few instructions.
# The server's log is at level 3, as in bench/run.sh.
set -euo pipefail

ROUNDS=${TLMD_ROUNDS:-2000}
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "instructions.sh: python3 is needed" >&2; exit 1; }
[ $# -gt 0 ] || set -- build/tlmd
for b in "$@"; do
  [ -x "$b" ] || { echo "instructions.sh: $b not found; build first" >&2; exit 1; }
done

WORK=$(mktemp -d -t tlmd-bench-ir.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

exec python3 - "$WORK" "$ROUNDS" "$@" <<'EOF'
import os, re, signal, socket, struct, subprocess, sys, time

work, rounds, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def field(value, width, hexa=False):
    raw = (format(value, "x") if hexa else value).encode()[:width]
    return raw + b"\0" * (width - len(raw))

class Client:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.connect(("127.0.0.1", port))
        self.cid, self.seq = 0, 0

    def ask(self, code, feature="", timeout=5.0):
        self.seq = self.seq % 255 + 1
        p = bytearray(512)
        p[0], p[1], p[4] = ord("G"), self.seq, ord(code)
        p[6:8] = struct.pack("<H", 1)
        p[38:70] = field(feature, 32)
        p[90:100] = field("bench", 10)
        p[100:164] = field("benchhost", 64)
        if code != "I":
            p[164:168] = field(self.cid, 4, True)
        p[168:174] = field(4242, 6, True)
        self.sock.settimeout(timeout)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            self.sock.send(bytes(p))
            try:
                while True:
                    r = self.sock.recv(512)
                    if r[1] == p[1]:
                        return r
            except (socket.timeout, ConnectionRefusedError):
                continue
        raise RuntimeError("no reply to " + code)

def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def instructions(index, binary, workload, n):
    d = os.path.join(work, "%d-%s-%d" % (index, workload, n))
    os.makedirs(os.path.join(d, "config"))
    with open(os.path.join(d, "packs.txt"), "w") as f:
        f.write("PACK bench 1 1 U\n")
    port = free_port()
    with open(os.path.join(d, "config", "Orva LM.ini"), "w") as f:
        f.write("[Orva LM]\nPort=%d\nPackFile=%s\nLogFile=%s\nVerbosity=3\nStartTime=0\n"
                "Zombie=3600\n" % (port, os.path.join(d, "packs.txt"), os.path.join(d, "tlmd.log")))
    log = os.path.join(d, "callgrind.txt")
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--log-file=" + log,
         "--toggle-collect=tlmd::dispatch::process_packet*", binary], env=dict(os.environ, TLMD_CONFIG_DIR=os.path.join(d, "config")),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = Client(port)
        r = c.ask("I", timeout=0.5)
        c.cid = int(r[164:168].split(b"\0")[0], 16)
        for _ in range(n):
            if workload == "cycle":
                if chr(c.ask("G", "bench")[4]) != "K":
                    raise RuntimeError("GETLICENSE refused")
                c.ask("R", "bench")
            else:
                c.ask("V")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    m = re.search(r"Collected : (\d+)", open(log).read())
    if not m:
        raise RuntimeError("no instruction count in " + log)
    return int(m.group(1))

print("instructions per round, from %d and %d rounds under callgrind" % (rounds, 2 * rounds))
print("%-40s %14s %14s" % ("server", "GET+RETURN", "ALIVE"))
for i, b in enumerate(binaries):
    row = []
    for workload in ("cycle", "alive"):
        one = instructions(i, b, workload, rounds)
        two = instructions(i, b, workload, 2 * rounds)
        row.append((two - one) / rounds)
    print("%-40s %14.0f %14.0f" % (b, row[0], row[1]))
EOF
