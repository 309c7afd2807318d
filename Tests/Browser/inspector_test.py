#!/usr/bin/env python3
"""The emulator's inspector page in a real browser (headless Chromium).

Each test class starts its own emulator on 127.0.0.1 and drives the service
through the client library (the example program and the command-line tool),
then reads what the page shows. Only requests the library cannot send (one
carrying X-Emulator-Fault) go out from here, with urllib.

    inspector_test.py --emulator PATH --cli PATH --example PATH [--screenshot FILE] [unittest options]

Every path may also come from the environment: BRISVANE_EMULATOR, BRISVANE_CLI,
BRISVANE_EXAMPLE, BRISVANE_INSPECTOR_SCREENSHOT, BRISVANE_CHROMIUM and
BRISVANE_CHROMEDRIVER (by default Debian's /usr/bin/chromium and
/usr/bin/chromedriver).
"""

import argparse
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

PROGRAMS = argparse.Namespace()

# Long enough for an AddressSanitizer build on a busy machine; what is waited
# for normally shows within a second or two.
WAIT_SECONDS = 30

SETTINGS = {"settings": {"language": "en"}, "scopes": {"demo-app": {"theme": "light"}}}

HOSTILE_VALUE = '<script>window.__injected=1</script><img src=x onerror="window.__injected=2">'
HOSTILE_USER = '<img src=x onerror="window.__injected=3">'

# Proxies from the environment must not take loopback traffic elsewhere,
# neither ours nor that of the programs started here.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def clean_environment(**extra):
    env = {name: value for name, value in os.environ.items() if name not in PROXY_VARIABLES}
    for name in ("BRISVANE_EMULATOR_TOKEN", "BRISVANE_PREFS_TOKEN", "BRISVANE_PREFS_URL", "BRISVANE_PREFS_SCOPE",
                 "BRISVANE_PREFS_USER"):
        env.pop(name, None)
    env.update(extra)
    return env


class Emulator:
    """The emulator as a process of its own, on a free port."""

    def __init__(self, folder, token=None, arguments=()):
        self.token = token
        settings = Path(folder) / "settings.json"
        settings.write_text(json.dumps(SETTINGS), encoding="utf-8")
        port_file = Path(folder) / "url"
        env = clean_environment(**({"BRISVANE_EMULATOR_TOKEN": token} if token else {}))
        self.process = subprocess.Popen(
            [PROGRAMS.emulator, "--port", "0", "--port-file", str(port_file), "--settings", str(settings),
             "--log-level", "error", *arguments],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_SECONDS
        while not port_file.exists():
            if self.process.poll() is not None:
                raise RuntimeError(f"the emulator stopped at its start, exit status {self.process.returncode}")
            if time.monotonic() > deadline:
                self.process.kill()
                raise RuntimeError("the emulator did not write its port file")
            time.sleep(0.05)
        self.url = port_file.read_text(encoding="utf-8").strip()

    def request(self, method, path, headers=None, body=None):
        """One request from here: (status, body text), whatever the status."""
        request = urllib.request.Request(self.url + path, method=method, data=body, headers=dict(headers or {}))
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with DIRECT.open(request, timeout=WAIT_SECONDS) as answer:
                return answer.status, answer.read().decode("utf-8")
        except urllib.error.HTTPError as answer:
            return answer.code, answer.read().decode("utf-8")

    def stop(self):
        try:
            self.request("PUT", "/_emulator/shutdown")
            self.process.wait(timeout=WAIT_SECONDS)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def run_library(*args, token=None):
    """The example program or the command-line tool: its exit status and output."""
    env = clean_environment(**({"BRISVANE_PREFS_TOKEN": token} if token else {}))
    done = subprocess.run(list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=WAIT_SECONDS)
    return done.returncode, done.stdout + done.stderr


def run_example(emulator, scope, user):
    status, output = run_library(PROGRAMS.example, emulator.url, scope, user)
    if status != 0:
        raise AssertionError(f"preferences-example failed ({status}):\n{output}")


def cli(emulator, scope, user, *command):
    return run_library(PROGRAMS.cli, "--url", emulator.url, "--scope", scope, "--user", user, *command,
                       token=emulator.token)


def cli_set(emulator, scope, user, key, value):
    status, output = cli(emulator, scope, user, "set", key, "--", value)
    if status != 0:
        raise AssertionError(f"brisvane-prefs set failed ({status}):\n{output}")


def when(value, test):
    """value when test(value) holds, for waiting on what the page shows; else None."""
    return value if test(value) else None


def start_browser():
    for program in (PROGRAMS.chromium, PROGRAMS.chromedriver):
        if not os.access(program, os.X_OK):
            raise RuntimeError(f"{program} is missing")
    options = webdriver.ChromeOptions()
    options.binary_location = PROGRAMS.chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--no-proxy-server", "--no-first-run", "--lang=en-GB"):
        options.add_argument(argument)
    # The path is given, so Selenium never looks for a driver to download.
    service = Service(executable_path=PROGRAMS.chromedriver)
    return webdriver.Chrome(service=service, options=options)


# What the page shows, read in one go so that a refresh in between cannot
# leave half-read rows behind.
READ_REQUESTS = """
return Array.from(document.querySelectorAll('#requests-body tr.request')).map((row) => ({
    id: Number(row.dataset.id),
    method: row.querySelector('td.method').textContent,
    key: row.querySelector('td.target .key') ? row.querySelector('td.target .key').textContent : null,
    user: row.querySelector('td.target .user') ? row.querySelector('td.target .user').textContent : null,
    target: row.querySelector('td.target').textContent,
    status: row.querySelector('td.status .status-code').textContent,
    note: row.querySelector('td.status .status-note') ? row.querySelector('td.status .status-note').textContent : '',
    look: [getComputedStyle(row.querySelector('td.status')).color,
           getComputedStyle(row.querySelector('td.status')).fontWeight].join(' '),
    fault: row.querySelector('td.fault').textContent,
}));
"""

READ_PREFERENCES = """
return Array.from(document.querySelectorAll('#preferences .scope-block')).map((scope) => ({
    scope: scope.querySelector('h3 .scope').textContent,
    declared: scope.querySelector('.declared').textContent,
    empty: scope.querySelector('.no-users') !== null,
    users: Array.from(scope.querySelectorAll('.user-block')).map((user) => ({
        user: user.querySelector('h4 .user').textContent,
        settings: Array.from(user.querySelectorAll('tr.setting')).map((row) => ({
            name: row.querySelector('td.name').textContent,
            value: row.querySelector('td.value').textContent,
            default: row.querySelector('td.default').textContent,
            origin: row.querySelector('td.origin').textContent,
        })),
    })),
}));
"""

# The element of the first (newest) request row shown whose user and key
# are the given ones, and a click on its toggle.
OPEN_REQUEST = """
const [method, user, key] = arguments;
for (const row of document.querySelectorAll('#requests-body tr.request')) {
    const u = row.querySelector('td.target .user'), k = row.querySelector('td.target .key');
    if (row.dataset.method === method && u && u.textContent === user && k && k.textContent === key) {
        if (!row.classList.contains('open')) { row.querySelector('button.expand').click(); }
        return row.nextElementSibling;
    }
}
return null;
"""


RECORD_REFUSALS = """
window.__refused = [];
document.addEventListener('securitypolicyviolation', (event) => {
    window.__refused.push(event.violatedDirective + ' ' + event.blockedURI);
});
"""

CLEAR_USER = """
const [scope, user] = arguments;
for (const block of document.querySelectorAll('#preferences .user-block')) {
    if (block.dataset.scope === scope && block.querySelector('h4 .user').textContent === user) {
        return block.querySelector('button.clear-user');
    }
}
return null;
"""


class BrowserCase(unittest.TestCase):
    """One emulator and one browser on its inspector page for the whole class."""

    token = None
    emulator_arguments = ()

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="brisvane-inspector-")
        cls.emulator = Emulator(cls.folder.name, token=cls.token, arguments=cls.emulator_arguments)
        cls.addClassCleanup(cls.folder.cleanup)
        cls.addClassCleanup(cls.emulator.stop)
        cls.driver = start_browser()
        cls.addClassCleanup(cls.driver.quit)
        # Anything the page's Content-Security-Policy refuses is noted, from
        # before the page's first line runs: the page must need nothing it
        # forbids, and markup from a value that reached the page would show here.
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_REFUSALS})
        cls.driver.get(cls.page_url())

    @classmethod
    def page_url(cls):
        return cls.emulator.url + "/_inspector/"

    def tearDown(self):
        self.assertEqual(self.driver.execute_script("return window.__refused"), [])

    def wait_for(self, condition, what):
        """The first truthy value of condition(), which is retried until then."""
        last = [None]

        def attempt(_):
            last[0] = condition()
            return last[0]

        try:
            return WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.1).until(attempt)
        except TimeoutException:
            self.fail(f"the page did not show {what}; last seen: {last[0]!r}")

    def requests_of(self, user):
        """The request rows of one user, oldest first."""
        rows = self.driver.execute_script(READ_REQUESTS)
        return [row for row in reversed(rows) if row["user"] == user]

    def user_block(self, scope, user):
        for shown in self.driver.execute_script(READ_PREFERENCES):
            if shown["scope"] == scope:
                for block in shown["users"]:
                    if block["user"] == user:
                        return block
        return None

    def open_request(self, method, user, key):
        """The detail row of a request, opened: its request and response bodies as shown."""
        detail = self.wait_for(lambda: self.driver.execute_script(OPEN_REQUEST, method, user, key),
                               f"a {method} of {key} for {user}")
        self.wait_for(detail.is_displayed, "the request's details")

        def shown(part):
            bodies = detail.find_elements(By.CSS_SELECTOR, f".{part} pre")
            return bodies[0].text if bodies else detail.find_element(By.CSS_SELECTOR, f".{part}").text

        return shown("request-body"), shown("response-body")

    def set_filter(self, element_id, text):
        field = self.driver.find_element(By.ID, element_id)
        field.clear()
        if text:
            field.send_keys(text)
        else:
            # clear() sends no input event; one keystroke and its undoing do.
            field.send_keys(" \b")

    def assert_nothing_injected(self):
        self.assertEqual(self.driver.execute_script("return typeof window.__injected"), "undefined")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#content script, #content img"), [])


class InspectorPageTest(BrowserCase):

    def test_library_session_shows_in_requests_table_newest_first(self):
        run_example(self.emulator, "demo-app", "alice")
        status, _ = cli(self.emulator, "demo-app", "alice", "get", "fontSize")
        self.assertEqual(status, 4)  # RequestFailed: 404, not stored

        # The example sets, reads, lists and clears theme; the listing is 400
        # while a declared setting (language) has no value of alice's.
        expected = [("PUT", "theme", "204"), ("GET", "theme", "200"), ("GET", None, "400"),
                    ("DELETE", "theme", "204"), ("GET", "fontSize", "404")]
        rows = self.wait_for(
            lambda: when(self.requests_of("alice"),
                         lambda rows: [(r["method"], r["key"], r["status"]) for r in rows] == expected),
            "alice's five requests in order")
        self.assertEqual([row["id"] for row in rows], sorted(row["id"] for row in rows))
        self.assertIn("(all settings)", rows[2]["target"])
        self.assertTrue(all(row["fault"] == "" for row in rows))

        request_body, response_body = self.open_request("PUT", "alice", "theme")
        self.assertEqual(json.loads(request_body), {"value": "dark"})
        self.assertIn("(empty)", response_body)
        request_body, response_body = self.open_request("GET", "alice", "fontSize")
        self.assertIn("preference not set", response_body)

        # Filtered on the server: only alice's 4xx answers are left.
        try:
            self.set_filter("filter-user", "alice")
            self.set_filter("filter-status", "4xx")
            self.wait_for(
                lambda: when(self.driver.execute_script(READ_REQUESTS),
                             lambda rows: {r["user"] for r in rows} == {"alice"}
                             and sorted(r["status"] for r in rows) == ["400", "404"]),
                "only alice's 400 and 404")
        finally:
            self.set_filter("filter-user", "")
            self.set_filter("filter-status", "")
        self.wait_for(lambda: len(self.requests_of("alice")) == 5, "every request again without the filters")

    def test_hostile_names_and_values_show_as_text(self):
        cli_set(self.emulator, "demo-app", HOSTILE_USER, "note", HOSTILE_VALUE)

        block = self.wait_for(lambda: self.user_block("demo-app", HOSTILE_USER), "the stored value")
        settings = {row["name"]: row for row in block["settings"]}
        self.assertEqual(settings["note"], {"name": "note", "value": HOSTILE_VALUE, "default": "—",
                                            "origin": "stored"})
        # The declared defaults, global and the scope's own, merged in.
        self.assertEqual(settings["language"], {"name": "language", "value": "en", "default": "en",
                                                "origin": "default"})
        self.assertEqual(settings["theme"]["value"], "light")
        self.assertEqual(settings["theme"]["origin"], "default")

        request_body, _ = self.open_request("PUT", HOSTILE_USER, "note")
        self.assertEqual(json.loads(request_body), {"value": HOSTILE_VALUE})

        # A body beyond what the emulator keeps is cut, here inside a tag.
        long_value = HOSTILE_VALUE * 60
        cli_set(self.emulator, "demo-app", HOSTILE_USER, "long", long_value)
        sent = json.dumps({"value": long_value}, separators=(",", ":"))
        request_body, _ = self.open_request("PUT", HOSTILE_USER, "long")
        self.assertEqual(request_body, sent[:4096])
        note = self.driver.execute_script(OPEN_REQUEST, "PUT", HOSTILE_USER, "long").find_element(
            By.CSS_SELECTOR, ".request-body .truncated")
        self.assertEqual(note.text, f"(truncated, {len(sent)} bytes in all)")
        self.assert_nothing_injected()

    def test_listing_with_defaults_looks_like_a_success_and_other_400s_like_failures(self):
        cli_set(self.emulator, "demo-app", "hana", "theme", "dark")
        cli(self.emulator, "demo-app", "hana", "list")  # 400: language is unset, its default returned
        listing = "/v2/preferences/demo-app/user/hana"
        failures = [("GET", listing, {"X-Emulator-Fault": "status=200"}, None),  # malformed: 400 must not be
                    ("GET", listing, {"X-Emulator-Fault": "status=400"}, None),
                    ("PUT", "/v1/preference/demo-app/user/hana/theme", {"Content-Type": "application/json"}, b"{")]
        for method, path, headers, body in failures:
            self.assertEqual(self.emulator.request(method, path, headers, body)[0], 400, (method, path, headers))

        rows = self.wait_for(lambda: when(self.requests_of("hana"), lambda rows: len(rows) == 5),
                             "hana's five requests")
        self.assertEqual([(r["method"], r["status"], r["note"]) for r in rows],
                         [("PUT", "204", ""), ("GET", "400", "defaults included"), ("GET", "400", ""),
                          ("GET", "400", ""), ("PUT", "400", "")])
        self.assertIn("(all settings)", rows[1]["target"])
        success, defaults, *real_400s = [row["look"] for row in rows]
        self.assertEqual(defaults, success)
        self.assertEqual(len(set(real_400s)), 1, real_400s)
        self.assertNotEqual(real_400s[0], success)

    def test_fault_toggle_and_settings_form(self):
        path = "/v1/preference/demo-app/user/dave/theme"
        status, _ = self.emulator.request("GET", path, {"X-Emulator-Fault": "status=503; retry-after=2"})
        self.assertEqual(status, 503)
        faulted = self.wait_for(lambda: self.requests_of("dave"), "the faulted request")[-1]
        self.assertEqual(faulted["status"], "503")
        self.assertIn("status=503", faulted["fault"])

        toggle = self.driver.find_element(By.ID, "faults-toggle")
        section = self.driver.find_element(By.ID, "faults-section")
        state = self.driver.find_element(By.ID, "faults-state")

        def switch():
            return section.get_attribute("data-enabled"), state.text, toggle.text, toggle.accessible_name

        # The state beside the button, what a click does on it.
        on = ("true", "Faults: on", "Turn off", "Turn off fault injection")
        off = ("false", "Faults: off", "Turn on", "Turn on fault injection")
        try:
            self.wait_for(lambda: switch() == on, "fault injection on")
            toggle.click()
            self.wait_for(lambda: switch() == off, "fault injection off")
            # Off means the header is not followed either.
            status, _ = self.emulator.request("GET", path, {"X-Emulator-Fault": "status=503"})
            self.assertEqual(status, 404)
            rows = self.wait_for(lambda: when(self.requests_of("dave"), lambda rows: len(rows) == 2),
                                 "the request served despite the header")
            self.assertEqual((rows[-1]["status"], rows[-1]["fault"]), ("404", ""))
            toggle.click()
            self.wait_for(lambda: switch() == on, "fault injection on again")
        finally:
            self.emulator.request("PUT", "/_inspector/api/faults", {"Content-Type": "application/json"},
                                  b'{"enabled":true}')

        # A refused change shows the emulator's reason, and changes nothing.
        status_field = self.driver.find_element(By.ID, "fault-status")
        status_field.clear()
        status_field.send_keys("999")
        self.driver.find_element(By.ID, "faults-apply").click()
        problem = self.driver.find_element(By.ID, "faults-error")
        self.wait_for(lambda: problem.is_displayed() and "status" in problem.text, "the emulator's error text")
        _, faults = self.emulator.request("GET", "/_inspector/api/faults")
        self.assertEqual(json.loads(faults)["status"], 503)

    def test_reset_everything_empties_the_store(self):
        cli_set(self.emulator, "demo-app", "bob", "theme", "dark")
        cli_set(self.emulator, "other-app", "carol", "fontSize", "14")
        cli_set(self.emulator, "other-app", "carol", "theme", "dark")
        cli_set(self.emulator, "other-app", "bob", "theme", "dark")
        self.wait_for(lambda: self.user_block("demo-app", "bob") and self.user_block("other-app", "carol")
                      and self.user_block("other-app", "bob"), "bob's and carol's preferences")

        # One user in one scope goes; the same user elsewhere and the others stay.
        self.driver.execute_script(CLEAR_USER, "other-app", "bob").click()
        WebDriverWait(self.driver, WAIT_SECONDS).until(expected_conditions.alert_is_present()).accept()
        self.wait_for(lambda: self.user_block("other-app", "bob") is None, "bob gone from other-app")
        self.assertIsNotNone(self.user_block("demo-app", "bob"))
        self.assertEqual(len(self.user_block("other-app", "carol")["settings"]), 3)

        self.driver.find_element(By.ID, "reset-all").click()
        WebDriverWait(self.driver, WAIT_SECONDS).until(expected_conditions.alert_is_present()).accept()

        scopes = self.wait_for(
            lambda: when(self.driver.execute_script(READ_PREFERENCES),
                         lambda scopes: all(not s["users"] for s in scopes)),
            "no stored preference")
        # A scope with declarations of its own stays, with its defaults;
        # one that only had stored values goes.
        self.assertEqual([(s["scope"], s["empty"]) for s in scopes], [("demo-app", True)])
        self.assertIn("theme = light", scopes[0]["declared"])
        self.assertEqual(cli(self.emulator, "demo-app", "bob", "get", "theme")[0], 4)

        # Forgetting the requests empties the list; the count goes on.
        self.driver.find_element(By.ID, "forget-requests").click()
        summary = self.driver.find_element(By.ID, "requests-summary")
        self.wait_for(lambda: not self.driver.execute_script(READ_REQUESTS) and "last 0 kept" in summary.text,
                      "an empty requests list")
        cli(self.emulator, "demo-app", "bob", "get", "theme")
        self.wait_for(lambda: [(r["method"], r["status"]) for r in self.driver.execute_script(READ_REQUESTS)]
                      == [("GET", "404")], "only the request sent since")


class InspectorScreenshot(BrowserCase):
    """The page after a short session of a few users, saved as a picture, when one is asked for."""

    @classmethod
    def setUpClass(cls):
        if not PROGRAMS.screenshot:
            raise unittest.SkipTest("no screenshot asked for (--screenshot FILE or BRISVANE_INSPECTOR_SCREENSHOT)")
        super().setUpClass()

    def test_screenshot_of_a_session(self):
        run_example(self.emulator, "demo-app", "alice")
        cli_set(self.emulator, "demo-app", "alice", "theme", "dark")
        cli_set(self.emulator, "demo-app", "bob", "language", "de")
        cli_set(self.emulator, "demo-app", "bob", "fontSize", "14")
        cli_set(self.emulator, "billing", "carol@example.net", "invoiceLanguage", "fr")
        cli(self.emulator, "demo-app", "bob", "get", "beta")
        cli(self.emulator, "demo-app", "bob", "list")
        self.emulator.request("PUT", "/v1/preference/demo-app/user/bob/theme",
                              {"X-Emulator-Fault": "status=503; retry-after=2"}, b'{"value":"dark"}')
        cli(self.emulator, "demo-app", "alice", "get", "theme")
        self.wait_for(lambda: len(self.driver.execute_script(READ_REQUESTS)) == 12, "the whole session")
        self.wait_for(lambda: self.user_block("billing", "carol@example.net"), "carol's preferences")
        self.open_request("PUT", "bob", "fontSize")
        # The page's own size, whatever the browser's window decorations take.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        self.assertTrue(self.driver.save_screenshot(PROGRAMS.screenshot))


class InspectorWithTokenTest(BrowserCase):
    """An emulator that demands a token: the page opened with it as the password."""

    token = "inspector-test-token"

    @classmethod
    def page_url(cls):
        address = urllib.parse.urlsplit(cls.emulator.url).netloc
        return f"http://any:{cls.token}@{address}/_inspector/"

    def test_page_reads_the_api_with_the_credentials_it_was_opened_with(self):
        cli_set(self.emulator, "demo-app", "erin", "theme", "dark")
        block = self.wait_for(lambda: self.user_block("demo-app", "erin"), "erin's preferences")
        self.assertIn({"name": "theme", "value": "dark", "default": "light", "origin": "stored"}, block["settings"])
        self.wait_for(lambda: [(r["method"], r["status"]) for r in self.requests_of("erin")] == [("PUT", "204")],
                      "erin's request")
        self.assertFalse(self.driver.find_element(By.ID, "auth-message").is_displayed())


class InspectorShortHistoryTest(BrowserCase):
    """An emulator that keeps only three requests: the page keeps no more either."""

    emulator_arguments = ("--inspector-history", "3")

    def test_page_keeps_only_as_many_requests_as_the_emulator(self):
        cli_set(self.emulator, "demo-app", "gina", "theme", "dark")
        self.wait_for(lambda: self.requests_of("gina"), "the first request")
        run_example(self.emulator, "demo-app", "gina")
        summary = self.driver.find_element(By.ID, "requests-summary")
        self.wait_for(lambda: [(r["method"], r["status"]) for r in self.requests_of("gina")]
                      == [("GET", "200"), ("GET", "400"), ("DELETE", "204")]
                      and summary.text == "5 recorded in all, last 3 kept (at most 3)", "the three newest requests")


class InspectorEmulatorStoppedTest(BrowserCase):

    def test_page_says_when_the_emulator_cannot_be_reached(self):
        connection = self.driver.find_element(By.ID, "connection")
        self.wait_for(lambda: connection.get_attribute("data-state") == "live", "the page live")
        self.emulator.stop()
        self.wait_for(lambda: connection.get_attribute("data-state") == "unreachable"
                      and "Cannot reach the emulator" in connection.text, "that the emulator is gone")


# What a page of another site can try against the emulator's stop, each
# attempt awaited: a POST needs no consent (a "simple" request), a PUT needs
# a CORS preflight.
TRY_TO_STOP = """
const [url, done] = [arguments[0], arguments[arguments.length - 1]];
const outcome = (attempt) => attempt.then(() => 'sent', (failure) => 'refused: ' + failure.name);
Promise.all([
    outcome(fetch(url, {method: 'POST', mode: 'no-cors'})),
    outcome(fetch(url, {method: 'POST', mode: 'no-cors', body: 'x', headers: {'Content-Type': 'text/plain'}})),
    outcome(fetch(url, {method: 'PUT'})),
]).then(done);
"""


class OtherSite:
    """A site of its own, http://localhost:PORT/, serving one empty page."""

    def __init__(self):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>Another site</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.url = f"http://localhost:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CrossSiteStopTest(BrowserCase):
    """Another site's page, open in the same browser, cannot stop the emulator."""

    def test_another_sites_page_cannot_stop_the_emulator(self):
        site = OtherSite()
        self.addCleanup(site.close)
        self.driver.get(site.url)
        outcomes = self.driver.execute_async_script(TRY_TO_STOP, self.emulator.url + "/_emulator/shutdown")
        # The POSTs reach the emulator (a no-cors answer is opaque); the PUT
        # never leaves the browser.
        self.assertEqual(outcomes, ["sent", "sent", "refused: TypeError"])
        time.sleep(0.5)  # a stop, had one been asked, comes a moment after the answer
        self.assertIsNone(self.emulator.process.poll(), "the emulator stopped")
        status, _ = self.emulator.request("GET", "/v2/preferences/demo-app/user/nobody")
        self.assertEqual(status, 400)  # served: only the declared defaults


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--emulator", default=os.environ.get("BRISVANE_EMULATOR"))
    parser.add_argument("--cli", default=os.environ.get("BRISVANE_CLI"))
    parser.add_argument("--example", default=os.environ.get("BRISVANE_EXAMPLE"))
    parser.add_argument("--screenshot", default=os.environ.get("BRISVANE_INSPECTOR_SCREENSHOT"))
    parser.add_argument("--chromium", default=os.environ.get("BRISVANE_CHROMIUM", "/usr/bin/chromium"))
    parser.add_argument("--chromedriver", default=os.environ.get("BRISVANE_CHROMEDRIVER", "/usr/bin/chromedriver"))
    known, rest = parser.parse_known_args()
    missing = [name for name in ("emulator", "cli", "example") if not getattr(known, name)]
    if missing:
        parser.error("missing: " + ", ".join("--" + name for name in missing))
    vars(PROGRAMS).update(vars(known))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
