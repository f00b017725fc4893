#!/usr/bin/env bash
# Measures a reread of the pack file (the REREAD request, as `tlm reread`
# sends it) while tokens are held: a file of N packs over 1,000 features,
# one token held on each feature, read again unchanged, with every count
# raised, and with half the packs gone (the held ones among them retired).
# Each figure is the round trip of the REREAD and the server's CPU time for
# it (from /proc), after the start-up load of the same file.
#
# Run it from the project checkout:   bench/reread.sh [packs]   (default 100000)
# environment: TLMD_BIN (default build/tlmd)
set -euo pipefail

TLMD_BIN=${TLMD_BIN:-build/tlmd}
PACKS=${1:-100000}
[ -x "$TLMD_BIN" ] || { echo "reread.sh: $TLMD_BIN not found; build first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "reread.sh: python3 is needed" >&2; exit 1; }

WORK=$(mktemp -d -t tlmd-bench-reread.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

python3 - "$TLMD_BIN" "$WORK" "$PACKS" <<'PY'
import os, socket, struct, subprocess, sys, time

binary, work, packs = sys.argv[1], sys.argv[2], int(sys.argv[3])
TICK = os.sysconf("SC_CLK_TCK")
FEATURES = 1000

def field(text, width):
    raw = text.encode()[:width]
    return raw + b"\0" * (width - len(raw))

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK

def pack_file(count, keep=lambda i: True):
    return "".join("PACK f%d 1 %d %d\n" % (i % FEATURES, i, count)
                   for i in range(packs) if keep(i))

path = os.path.join(work, "packs.txt")
with open(path, "w") as f:
    f.write(pack_file(10))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
with open(os.path.join(work, "Orva LM.ini"), "w") as f:
    f.write("[Orva LM]\nPort=%d\nPackFile=%s\nLogFile=%s\nVerbosity=1\nStartTime=0\n"
            "Zombie=3600\n" % (port, path, os.path.join(work, "tlmd.log")))
proc = subprocess.Popen([binary], env=dict(os.environ, TLMD_CONFIG_DIR=work),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
sock.connect(("127.0.0.1", port))
seq, cid = 0, 0

def ask(code, feature="", timeout=2.0, tries=300):
    global seq
    seq = seq % 255 + 1
    p = bytearray(512)
    p[0], p[1], p[4] = ord("G"), seq, ord(code)
    p[6:8] = struct.pack("<H", 1)
    p[38:70] = field(feature, 32)
    p[90:100] = field("bench", 10)
    p[100:164] = field("benchhost", 64)
    if code != "I":
        p[164:168] = field(format(cid, "x"), 4)
    p[168:174] = field(format(4242, "x"), 6)
    p[350:414] = field("bench", 64)
    p[506:510] = socket.inet_aton("127.0.0.1")
    sock.settimeout(timeout)
    for _ in range(tries):
        try:
            sock.send(bytes(p))
            while True:
                r = sock.recv(512)
                if r[1] == seq:
                    return r
        except (socket.timeout, ConnectionRefusedError):
            if proc.poll() is not None:
                sys.exit("reread.sh: tlmd exited")
            time.sleep(0.05)
    sys.exit("reread.sh: no reply to " + code)

started = time.monotonic()
r = ask("I", timeout=0.2)
load = time.monotonic() - started
cid = int(r[164:168].split(b"\0")[0], 16)
for i in range(FEATURES):
    if chr(ask("G", "f%d" % i)[4]) != "K":
        sys.exit("reread.sh: no token of f%d" % i)

print("pack file of %d packs over %d features, %d tokens held; start-up load %.2f s"
      % (packs, FEATURES, FEATURES, load))
print("%-34s %10s %10s  %s" % ("reread", "round trip", "server CPU", "reply"))
for name, text in (("unchanged", pack_file(10)),
                   ("every count raised", pack_file(11)),
                   ("half the packs gone", pack_file(11, lambda i: i % 2 == 1))):
    with open(path, "w") as f:
        f.write(text)
    before = cpu_seconds(proc.pid)
    t = time.monotonic()
    r = ask("X", timeout=120, tries=1)
    took = time.monotonic() - t
    cpu = cpu_seconds(proc.pid) - before
    reply = r[224:501].split(b"\0")[0].decode()
    print("%-34s %8.0f ms %8.0f ms  %s %s" % (name, took * 1000, cpu * 1000, chr(r[4]),
                                               reply.split(": ", 1)[-1]))
    if chr(r[4]) != "K":
        sys.exit(1)
proc.terminate()
proc.wait()
PY
