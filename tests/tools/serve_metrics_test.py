"""`tlm serve`'s /metrics and /api/v1/status against a real server.

A scripted run on one server makes every per-feature count known: solver is
checked out and given back once, then held by two tool processes; viewer is
held whole by a third, refused to a fourth and waited for by a fifth. The
exposition must be well formed, hold those numbers, and agree with what the
server itself tells `tlm stats`, `status` and `users` at the same moment.
A server that stops is then shown as down and nothing else.
"""

import json
import math
import os
import re
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

import serve_support as sup

# The families of the exposition and their types.
FAMILIES = {
    "tlm_up": "gauge",
    "tlm_role": "gauge",
    "tlm_peers": "gauge",
    "tlm_peers_up": "gauge",
    "tlm_start_time_seconds": "gauge",
    "tlm_uptime_seconds": "gauge",
    "tlm_clients": "gauge",
    "tlm_clients_max": "gauge",
    "tlm_feature_tokens": "gauge",
    "tlm_feature_tokens_in_use": "gauge",
    "tlm_feature_tokens_reserved": "gauge",
    "tlm_feature_tokens_available": "gauge",
    "tlm_feature_queue_length": "gauge",
    "tlm_pack_tokens": "gauge",
    "tlm_pack_tokens_in_use": "gauge",
    "tlm_pack_tokens_reserved": "gauge",
    "tlm_pack_tokens_available": "gauge",
    "tlm_feature_grants_total": "counter",
    "tlm_feature_returns_total": "counter",
    "tlm_feature_denials_total": "counter",
    "tlm_feature_queued_total": "counter",
    "tlm_user_tokens_in_use": "gauge",
    "tlm_requests_total": "counter",
    "tlm_replies_total": "counter",
    "tlm_replies_resent_total": "counter",
    "tlm_datagrams_dropped_total": "counter",
    "tlm_zombies_buried_total": "counter",
    "tlm_holds_expired_total": "counter",
    "tlm_usage_events_total": "counter",
    "tlm_usage_events_dropped_total": "counter",
}

INF = math.inf

# What the script leaves, per feature: tokens, in use, reserved, available,
# queue length, grants, returns, denials, queued; and the feature's one pack.
EXPECTED = {
    "solver": dict(tokens=3, in_use=2, reserved=1, available=1, queue=0,
                   grants=3, returns=1, denials=0, queued=0, pack="1"),
    "viewer": dict(tokens=2, in_use=2, reserved=0, available=0, queue=1,
                   grants=1, returns=0, denials=1, queued=1, pack="2.1"),
    "mesher": dict(tokens=INF, in_use=0, reserved=0, available=INF, queue=0,
                   grants=0, returns=0, denials=0, queued=0, pack="3"),
}
# A host name with the characters a label value escapes.
ODD_HOST = 'lab"7\\x'
# Sessions at the server: the four tool processes that hold or wait, and
# the exporter's own.
EXPECTED_CLIENTS = 5


class Exposition:
    """A scrape of /metrics: the raw text and its samples by name and labels."""

    def __init__(self, text):
        self.text = text
        self.families = list(text_string_to_metric_families(text))
        self.samples = {}
        for fam in self.families:
            for s in fam.samples:
                key = (s.name, frozenset(s.labels.items()))
                if key in self.samples:
                    raise AssertionError(f"sample {s.name}{s.labels} given twice")
                self.samples[key] = s.value

    def get(self, name, **labels):
        """The value of the sample with exactly these labels, or None."""
        return self.samples.get((name, frozenset(labels.items())))

    def named(self, name):
        """{labels: value} of every sample called name."""
        return {dict_key: v for (n, dict_key), v in self.samples.items() if n == name}


def count(value):
    """A count of the tool's JSON as the exposition gives it."""
    return INF if value == "unlimited" else value


def pack_label(p):
    return f"{p['number']}.{p['subnumber']}" if p["subnumber"] else str(p["number"])


class ServeMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.held = []
        cls.server = sup.LicenceServer()
        try:
            cls._run_script()
        except BaseException:
            cls._close()
            raise

    @classmethod
    def _run_script(cls):
        cls.server.start().wait_answers()
        cls.addr = cls.server.address
        servers = [cls.addr]
        cls.serve = sup.Serve(servers).start()

        def checkout(feature, **kw):
            c = sup.Checkout(servers, feature, **kw)
            cls.held.append(c)
            return c

        returned = checkout("solver").wait_holding()
        if returned.stop() != 0:
            raise AssertionError("a checkout ended by SIGTERM did not exit 0")
        checkout("solver").wait_holding()
        # As root, the other holder is on a host whose name needs escaping
        # in a label value.
        checkout("solver", host=ODD_HOST if os.geteuid() == 0 else None).wait_holding()
        checkout("viewer", tokens=2).wait_holding()
        status, out, err = sup.tool(servers, "checkout", "viewer")
        if status != sup.EXIT_REFUSED:
            raise AssertionError(f"checkout of a used-up feature: exit {status}: {out}{err}")
        checkout("viewer", queue=True).wait_queued()

        # The exporter polls once a second: wait until its view shows the
        # script's end.
        if not sup.wait_for(lambda: cls._settled(cls.scrape()), 8, step=0.25):
            raise AssertionError("the exposition did not reach the script's numbers:\n"
                                 + cls.scrape().text)
        # The server's own view, before and after a scrape that is surely
        # from a poll after the first: counters of the scrape lie between the
        # two, and everything that no longer moves equals both.
        cls.stats_before = sup.tool_json(servers, "stats")
        cls.status_before = sup.tool_json(servers, "status")
        cls.users = sup.tool_json(servers, "users")
        time.sleep(1.5)
        cls.metrics_response = sup.http_get(cls.serve.url + "/metrics")
        cls.api_status = cls.serve.get("/api/v1/status")
        cls.status_after = sup.tool_json(servers, "status")
        cls.stats_after = sup.tool_json(servers, "stats")
        cls.metrics = Exposition(cls.metrics_response[2])

    @classmethod
    def scrape(cls):
        status, _, body = cls.serve.get("/metrics")
        if status != 200:
            raise AssertionError(f"/metrics: HTTP {status}")
        return Exposition(body)

    @classmethod
    def _settled(cls, m):
        srv = cls.addr
        for feature, e in EXPECTED.items():
            for name, key in (("tlm_feature_tokens_in_use", "in_use"),
                              ("tlm_feature_queue_length", "queue"),
                              ("tlm_feature_grants_total", "grants"),
                              ("tlm_feature_returns_total", "returns"),
                              ("tlm_feature_denials_total", "denials")):
                if m.get(name, server=srv, feature=feature) != e[key]:
                    return False
        return True

    @classmethod
    def tearDownClass(cls):
        cls._close()

    @classmethod
    def _close(cls):
        for c in cls.held:
            c.close()
        serve = getattr(cls, "serve", None)
        try:
            if serve is not None:
                serve.stop()
        finally:
            if serve is not None:
                serve.close()
            cls.server.close()

    def test_exposition_is_well_formed(self):
        status, ctype, text = self.metrics_response
        self.assertEqual(status, 200)
        self.assertEqual(ctype.replace(" ", ""), "text/plain;version=0.0.4;charset=utf-8")
        helps = re.findall(r"^# HELP (\S+) \S", text, re.M)
        types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))
        self.assertEqual(sorted(helps), sorted(set(helps)), "one HELP per family")
        self.assertEqual(set(helps), set(types), "every family has both HELP and TYPE")
        for name, kind in FAMILIES.items():
            self.assertEqual(types.get(name), kind, name)
        for name, kind in types.items():
            self.assertTrue(name.startswith("tlm_"), name)
            if kind == "counter":
                self.assertTrue(name.endswith("_total"), f"counter {name}")
        # Every sample line belongs to a declared family, under its own name.
        for line in text.splitlines():
            if line and not line.startswith("#"):
                self.assertIn(re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0), types, line)
        for fam in self.metrics.families:
            self.assertTrue(fam.documentation, fam.name)
            self.assertNotEqual(fam.type, "unknown", fam.name)
            for s in fam.samples:
                self.assertEqual(s.labels.get("server"), self.addr, s)

    def test_values_are_the_scripts_and_the_servers(self):
        m, srv = self.metrics, self.addr
        before, after = self.stats_before, self.stats_after
        self.assertEqual(self.status_before, self.status_after, "the script has settled")
        self.assertEqual(before["features"], after["features"], "the script has settled")

        # The server as a whole.
        self.assertEqual(m.get("tlm_up", server=srv), 1)
        self.assertEqual(after["role"], "master")
        for role in ("master", "shadow", "no_quorum"):
            want = 1 if role == after["role"].replace(" ", "_") else 0
            self.assertEqual(m.get("tlm_role", server=srv, role=role), want, role)
        for name, key in (("tlm_peers", "peers"), ("tlm_peers_up", "peers_up"),
                          ("tlm_start_time_seconds", "started")):
            self.assertEqual(m.get(name, server=srv), after[key], name)
        self.assertLessEqual(before["uptime_secs"], m.get("tlm_uptime_seconds", server=srv))
        self.assertLessEqual(m.get("tlm_uptime_seconds", server=srv), after["uptime_secs"])
        # Each `tlm stats` is a session of its own while it runs.
        self.assertEqual(after["clients"], EXPECTED_CLIENTS + 1)
        self.assertEqual(m.get("tlm_clients", server=srv), EXPECTED_CLIENTS)
        self.assertLessEqual(m.get("tlm_clients_max", server=srv), after["clients_max"])
        self.assertGreaterEqual(m.get("tlm_clients_max", server=srv), EXPECTED_CLIENTS)

        # Counters of the server as a whole: the scrape lies between the two
        # `tlm stats` runs (which add requests and replies of their own).
        def between(name, label, first, second):
            got = {dict(k)[label]: v for k, v in m.named(name).items()}
            self.assertLessEqual(set(first), set(got), name)
            for key, value in got.items():
                self.assertLessEqual(first.get(key, 0), value, f"{name} {key}")
                self.assertLessEqual(value, second.get(key, 0), f"{name} {key}")

        between("tlm_requests_total", "request", before["requests"], after["requests"])
        between("tlm_replies_total", "status", before["replies"], after["replies"])
        between("tlm_datagrams_dropped_total", "reason", before["dropped"], after["dropped"])
        self.assertEqual(set(m.named("tlm_datagrams_dropped_total")),
                         {frozenset({("server", srv), ("reason", r)})
                          for r in ("version", "address_filter", "client_check", "too_long")})
        for name, key in (("tlm_replies_resent_total", "replies_resent"),
                          ("tlm_zombies_buried_total", "zombies_buried"),
                          ("tlm_holds_expired_total", "holds_expired")):
            value = m.get(name, server=srv)
            self.assertTrue(before[key] <= value <= after[key], f"{name} {value}")
        for code in ("GETLICENSE", "INIT", "STATS"):
            self.assertIn(frozenset({("server", srv), ("request", code)}),
                          m.named("tlm_requests_total"), code)

        # Per feature: the script's numbers, and the server's own.
        stats = {f["feature"]: f for f in after["features"]}
        status = {f["feature"]: f for f in self.status_after["features"]}
        self.assertEqual(set(stats), set(EXPECTED))
        self.assertEqual(set(status), set(EXPECTED))
        for feature, e in EXPECTED.items():
            with self.subTest(feature=feature):
                st, fs = status[feature], stats[feature]

                def got(name, **labels):
                    return m.get(name, server=srv, feature=feature, **labels)

                self.assertEqual(
                    (got("tlm_feature_tokens"), got("tlm_feature_tokens_in_use"),
                     got("tlm_feature_tokens_reserved"), got("tlm_feature_tokens_available"),
                     got("tlm_feature_queue_length")),
                    (e["tokens"], e["in_use"], e["reserved"], e["available"], e["queue"]))
                self.assertEqual(
                    (got("tlm_feature_tokens"), got("tlm_feature_tokens_in_use"),
                     got("tlm_feature_tokens_reserved"), got("tlm_feature_queue_length")),
                    (count(st["licenses"]), st["in_use"], st["reserved"], fs["queue_length"]))
                self.assertEqual(fs["in_use"], st["in_use"])
                counters = ("grants", "returns", "denials", "queued")
                self.assertEqual(
                    tuple(got(f"tlm_feature_{c}_total") for c in counters),
                    tuple(e[c] for c in counters))
                self.assertEqual(tuple(e[c] for c in counters), tuple(fs[c] for c in counters))
                # The packs.
                packs = {pack_label(p): p for p in st["packs"]}
                self.assertEqual(list(packs), [e["pack"]])
                for label, p in packs.items():
                    total = count(p["licenses"])
                    self.assertEqual(
                        (got("tlm_pack_tokens", pack=label), got("tlm_pack_tokens_in_use", pack=label),
                         got("tlm_pack_tokens_reserved", pack=label),
                         got("tlm_pack_tokens_available", pack=label)),
                        (total, p["in_use"], p["reserved"], max(total - p["in_use"], 0)))

        # Tokens per user@host: the holders' tokens summed.
        want = {}
        for u in self.users["users"]:
            key = frozenset({("server", srv), ("feature", u["feature"]), ("user", u["user"]),
                             ("host", u["host"])})
            want[key] = want.get(key, 0) + u["tokens"]
        self.assertEqual(m.named("tlm_user_tokens_in_use"), want)
        per_feature = {}
        for key, tokens in want.items():
            feature = dict(key)["feature"]
            per_feature[feature] = per_feature.get(feature, 0) + tokens
        self.assertEqual(per_feature, {"solver": 2, "viewer": 2})
        if os.geteuid() == 0:
            self.assertIn(ODD_HOST, {dict(k)["host"] for k in want})

    def test_api_status_is_the_tools(self):
        status, ctype, body = self.api_status
        self.assertEqual(status, 200, body)
        self.assertTrue(ctype.startswith("application/json"), ctype)
        self.assertEqual(json.loads(body), self.status_after)
        status, _, body = self.serve.get(f"/api/v1/status?server={self.addr}")
        self.assertEqual((status, json.loads(body)), (200, self.status_after))


class ServeStoppedServerTest(unittest.TestCase):
    def setUp(self):
        self.server = sup.LicenceServer()
        self.addCleanup(self.server.close)
        self.server.start().wait_answers()
        self.serve = sup.Serve([self.server.address])
        self.addCleanup(self.serve.close)
        self.serve.start()
        self.addCleanup(self.serve.stop)

    def scrape(self):
        status, _, body = self.serve.get("/metrics")
        self.assertEqual(status, 200)
        return Exposition(body)

    def test_stopped_server_is_down_and_nothing_else(self):
        srv = self.server.address
        self.assertTrue(sup.wait_for(lambda: self.scrape().get("tlm_up", server=srv) == 1, 5))
        self.assertIsNotNone(self.scrape().get("tlm_feature_tokens", server=srv, feature="solver"))
        self.server.stop()

        self.assertTrue(sup.wait_for(lambda: self.scrape().get("tlm_up", server=srv) == 0, 5),
                        "tlm_up does not become 0")
        m = self.scrape()
        others = [k for k in m.samples if dict(k[1]).get("server") == srv and k[0] != "tlm_up"]
        self.assertEqual(others, [], "no sample but tlm_up for a server that does not answer")
        self.assertEqual(list(m.named("tlm_up").values()), [0])
        self.assertRegex(m.text, r"(?m)^# TYPE tlm_up gauge$")

        # No server up: /api/v1/status is 503 with the tool's own error.
        status, ctype, body = self.serve.get("/api/v1/status")
        code, out, _ = sup.tool([srv], "status", "--json", timeout_ms=200)
        self.assertEqual(code, sup.EXIT_NO_SERVER)
        self.assertEqual(status, 503, body)
        self.assertTrue(ctype.startswith("application/json"), ctype)
        self.assertEqual(json.loads(body), json.loads(out))


if __name__ == "__main__":
    unittest.main()
