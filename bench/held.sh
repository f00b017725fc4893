#!/usr/bin/env bash
# Measures what many tokens held cost a GETLICENSE: a GETLICENSE+RETURN
# cycle with 10,000 tokens of the pack held by another client, against none.
# Each figure is the server's CPU time per cycle (from /proc) and the
# client's median round trip of the GETLICENSE. (The catalogue and
# reservation sizes are measured by run.sh.)
#
# Run it from the project checkout:   bench/held.sh [cycles]
# environment: TLMD_BIN (default build/tlmd)
set -euo pipefail

TLMD_BIN=${TLMD_BIN:-build/tlmd}
CYCLES=${1:-20000}
[ -x "$TLMD_BIN" ] || { echo "held.sh: $TLMD_BIN not found; build first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "held.sh: python3 is needed" >&2; exit 1; }

WORK=$(mktemp -d -t tlmd-bench-held.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

exec python3 - "$TLMD_BIN" "$WORK" "$CYCLES" <<'EOF'
import os, socket, statistics, struct, subprocess, sys, time

binary, work, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])
TICK = os.sysconf("SC_CLK_TCK")

def hex_field(value, width):
    text = format(value, "x").encode()[:width]
    return text + b"\0" * (width - len(text))

def text_field(text, width):
    raw = text.encode()[:width]
    return raw + b"\0" * (width - len(raw))

class Client:
    def __init__(self, port, pid):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(2.0)
        self.port, self.pid, self.cid, self.seq = port, pid, 0, 0

    def packet(self, code, feature=""):
        self.seq = self.seq % 255 + 1
        p = bytearray(512)
        p[0] = ord("G")
        p[1] = self.seq
        p[4] = ord(code)
        p[6:8] = struct.pack("<H", 1)
        p[38:70] = text_field(feature, 32)
        p[90:100] = text_field("bench", 10)
        p[100:164] = text_field("benchhost", 64)
        if code != "I":
            p[164:168] = hex_field(self.cid, 4)
        p[168:174] = hex_field(self.pid, 6)
        p[350:414] = text_field("bench", 64)
        p[506:510] = socket.inet_aton("127.0.0.1")
        return bytes(p)

    def ask(self, code, feature=""):
        p = self.packet(code, feature)
        for _ in range(5):
            self.sock.send(p)
            try:
                while True:
                    r = self.sock.recv(512)
                    if r[1] == p[1]:
                        return r
            except socket.timeout:
                continue
        raise RuntimeError("no reply to " + code)

    def init(self):
        r = self.ask("I")
        if chr(r[4]) != "K":
            raise RuntimeError("INIT refused: " + chr(r[4]))
        self.cid = int(r[164:168].split(b"\0")[0], 16)

def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK

class Server:
    def __init__(self, name, packs):
        self.dir = os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "packs.txt"), "w") as f:
            f.write(packs)
        self.port = free_port()
        ini = ["[Orva LM]", "Port=%d" % self.port,
               "PackFile=" + os.path.join(self.dir, "packs.txt"),
               "LogFile=" + os.path.join(self.dir, "tlmd.log"),
               "Verbosity=3", "StartTime=0", "Zombie=3600"]
        with open(os.path.join(self.dir, "config", "Orva LM.ini"), "w") as f:
            f.write("\n".join(ini) + "\n")
        env = dict(os.environ, TLMD_CONFIG_DIR=os.path.join(self.dir, "config"))
        started = time.monotonic()
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.client = Client(self.port, 1000)
        # The first answer comes once the pack file (and reservation file) are in.
        self.client.sock.settimeout(0.05)
        probe = self.client.packet("I")
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(name + ": tlmd exited")
            self.client.sock.send(probe)
            try:
                r = self.client.sock.recv(512)
                if r[1] == probe[1]:
                    break
            except (socket.timeout, ConnectionRefusedError):
                pass
            if time.monotonic() - started > 600:
                raise RuntimeError(name + ": no answer in 600 s")
        self.startup = time.monotonic() - started
        self.client.sock.settimeout(2.0)
        self.client.cid = int(r[164:168].split(b"\0")[0], 16)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def cycle(self, feature, n=cycles):
        c = self.client
        for _ in range(20):  # warm up
            c.ask("G", feature)
            c.ask("R", feature)
        rtt = []
        before = cpu_seconds(self.proc.pid)
        # A slow server gets a time limit instead of the full count.
        limit = time.monotonic() + 10
        done = 0
        while done < n and (done < 100 or time.monotonic() < limit):
            done += 1
            t = time.perf_counter()
            r = c.ask("G", feature)
            rtt.append(time.perf_counter() - t)
            if chr(r[4]) != "K":
                raise RuntimeError("GETLICENSE of %s answered %s" % (feature, chr(r[4])))
            c.ask("R", feature)
        cpu = cpu_seconds(self.proc.pid) - before
        return cpu / done * 1e6, statistics.median(rtt) * 1e6

def report(label, fig):
    print("%-44s server %7.1f us/cycle   GETLICENSE rtt median %7.1f us" % (label, fig[0], fig[1]))

# 10,000 tokens of the pack held by one client, against none.
s = Server("held", "PACK bench 1 1 20000\n")
report("no tokens held", s.cycle("bench"))
holder = Client(s.port, 2000)
holder.init()
for _ in range(10000):
    r = holder.ask("G", "bench")
    if chr(r[4]) != "K":
        raise RuntimeError("holder refused: " + chr(r[4]))
report("10,000 tokens held", s.cycle("bench"))
s.stop()
EOF
