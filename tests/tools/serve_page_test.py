"""`tlm serve`'s status page in a real browser (headless chromium).

The page must load without a word on the console, show every feature, follow
a checkout within a refresh, show a stopped server as unreachable and keep
its last view when the exporter itself goes. On the bed of network
namespaces (root only) it shows a group of two servers with the master the
servers themselves name.

Chromium and chromedriver are found through TLM_CHROMIUM and
TLM_CHROMEDRIVER, else on PATH; when no browser can start the tests skip.
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import unittest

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


@atexit.register
def _close_browsers():
    for b in list(Browser._open):
        b.close()


def script_entries(entries, url):
    """The console entries that show a fault or the page's own output: any
    SEVERE one, console.* calls, and anything that names the page."""
    return [e for e in entries
            if e["level"] == "SEVERE" or e.get("source") == "console-api" or url in e["message"]]


def width_percent(style_width):
    if not style_width or not style_width.endswith("%"):
        raise AssertionError(f"bar width {style_width!r} is not a percentage")
    return float(style_width[:-1])


class ServePageTest(unittest.TestCase):
    """One server, one exporter, the page open in the browser."""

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
        self.serve = sup.Serve([self.addr], interval=1)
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
