#!/usr/bin/env python3
"""What one abusive host can make tlmd do, for one or more server binaries.

  bench/abuse.py [--burial] BINARY...

For each binary a server is started on a temporary configuration (default
limits) and, from loopback addresses other than 127.0.0.1 (which the server
counts as other hosts):

  reflection  1,000 one-byte and 1,000 five-byte datagrams from one address
              (as a forged victim's would be): the bytes the server sends
              back to that address, against the bytes sent, at the UDP
              payload and at the IP level (28 bytes of headers a datagram).
  init flood  65,535 INITs from one address as fast as it answers: how many
              sessions it got, whether another host still registers, and
              the log's growth.
  burial      (--burial, about 70 s) 60,000 sessions of the server's own
              host made silent with SETZOMBIE 1; the clean-up pass a minute
              after start-up buries them while a holder sends ALIVE every
              millisecond: the longest ALIVE round trip.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

IP_HEADERS = 28


def packet(code, seq, pid, cid=0, handle=1, arg=None, user="bench", host="benchhost"):
    b = bytearray(512)
    b[0] = ord("G")
    b[1] = seq
    b[4] = ord(code)
    b[6:8] = struct.pack("<H", handle)
    b[90:90 + len(user)] = user.encode()
    b[100:100 + len(host)] = host.encode()
    b[164:168] = ("%04x" % cid).encode()
    b[168:174] = ("%06x" % pid).encode()
    if arg is not None:
        h = "%x" % arg
        b[190:190 + len(h)] = h.encode()
    return bytes(b)


class Client:
    def __init__(self, port, ip="127.0.0.1", pid=4242):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.sock.settimeout(0.5)
        self.dest = ("127.0.0.1", port)
        self.pid, self.cid, self.seq = pid, 0, 0

    def ask(self, code, arg=None, tries=3):
        self.seq = self.seq % 255 + 1
        p = packet(code, self.seq, self.pid, self.cid, arg=arg)
        for _ in range(tries):
            self.sock.sendto(p, self.dest)
            try:
                while True:
                    r = self.sock.recv(600)
                    if r[1] == self.seq:
                        return r
            except socket.timeout:
                continue
        return None

    def init(self):
        self.cid = 0
        r = self.ask("I")
        if r is not None and r[4:5] == b"K":
            self.cid = int(r[164:168].split(b"\0")[0] or b"0", 16)
        return r

    def stats(self):
        r = self.ask("c", 0)
        out = {}
        for i in range(r[191]):
            e = r[192 + 9 * i:201 + 9 * i]
            out[chr(e[0])] = struct.unpack("<Q", e[1:9])[0]
        return out


def start(binary, work):
    port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port.bind(("127.0.0.1", 0))
    n = port.getsockname()[1]
    port.close()
    os.makedirs(work + "/config", exist_ok=True)
    with open(work + "/packs.txt", "w") as f:
        f.write("PACK f 1 1 10\n")
    with open(work + "/config/Orva LM.ini", "w") as f:
        f.write("[Orva LM]\nPort=%d\nPackFile=%s/packs.txt\nLogFile=%s/tlmd.log\n"
                "StartTime=0\nUsageDB=\n" % (n, work, work))
    env = dict(os.environ, TLMD_CONFIG_DIR=work + "/config")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    c = Client(n)
    for _ in range(50):
        if c.init() is not None:
            return proc, n, time.monotonic()
        time.sleep(0.1)
    raise SystemExit("the server on port %d did not answer" % n)


def reflection(port, ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    rows = []
    for size in (1, 5):
        sent = 0
        for _ in range(1000):
            s.sendto(b"GABCD"[:size], ("127.0.0.1", port))
            sent += size
        got = count = 0
        s.settimeout(0.5)
        try:
            while True:
                got += len(s.recv(600))
                count += 1
        except socket.timeout:
            pass
        rows.append((size, sent, count, got))
        time.sleep(6)  # the bucket fills again
    return rows


def init_flood(port, ip, work):
    log_before = os.path.getsize(work + "/tlmd.log")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.settimeout(0.01)
    ok = refused = 0
    t0 = time.monotonic()
    window = 64
    for base in range(0, 65535, window):
        for i in range(base, min(base + window, 65535)):
            s.sendto(packet("I", 1, 100000 + i), ("127.0.0.1", port))
        try:
            for _ in range(window):
                r = s.recv(600)
                ok += r[4:5] == b"K"
                refused += r[4:5] != b"K"
        except socket.timeout:
            pass
    secs = time.monotonic() - t0
    other = Client(port, ip="127.0.0.%d" % (int(ip.split(".")[-1]) + 1), pid=777)
    r = other.init()
    other_ok = r is not None and r[4:5] == b"K"
    time.sleep(0.5)
    grown = os.path.getsize(work + "/tlmd.log") - log_before
    return ok, refused, secs, other_ok, grown


def burial(port, started):
    holder = Client(port, pid=99)
    holder.init()
    flood = Client(port)
    for i in range(60000):
        flood.pid = 200000 + i
        flood.init()
        flood.ask("z", 1)
    while time.monotonic() < started + 55:
        time.sleep(0.5)
    longest = 0.0
    buried = 0
    deadline = started + 120
    next_count = 0
    while buried < 60000 and time.monotonic() < deadline:
        t = time.monotonic()
        holder.ask("V")
        longest = max(longest, time.monotonic() - t)
        if time.monotonic() >= next_count:
            buried = holder.stats().get("z", 0)
            next_count = time.monotonic() + 0.2
        time.sleep(0.001)
    return longest * 1000, buried


def main(argv):
    do_burial = "--burial" in argv
    binaries = [a for a in argv if not a.startswith("--")]
    if not binaries:
        print(__doc__)
        return 2
    for binary in binaries:
        print("== %s" % binary)
        if do_burial:
            with tempfile.TemporaryDirectory() as work:
                proc, port, started = start(binary, work)
                try:
                    longest, buried = burial(port, started)
                    print("burial: %d sessions buried, longest ALIVE meanwhile %.2f ms" %
                          (buried, longest))
                finally:
                    proc.terminate()
                    proc.wait()
        with tempfile.TemporaryDirectory() as work:
            proc, port, started = start(binary, work)
            try:
                for size, sent, count, got in reflection(port, "127.0.0.9"):
                    print("reflection: 1000 datagrams of %d bytes (%d in, %d at IP) drew %d replies, "
                          "%d bytes (%d at IP): %.1fx payload, %.1fx IP" %
                          (size, sent, sent + 1000 * IP_HEADERS, count, got,
                           got + count * IP_HEADERS, got / sent,
                           (got + count * IP_HEADERS) / (sent + 1000 * IP_HEADERS)))
                ok, refused, secs, other_ok, grown = init_flood(port, "127.0.0.20", work)
                print("init flood: 65535 INITs in %.1f s: %d sessions, %d refused, other host "
                      "registers: %s, log grew %d bytes" % (secs, ok, refused, other_ok, grown))
            finally:
                proc.terminate()
                proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
