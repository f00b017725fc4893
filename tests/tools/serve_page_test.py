"""`tlm serve`'s status page in a real browser (headless chromium).

The page must load without a word on the console, show every feature, follow
a checkout within a refresh, show a stopped server as unreachable and keep
its last view when the exporter itself goes. Its usage history, from a usage
database made here, follows the range chosen; /api/v1/usage answers what
`tlm report --json` prints. On the bed of network namespaces (root only) it
shows a group of two servers with the master the servers themselves name.

Chromium and chromedriver are found through TLM_CHROMIUM and
TLM_CHROMEDRIVER, else on PATH; when no browser can start the tests skip.
"""

import atexit
import datetime
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

import serve_support as sup

HERE = os.path.dirname(os.path.abspath(__file__))
NETBED = os.path.join(sup.SOURCE_DIR, "scripts", "netbed.sh")
BED_PORT = 7371  # every server of the bed shares the default port
BED_CLIENT_NS = "tlmdbed-c"


def find_program(name, env=None):
    """env's value, else name on PATH or in the system directories (which a
    test's environment may lack), else None."""
    if env and os.environ.get(env):
        return os.environ[env]
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin"
    return shutil.which(name, path=path)


class Browser:
    """Headless chromium driven by chromedriver, with a fresh profile and
    the browser's console log kept. Raises SkipTest when none can start."""

    _open = []

    def __init__(self):
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.chrome.service import Service

        chromium = find_program("chromium", "TLM_CHROMIUM")
        driver = find_program("chromedriver", "TLM_CHROMEDRIVER")
        if not chromium or not driver:
            raise unittest.SkipTest("no chromium or chromedriver: put them on PATH or name them "
                                    "in TLM_CHROMIUM and TLM_CHROMEDRIVER")
        self.profile = sup.TempDir("chromium")
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for arg in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", f"--user-data-dir={self.profile.path}"):
            opts.add_argument(arg)
        # Chromium's sandbox refuses to run as root, and is wanted otherwise.
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=driver, popen_kw={"preexec_fn": sup.die_with_parent})
        try:
            self.driver = webdriver.Chrome(service=service, options=opts)
        except (WebDriverException, OSError) as e:
            self.profile.close()
            raise unittest.SkipTest(f"no browser could start ({chromium} with {driver}): "
                                    f"{getattr(e, 'msg', None) or e}")
        self.driver.set_script_timeout(10)
        Browser._open.append(self)

    def close(self):
        if self not in Browser._open:
            return
        Browser._open.remove(self)
        try:
            self.driver.quit()
        finally:
            process = getattr(self.driver.service, "process", None)
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
            self.profile.close()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def refreshes(self):
        return int(self.js("const u = document.getElementById('updated');"
                           "return u ? Number(u.dataset.refreshes || 0) : 0;"))

    def wait_refreshes(self, n, timeout=6):
        if not sup.wait_for(lambda: self.refreshes() >= n, timeout, step=0.1):
            raise AssertionError(f"the page did not refresh {n} times; #updated: "
                                 + str(self.js("return document.getElementById('updated')"
                                               "?.outerHTML")))

    def features(self):
        """{name: what the page shows of it}, in the page's order."""
        return {f["feature"]: f for f in self.js("""
            return [...document.querySelectorAll('#features .feature')].map(f => {
              const used = f.querySelector('.bar .bar-used');
              return {feature: f.dataset.feature, in_use: f.dataset.inUse,
                      total: f.dataset.total, reserved: f.dataset.reserved,
                      queued: f.dataset.queued, denials: f.dataset.denials,
                      width: used ? used.style.width : null,
                      has_reserved_bar: !!f.querySelector('.bar .bar-reserved'),
                      counts: (f.querySelector('.counts') || {}).textContent || '',
                      holders: [...f.querySelectorAll('.holders tr.holder')]
                                 .map(r => r.textContent)};
            });""")}

    def servers(self):
        return self.js("""
            return [...document.querySelectorAll('#servers .server')].map(s => ({
              server: s.dataset.server, classes: [...s.classList],
              role: ((s.querySelector('.role') || {}).textContent || '').trim()}));""")

    def console(self):
        return self.driver.get_log("browser")

    def usage_loads(self):
        return int(self.js("return Number(document.getElementById('usage').dataset.loads || 0)"))

    def choose_range(self, name):
        """Clicks the range's button and waits for its history to be drawn."""
        loads = self.usage_loads()
        self.driver.find_element("css selector", f"#ranges button[data-range={name}]").click()
        if not sup.wait_for(lambda: self.usage_loads() > loads, 10, step=0.1):
            raise AssertionError(f"the {name} history was not drawn: "
                                 + str(self.js("return document.getElementById('usage-note')"
                                               ".textContent")))

    def history(self):
        """{feature: what its history card shows}, in the page's order."""
        return {f["feature"]: f for f in self.js("""
            return [...document.querySelectorAll('#usage .usage-feature')].map(f => ({
              feature: f.dataset.feature, denials: Number(f.dataset.denials),
              waits: (f.querySelector('.usage-waits') || {}).textContent || '',
              bars: f.querySelectorAll('svg rect.peak').length,
              peaks: [...f.querySelectorAll('svg rect.peak')].map(r => Number(r.dataset.peak)),
              owned: !!f.querySelector('svg path.owned'),
              use: (f.querySelector('.usage-use') || {}).textContent || '',
              top: [...f.querySelectorAll('tr.top-user td:first-child')].map(c => c.textContent)
            }));""")}


@atexit.register
def _close_browsers():
    for b in list(Browser._open):
        b.close()


def script_entries(entries, url):
    """The console entries that show a fault or the page's own output: any
    SEVERE one, console.* calls, and anything that names the page."""
    return [e for e in entries
            if e["level"] == "SEVERE" or e.get("source") == "console-api" or url in e["message"]]


def range_start_ms(name, now=None):
    """Where the page's range begins: the first of its periods (local time),
    the last being the current one."""
    now = now or datetime.datetime.now().astimezone()
    if name in ("day", "week"):
        hour = now.replace(minute=0, second=0, microsecond=0)
        return int(hour.timestamp() * 1000) - ((24 if name == "day" else 168) - 1) * sup.HOUR_MS
    if name == "month":
        day = (now - datetime.timedelta(days=29)).date()
        return int(datetime.datetime.combine(day, datetime.time()).astimezone().timestamp() * 1000)
    month = now.month - 11
    year = now.year + (month - 1) // 12
    first = datetime.datetime(year, (month - 1) % 12 + 1, 1).astimezone()
    return int(first.timestamp() * 1000)


def iso_utc(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def width_percent(style_width):
    if not style_width or not style_width.endswith("%"):
        raise AssertionError(f"bar width {style_width!r} is not a percentage")
    return float(style_width[:-1])


class ServePageTest(unittest.TestCase):
    """One server, one exporter with a usage database, the page open in the
    browser."""

    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.server = sup.LicenceServer()
        self.addCleanup(self.server.close)
        self.server.start().wait_answers()
        self.addr = self.server.address
        self.usage_dir = sup.TempDir("usage")
        self.addCleanup(self.usage_dir.close)
        # The history's ranges end with the current hour: a test begins
        # early enough in it to end in it too.
        left = sup.HOUR_MS / 1000 - time.time() % (sup.HOUR_MS / 1000)
        if left < 30:
            time.sleep(left + 0.5)
        self.usage = sup.UsageDb(self.usage_dir.file("usage.db"))
        self.serve = sup.Serve([self.addr], interval=1, dbs=[self.usage.path])
        self.addCleanup(self.serve.close)
        self.serve.start()
        self.addCleanup(self.serve.stop)
        # The earlier test's page goes first, so that its last fetches (to an
        # exporter that may be gone) are logged before the log is emptied.
        self.browser.driver.get("about:blank")
        self.browser.console()
        self.browser.driver.get(self.serve.url + "/")
        self.browser.wait_refreshes(1)

    def assert_quiet_console(self):
        faults = script_entries(self.browser.console(), self.serve.url)
        self.assertEqual(faults, [], "console entries of the page")

    def test_page_loads_quietly_and_shows_every_feature(self):
        b = self.browser
        b.wait_refreshes(b.refreshes() + 1)  # a refresh after the first draw
        shown = b.features()
        self.assertEqual(set(shown), set(sup.FEATURES), "every feature")
        self.assertEqual(b.js("return document.querySelectorAll('#features .feature').length"),
                         len(sup.FEATURES), "each once")
        for name, total, reserved in (("solver", "3", "1"), ("viewer", "2", "0"),
                                      ("mesher", "unlimited", "0")):
            f = shown[name]
            self.assertEqual((f["total"], f["reserved"], f["in_use"], f["queued"], f["denials"]),
                             (total, reserved, "0", "0", "0"), name)
            self.assertEqual(width_percent(f["width"]), 0, name)
            self.assertTrue(f["has_reserved_bar"], name)
            self.assertEqual(f["holders"], [], name)
        series = b.js("return [...document.querySelectorAll('#chart svg polyline.series')]"
                      ".map(p => p.dataset.feature)")
        self.assertEqual(sorted(series), sorted(sup.FEATURES), "one chart line per feature")
        servers = b.servers()
        self.assertEqual([(s["server"], s["role"]) for s in servers], [(self.addr, "master")])
        self.assertLessEqual({"up", "master"}, set(servers[0]["classes"]))
        self.assertRegex(b.js("return document.getElementById('updated').textContent"),
                         r"updated \d\d:\d\d:\d\d")
        self.assertEqual(
            b.js("return document.querySelector('link[rel=icon]')?.getAttribute('href')"), "data:,")
        self.assertIn("width=device-width",
                      b.js("return document.querySelector('meta[name=viewport]')?.content || ''"))
        # Nothing is loaded from anywhere but the exporter.
        foreign = b.js("return performance.getEntriesByType('resource').map(e => e.name)"
                       ".filter(n => !n.startsWith(arguments[0]))", self.serve.url + "/")
        self.assertEqual(foreign, [])
        self.assert_quiet_console()

    def test_checkout_shows_within_a_refresh(self):
        b = self.browser
        self.assertEqual(b.features()["solver"]["in_use"], "0")
        holder = sup.Checkout([self.addr], "solver")
        self.addCleanup(holder.close)
        holder.wait_holding()
        # Once the exporter's own view has it, the page's next refresh shows
        # it; a refresh whose fetch was on its way meanwhile may not.
        self.assertTrue(sup.wait_for(lambda: '"in_use":1' in self.serve.get("/api/v1/page")[2]
                                     .replace(" ", ""), 3, step=0.1), "the exporter's view")
        due = b.refreshes() + 2
        sup.wait_for(lambda: b.features()["solver"]["in_use"] == "1" or b.refreshes() >= due, 5,
                     step=0.1)
        solver = b.features()["solver"]
        self.assertEqual(solver["in_use"], "1", f"after refresh {b.refreshes()}")
        self.assertAlmostEqual(width_percent(solver["width"]), 100 / 3, delta=0.5)
        self.assertIn("1 of 3 in use", solver["counts"])
        holder_json = sup.tool_json([self.addr], "users", "solver")["users"]
        self.assertEqual(len(solver["holders"]), 1)
        self.assertIn(f"{holder_json[0]['user']}@{holder_json[0]['host']}", solver["holders"][0])
        self.assert_quiet_console()

    def test_stopped_server_is_shown_unreachable(self):
        b = self.browser
        self.server.stop()

        def down():
            s = b.servers()
            return len(s) == 1 and "down" in s[0]["classes"] and s[0]["role"] == "unreachable"

        self.assertTrue(sup.wait_for(down, 6, step=0.1), b.servers())
        classes = set(b.servers()[0]["classes"])
        self.assertFalse(classes & {"up", "master"}, classes)
        self.assertFalse(b.js("return document.getElementById('updated').classList"
                              ".contains('stale')"), "the exporter itself still answers")
        self.assert_quiet_console()

    def test_page_keeps_its_view_when_the_exporter_goes(self):
        b = self.browser
        before = b.features()
        self.serve.stop()
        self.assertTrue(sup.wait_for(lambda: b.js("return document.getElementById('updated')"
                                                  ".classList.contains('stale')"), 4, step=0.1),
                        "#updated is not marked stale")
        self.assertEqual(b.features(), before)
        # The failed fetches are the browser's network errors; the script
        # itself says nothing.
        entries = [e for e in script_entries(b.console(), self.serve.url)
                   if e.get("source") != "network"]
        self.assertEqual(entries, [])

    def test_history_follows_the_chosen_range(self):
        b = self.browser
        self.assertTrue(sup.wait_for(lambda: b.usage_loads() >= 1, 10, step=0.1),
                        "the history was not drawn")
        self.assertTrue(b.js("return !document.getElementById('ranges').hidden"))
        # Each range: its periods, whose hours' denials the card adds up, and
        # the user with the most token-hours in it.
        for name, periods, top in (("week", 168, "ann@h1"), ("month", 30, "ann@h1"),
                                   ("year", 12, "ann@h1"), ("day", 24, "bob@h2")):
            b.choose_range(name)
            start = range_start_ms(name)
            hours = [h for h in range(self.usage.hours) if self.usage.hour_ms(h) >= start]
            shown = b.history()
            self.assertEqual(sorted(shown), ["mesher", "solver"], name)
            solver, mesher = shown["solver"], shown["mesher"]
            self.assertEqual((solver["bars"], mesher["bars"]), (periods, periods), name)
            self.assertEqual(solver["denials"], sum(map(self.usage.solver_denials, hours)), name)
            self.assertEqual(mesher["denials"], 0, name)
            waits = [ms for h, ms in self.usage.WAITS if h in hours]
            self.assertIn(f"{len(waits)} waits for tokens, the longest {max(waits) / 1000:.1f} s",
                          solver["waits"], name)
            self.assertEqual(solver["top"][0], top, name)
            self.assertEqual(sorted(solver["top"]), ["ann@h1", "bob@h2"], name)
            self.assertEqual(mesher["top"], [], name)
            # The tokens owned: a line for solver's 3, none for unlimited mesher.
            self.assertEqual((solver["owned"], mesher["owned"]), (True, False), name)
            self.assertEqual(max(solver["peaks"]), 3, name)
            self.assertIn("Peak 3 of 3", solver["use"], name)
            self.assertIn("unlimited", mesher["use"], name)
            pressed = b.js("return [...document.querySelectorAll('#ranges button')]"
                           ".filter(x => x.getAttribute('aria-pressed') === 'true')"
                           ".map(x => x.dataset.range)")
            self.assertEqual(pressed, [name])
        # An hour's peak is the bar drawn for it (the current hour's is last).
        self.assertEqual(b.history()["solver"]["peaks"],
                         [self.usage.solver_peak(h) for h in range(23, -1, -1)])
        self.assert_quiet_console()

    def test_usage_api_answers_what_tlm_report_prints(self):
        since, until = iso_utc(self.usage.hour_ms(30)), iso_utc(self.usage.hour_ms(6))
        query = urllib.parse.urlencode({"since": since, "until": until, "by": "hour"})
        status, kind, body = self.serve.get("/api/v1/usage?" + query)
        self.assertEqual((status, kind), (200, "application/json"), body)
        got = json.loads(body)
        self.assertEqual(got, sup.tool_json([], "report", "--db", self.usage.path, "--since",
                                            since, "--until", until, "--by", "hour"))
        solver = [r for r in got["rows"] if r["feature"] == "solver"]
        self.assertEqual([r["peak"] for r in solver],
                         [self.usage.solver_peak(h) for h in range(30, 6, -1)])
        self.assertEqual(sum(r["denials"] for r in solver),
                         sum(map(self.usage.solver_denials, range(7, 31))))
        self.assertEqual({r["feature"] for r in got["rows"]}, {"solver", "mesher"})
        only = json.loads(self.serve.get("/api/v1/usage?feature=mesher&" + query)[2])
        self.assertEqual({r["feature"] for r in only["rows"]}, {"mesher"})

        users_query = urllib.parse.urlencode({"since": since, "until": until})
        status, _, body = self.serve.get("/api/v1/usage/users?" + users_query)
        self.assertEqual(status, 200, body)
        users = json.loads(body)
        self.assertEqual(users, sup.tool_json([], "report", "users", "--db", self.usage.path,
                                              "--since", since, "--until", until))
        # bob's last-day hours in the range are 7 to 23; ann's every hour.
        seconds = {(r["user"], r["feature"]): r["token_seconds"] for r in users["rows"]}
        self.assertEqual(seconds, {("ann", "solver"): 24 * 1800, ("bob", "solver"): 17 * 3600})

    def test_usage_api_refuses_bad_parameters(self):
        for query, word in (("by=fortnight", "by"), ("since=yesterday", "since"),
                            ("until=2027-02-30", "until"), ("since=2d&until=3d", "since"),
                            ("since=1d&since=2d", "since"), ("colour=red", "colour")):
            for path in ("/api/v1/usage?", "/api/v1/usage/users?"):
                status, kind, body = self.serve.get(path + query)
                self.assertEqual((status, kind), (400, "application/json"), path + query)
                error = json.loads(body)["error"]
                self.assertEqual(error["code"], "usage", path + query)
                self.assertIn(word, error["message"], path + query)

    def test_usage_answers_are_kept_a_few_seconds(self):
        path = "/api/v1/usage?by=day&feature=solver&since=" + iso_utc(self.usage.hour_ms(48))
        first = self.serve.get(path)
        self.assertEqual(first[0], 200, first[2])
        self.usage.add_solver_tokens(1, 3600 * 1000)
        self.assertEqual(self.serve.get(path), first, "asked again at once")
        # Then the report is made again, and sees the database's new state.
        began = time.monotonic()
        self.assertTrue(sup.wait_for(lambda: self.serve.get(path) != first, 10, step=0.5),
                        "the answer never changed")
        self.assertGreater(time.monotonic() - began, 2)

    def test_a_locked_database_holds_up_neither_polls_nor_metrics(self):
        # Readers wait for a writer that holds the whole file (the reports
        # wait up to seconds): each of these asks another report.
        lock = sqlite3.connect(self.usage.path, isolation_level=None)
        self.addCleanup(lock.close)
        # Leaving WAL mode needs the file to itself: the page's own history
        # reports may still be reading it (slowly, in a sanitizer build).
        deadline = time.monotonic() + 60
        while True:
            try:
                lock.execute("PRAGMA journal_mode=DELETE")
                break
            except sqlite3.OperationalError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        lock.execute("BEGIN EXCLUSIVE")
        answers = {}

        def ask(feature):
            answers[feature] = self.serve.get(f"/api/v1/usage?feature={feature}", timeout=20)

        asking = [threading.Thread(target=ask, args=(f"f{i}",)) for i in range(6)]
        for t in asking:
            t.start()
        # Four workers wait in their reports; the two asked beyond them are
        # told at once that the reports are busy.
        self.assertTrue(sup.wait_for(lambda: len(answers) == 2, 3), answers)
        self.assertEqual([(a[0], json.loads(a[2])["error"]["code"]) for a in answers.values()],
                         [(503, "busy")] * 2)
        polled = json.loads(self.serve.get("/api/v1/page")[2])["servers"][0]["polled"]
        for _ in range(3):
            began = time.monotonic()
            self.assertEqual(self.serve.get("/metrics", timeout=2)[0], 200)
            self.assertEqual(self.serve.get("/api/v1/page", timeout=2)[0], 200)
            self.assertLess(time.monotonic() - began, 1)
            time.sleep(0.6)
        page = json.loads(self.serve.get("/api/v1/page")[2])
        self.assertGreater(page["servers"][0]["polled"], polled, "the polls went on")
        lock.execute("ROLLBACK")
        for t in asking:
            t.join(20)
        self.assertEqual(sorted(a[0] for a in answers.values()), [200] * 4 + [503] * 2)

    def test_without_a_usage_database(self):
        b = self.browser
        serve = sup.Serve([self.addr], interval=1, dbs=[self.usage_dir.file("none.db")])
        self.addCleanup(serve.close)
        serve.start()
        self.addCleanup(serve.stop)
        for path in ("/api/v1/usage", "/api/v1/usage/users?since=7d"):
            status, _, body = serve.get(path)
            self.assertEqual(status, 503, path)
            self.assertEqual(json.loads(body)["error"]["code"], "cant_read", path)
        b.driver.get("about:blank")
        b.console()
        b.driver.get(serve.url + "/")
        b.wait_refreshes(1)
        self.assertTrue(sup.wait_for(lambda: b.js("return document.getElementById('usage-note')"
                                                  ".textContent").startswith("No usage history"),
                                     5, step=0.1))
        self.assertTrue(b.js("return document.getElementById('ranges').hidden"))
        self.assertEqual(b.history(), {})
        # Everything else is there as before.
        self.assertEqual(set(b.features()), set(sup.FEATURES))
        self.assertEqual(script_entries(b.console(), serve.url), [])


# The group: two servers on the bed, granting packs that name both.
GROUP_HOSTS = ("tlmd-h1", "tlmd-h2")
GROUP_PACKS = "".join(f"PACK {f} {n} {n} {c} servers=tlmd-h1,tlmd-h2\n"
                      for n, (f, c) in enumerate((("solver", 3), ("viewer", 2)), 1))


class GroupPageTest(unittest.TestCase):
    """Runs the bed's servers from here and the page's check inside the
    client namespace, in a child process: the exporter, chromedriver, the
    browser and the driver all need to reach the bed."""

    def test_page_marks_the_groups_master(self):
        if os.geteuid() != 0:
            self.skipTest("the group needs the bed of network namespaces, which needs root")
        ip = find_program("ip")
        if ip is None:
            self.skipTest("the group needs the bed of network namespaces: no ip command")
        Browser().close()  # skips here when no browser can start at all
        self.addCleanup(subprocess.run, ["bash", NETBED, "down"], check=False)
        up = subprocess.run(["bash", NETBED, "up", str(len(GROUP_HOSTS))], capture_output=True,
                            text=True)
        self.assertEqual(up.returncode, 0, f"netbed.sh up: {up.stderr}")

        servers = []
        for i, host in enumerate(GROUP_HOSTS, 1):
            s = sup.LicenceServer(
                packs=GROUP_PACKS, reservations="", port=BED_PORT, address=f"{host}:{BED_PORT}",
                prefix=[ip, "netns", "exec", f"tlmdbed-h{i}", "unshare", "--uts", "sh", "-c",
                        'hostname "$1" && shift && exec "$@"', "sh", host])
            self.addCleanup(s.close)
            servers.append(s.start())
        for s in servers:
            for other in GROUP_HOSTS:
                if not s.address.startswith(other + ":"):
                    self.assertTrue(sup.wait_for(lambda: f'Peer UP: "{other}"' in sup.read(s.log),
                                                 10), f"{s.address} never heard {other}")

        env = dict(os.environ, TLMD_BINARY=sup.TLMD, TLM_TOOL=sup.TLM)
        child = subprocess.run(
            [ip, "netns", "exec", BED_CLIENT_NS, sys.executable, os.path.abspath(__file__),
             "--in-bed"] + [s.address for s in servers],
            env=env, capture_output=True, text=True, timeout=120, preexec_fn=sup.die_with_parent)
        sys.stderr.write(child.stdout + child.stderr)
        logs = "".join(f"--- log of {s.address}:\n{sup.read(s.log)}" for s in servers)
        self.assertEqual(child.returncode, 0, f"the check in the bed failed (above)\n{logs}")
        self.assertIn("Ran 1 test", child.stderr)


class BedChecks:
    """The group's check, run in the bed's client namespace (see
    GroupPageTest); the servers' addresses are the command line's."""

    servers = []

    def test_page_marks_the_groups_master(self):
        servers = self.servers

        def roles():
            found = {}
            for s in servers:
                status, out, _ = sup.tool([s], "stats", "--json", timeout_ms=500)
                found[s] = json.loads(out).get("role") if status == 0 else None
            return found

        # The group has elected its master when one says master, the other shadow.
        settled = sup.wait_for(lambda: sorted(map(str, roles().values())) == ["master", "shadow"],
                               30, step=0.5)
        self.assertTrue(settled, f"the servers' roles: {roles()}")
        serve = sup.Serve(servers, interval=1)
        self.addCleanup(serve.close)
        serve.start()
        self.addCleanup(serve.stop)
        browser = Browser()
        self.addCleanup(browser.close)
        browser.driver.get(serve.url + "/")
        browser.wait_refreshes(1)

        def page_settled():
            shown = browser.servers()
            return (len(shown) == 2 and all("up" in s["classes"] for s in shown)
                    and sorted(s["role"] for s in shown) == ["master", "shadow"])

        sup.wait_for(page_settled, 10, step=0.2)
        shown = {s["server"]: s for s in browser.servers()}
        own = roles()
        where = {s: sup.tool_json([s], "where")["master"] for s in servers}
        self.assertEqual(list(shown), servers, "one .server per configured server, in order")
        masters = [s for s, v in shown.items() if "master" in v["classes"]]
        self.assertEqual(len(masters), 1, shown)
        master = masters[0]
        self.assertEqual(own[master], "master", f"the page's master {master}; servers: {own}")
        self.assertEqual(where[master], "this")
        for s, v in shown.items():
            self.assertIn("up", v["classes"], s)
            self.assertEqual(v["role"], own[s], s)
            if s != master:
                self.assertEqual((own[s], where[s]), ("shadow", "other"), s)
        self.assertEqual(script_entries(browser.console(), serve.url), [])


def run_in_bed(servers):
    case = type("BedPageCheck", (BedChecks, unittest.TestCase), {"servers": servers})
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(case))
    # A skip in the bed is a failure: the browser was found to start before.
    return 0 if result.wasSuccessful() and not result.skipped else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--in-bed"]:
        sys.exit(run_in_bed(sys.argv[2:]))
    unittest.main()
