"""`tlm serve` where others can reach it, against a real server.

Slow clients cannot keep /metrics from answering, and each is cut at its
deadline; connections beyond the cap of one address are refused at once;
every answer carries the security headers, and the page's policy allows
its own inline script and style; with --auth-file only the file's
credentials are answered; with --tls-cert and --tls-key it serves HTTPS.
A bad TLS or auth file ends it at start.
"""

import base64
import hashlib
import os
import re
import selectors
import socket
import ssl
import subprocess
import sys
import time
import unittest

import serve_support as sup

HEADERS = {"X-Content-Type-Options": "nosniff", "X-Frame-Options": "DENY"}
DEADLINE = 5  # seconds a connection has for its whole request


def connect_from(address, port):
    """A connection to 127.0.0.1:port from another loopback address: one
    client per address."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(s, timeout):
    """What the peer sends until it closes, within timeout: (bytes, closed)."""
    s.settimeout(timeout)
    data = b""
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            chunk = s.recv(4096)
            if not chunk:
                return data, True
            data += chunk
    except ConnectionResetError:
        return data, True
    except socket.timeout:
        pass
    return data, False


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Exposed(unittest.TestCase):
    """One licence server and one exporter for the cases without options."""

    @classmethod
    def setUpClass(cls):
        cls.server = sup.LicenceServer().start()
        cls.server.wait_answers()
        cls.dir = sup.TempDir("hardening")
        cls.serve = sup.Serve([cls.server.address], dbs=[cls.dir.file("none.db")]).start()
        up = f'tlm_up{{server="{cls.server.address}"}} 1'
        if not sup.wait_for(lambda: up in cls.serve.get("/metrics")[2], 10, step=0.2):
            raise AssertionError("the exporter never saw the server up")

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()
        cls.serve.close()
        cls.server.close()
        cls.dir.close()

    def test_metrics_answer_within_a_second_among_64_slow_connections(self):
        # Four addresses of 16 connections each (the default cap, so none is
        # refused): half send a header line a second, half nothing at all.
        opened, slow = {}, []
        for i in range(64):
            s = connect_from(f"127.0.0.{2 + i // 16}", self.serve.port)
            s.setblocking(False)
            opened[s] = time.monotonic()
            slow.append(s)
        drip = slow[::2]
        for s in drip:
            s.send(b"GET /metrics HTTP/1.1\r\n")
        sel = selectors.DefaultSelector()
        for s in slow:
            sel.register(s, selectors.EVENT_READ)
        closed, answers, times = {}, {}, []
        began = time.monotonic()
        next_second = began
        while len(closed) < len(slow) and time.monotonic() - began < DEADLINE + 3:
            now = time.monotonic()
            if now >= next_second:
                next_second += 1
                for s in drip:
                    if s not in closed:
                        try:
                            s.send(b"X-Slow: 1\r\n")
                        except (BrokenPipeError, ConnectionResetError):
                            pass  # cut just now: the select below sees it
                asked = time.monotonic()
                status, _, body = self.serve.get("/metrics", timeout=2)
                times.append(time.monotonic() - asked)
                self.assertEqual(status, 200)
                self.assertIn(f'tlm_up{{server="{self.server.address}"}} 1', body)
            for key, _ in sel.select(max(0, next_second - time.monotonic())):
                s = key.fileobj
                try:
                    chunk = s.recv(4096)
                except ConnectionResetError:
                    chunk = b""
                answers[s] = answers.get(s, b"") + chunk
                if not chunk:
                    closed[s] = time.monotonic() - opened[s]
                    sel.unregister(s)
        for s in slow:
            s.close()
        print(f"/metrics among 64 slow connections: {len(times)} asked, slowest "
              f"{max(times) * 1000:.1f} ms, mean {sum(times) / len(times) * 1000:.1f} ms; "
              f"slow ones cut after {min(closed.values()):.2f} to {max(closed.values()):.2f} s",
              file=sys.stderr)
        self.assertGreaterEqual(len(times), DEADLINE)
        self.assertLess(max(times), 1)
        # Every slow one was cut at its deadline, sending or not, and told
        # why; none sooner.
        self.assertEqual(len(closed), 64, "slow connections still open")
        for s, after in closed.items():
            self.assertGreater(after, DEADLINE - 0.5)
            self.assertLess(after, DEADLINE + 1.5)
            self.assertTrue(answers[s].startswith(b"HTTP/1.1 408 "), answers[s][:60])

    def test_connections_above_the_cap_are_refused_at_once(self):
        held = [connect_from("127.0.0.9", self.serve.port) for _ in range(16)]
        try:
            extra = connect_from("127.0.0.9", self.serve.port)
            asked = time.monotonic()
            try:
                extra.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            data, closed = read_to_end(extra, 3)
            took = time.monotonic() - asked
            extra.close()
            self.assertTrue(closed)
            self.assertLess(took, 0.5)
            self.assertTrue(data == b"" or data.startswith(b"HTTP/1.1 503 "), data[:60])
            # The others are still open, and other addresses are served.
            for s in held:
                self.assertEqual(read_to_end(s, 0.01), (b"", False))
            self.assertEqual(self.serve.get("/metrics")[0], 200)
        finally:
            for s in held:
                s.close()

    def test_every_answer_carries_the_security_headers(self):
        cases = [("/", "GET", 200), ("/metrics", "GET", 200), ("/api/v1/status", "GET", 200),
                 ("/api/v1/page", "GET", 200), ("/api/v1/usage", "GET", 503),
                 ("/api/v1/usage/users?by=year", "GET", 400),
                 ("/api/v1/status?server=elsewhere:1", "GET", 404), ("/nowhere", "GET", 404),
                 ("/metrics", "POST", 404)]
        for path, method, want in cases:
            status, headers, _ = self.serve.fetch(path, method=method)
            self.assertEqual(status, want, path)
            for name, value in HEADERS.items():
                self.assertEqual(headers.get(name), value, f"{method} {path}: {name}")
            self.assertIn("default-src 'self'", headers.get("Content-Security-Policy", ""), path)
        # An answer of the front itself, to a request it will not pass on.
        s = connect_from("127.0.0.1", self.serve.port)
        s.sendall(b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        data, _ = read_to_end(s, 3)
        s.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 431 "), data[:60])
        for name, value in HEADERS.items():
            self.assertIn(f"\r\n{name}: {value}\r\n".encode(), data)

    def test_the_policy_allows_the_page_inline_script_and_style_only(self):
        status, headers, html = self.serve.fetch("/")
        self.assertEqual(status, 200)
        text = headers["Content-Security-Policy"]
        policy = dict(d.strip().split(" ", 1) for d in text.split(";"))
        self.assertNotIn("unsafe", text)
        self.assertEqual(policy["frame-ancestors"], "'none'")
        for tag, directive in (("script", "script-src"), ("style", "style-src")):
            bodies = re.findall(f"<{tag}>(.*?)</{tag}>", html, re.S)
            self.assertEqual(len(bodies), 1, tag)
            digest = base64.b64encode(hashlib.sha256(bodies[0].encode()).digest()).decode()
            self.assertEqual(policy[directive], f"'sha256-{digest}'")


class AuthFile(unittest.TestCase):
    TOKEN = "d41d8cd98f00b204e9800998ecf8427e"
    PASSWORD = "correct horse battery"

    @classmethod
    def setUpClass(cls):
        cls.server = sup.LicenceServer().start()
        cls.server.wait_answers()
        cls.dir = sup.TempDir("auth")
        made = subprocess.run([sup.TLM, "serve", "--hash-password", "ann"],
                              input=cls.PASSWORD + "\n", capture_output=True, text=True,
                              timeout=20)
        if made.returncode != 0 or not made.stdout.startswith("basic ann:$argon2id$"):
            raise AssertionError(f"--hash-password: {made.returncode} {made.stdout}{made.stderr}")
        cls.auth = cls.dir.file("auth")
        sup.write(cls.auth, f"# the scraper\nbearer {cls.TOKEN}\n# the page\n{made.stdout}")
        os.chmod(cls.auth, 0o600)
        cls.serve = sup.Serve([cls.server.address], args=["--auth-file", cls.auth]).start()

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()
        cls.serve.close()
        cls.server.close()
        cls.dir.close()

    def test_only_the_file_credentials_are_answered(self):
        cases = [
            (None, 401),
            (f"Bearer {self.TOKEN[:-1]}0", 401),
            (f"Bearer {self.TOKEN}", 200),
            (basic("ann", self.PASSWORD + "!"), 401),
            (basic("bob", self.PASSWORD), 401),
            (basic("ann", self.PASSWORD), 200),
        ]
        for path in ("/metrics", "/", "/api/v1/page"):
            for authorization, want in cases:
                headers = {"Authorization": authorization} if authorization else {}
                status, answer, _ = self.serve.fetch(path, headers)
                self.assertEqual(status, want, f"{path} {authorization}")
                for name, value in HEADERS.items():
                    self.assertEqual(answer.get(name), value)
                if want == 401:
                    self.assertEqual(answer.get_all("WWW-Authenticate"),
                                     ['Bearer realm="tlm serve"',
                                      'Basic realm="tlm serve", charset="UTF-8"'])
        # An unknown path is not told apart from a known one without them.
        self.assertEqual(self.serve.fetch("/nowhere")[0], 401)
        auth = {"Authorization": f"Bearer {self.TOKEN}"}
        self.assertEqual(self.serve.fetch("/nowhere", auth)[0], 404)
        stderr = self.serve.stderr()
        self.assertNotIn(self.TOKEN, stderr)
        self.assertNotIn(self.PASSWORD, stderr)
        self.assertNotIn("warning", stderr)


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = sup.LicenceServer().start()
        cls.server.wait_answers()
        cls.dir = sup.TempDir("tls")
        cls.cert, cls.key = cls.dir.file("cert.pem"), cls.dir.file("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", cls.key, "-out",
                        cls.cert], check=True, capture_output=True, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.dir.close()

    def test_https_metrics(self):
        context = ssl.create_default_context(cafile=self.cert)
        serve = sup.Serve([self.server.address], tls=context,
                          args=["--tls-cert", self.cert, "--tls-key", self.key]).start()
        try:
            up = f'tlm_up{{server="{self.server.address}"}} 1'
            self.assertTrue(sup.wait_for(lambda: up in serve.get("/metrics")[2], 10, step=0.2))
            status, headers, _ = serve.fetch("/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("X-Frame-Options"), "DENY")
            # Plain HTTP on its port gets no answer.
            s = connect_from("127.0.0.1", serve.port)
            s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            data, closed = read_to_end(s, 3)
            s.close()
            self.assertTrue(closed)
            self.assertNotIn(b"tlm_up", data)
        finally:
            serve.stop()
            serve.close()

    def test_bad_start_ups_end_at_once(self):
        loose = self.dir.file("loose")
        sup.write(loose, f"bearer {AuthFile.TOKEN}\n")
        os.chmod(loose, 0o644)
        wrong = self.dir.file("wrong")
        sup.write(wrong, f"{AuthFile.TOKEN}\n")
        os.chmod(wrong, 0o600)
        missing = self.dir.file("missing.pem")
        cases = [
            (["--tls-cert", self.cert], sup.EXIT_USAGE, "give both or neither"),
            (["--tls-cert", missing, "--tls-key", self.key], sup.EXIT_REFUSED,
             f"certificate {missing}: "),
            (["--tls-cert", self.cert, "--tls-key", self.cert], sup.EXIT_REFUSED,
             f"private key {self.cert}: "),
            (["--auth-file", loose], sup.EXIT_REFUSED, "chmod o-rwx,g-w"),
            (["--auth-file", wrong], sup.EXIT_REFUSED, "line 1: give bearer TOKEN or basic"),
            (["--auth-file", missing], sup.EXIT_REFUSED, "No such file"),
            (["--max-connections-per-client", "0"], sup.EXIT_USAGE, ""),
        ]
        for args, want, message in cases:
            port = sup.free_port()
            r = subprocess.run([sup.TLM, "--server", self.server.address, "serve", "--listen",
                                f"127.0.0.1:{port}"] + args, capture_output=True, text=True,
                               timeout=20, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, want, f"{args}: {r.stderr}")
            self.assertIn(message, r.stderr, args)
            self.assertNotIn(AuthFile.TOKEN, r.stderr, args)

    def test_a_warning_when_others_can_reach_it_without_auth(self):
        port = sup.free_port()
        d = sup.TempDir("wide")
        try:
            proc = sup.start([sup.TLM, "--server", self.server.address, "serve", "--listen",
                              f"0.0.0.0:{port}"], d.file("out"), d.file("err"))
            self.assertTrue(sup.wait_for(lambda: "listening" in sup.read(d.file("err")), 10))
            self.assertIn(f"warning: 0.0.0.0:{port} is reachable from other hosts and "
                          "--auth-file is not given", sup.read(d.file("err")))
            self.assertEqual(sup.terminate(proc), 0)
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main()
