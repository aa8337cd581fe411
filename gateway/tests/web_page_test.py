#!/usr/bin/env python3
"""The gateway's page in a real browser: headless chromium driven through
Selenium, the gateway on two simulated lines and a real mosquitto, all on
127.0.0.1.

It opens the page and sees a value change without a reload, a station fail
when its simulator is stopped (SIGSTOP: it hears but never answers), a
write done and its result, a write the write desk refuses, an empty or
unreadable box that sends nothing, and, with the gateway restarted under
--read-only, a write the web server refuses. Before that, a page of another
origin (127.0.0.2, served by this test) tries to write in the same browser
and nothing is written; and the page's event stream, refused while every
stream is taken and cut by the restart, comes back by itself. Last, with a
token, the page asks for it once and goes on with a session cookie.

--screenshot PATH (or KAVIROS_SCREENSHOT=PATH) saves the page, as the test left it before the restart,
to PATH (docs/gateway-page.png is one); nothing is written without it.
Exit status 0 passed, 1 failed; a missing browser, driver or Selenium is a
failure that names it (scripts/install-deps.sh installs them): a skip here
would pass a run that never looked at the page.
"""
import argparse
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HANG_GUARD = 60  # seconds; a failure when it runs out


def missing_browser():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium"
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            return program
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition):
    until = time.monotonic() + HANG_GUARD
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("never came: " + what)


class Rig:
    """mosquitto, a simulator per line and the gateway, each a process."""

    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.processes = []
        self.broker_port = free_port()
        self.http_port = free_port()
        self.gateway = None

    def spawn(self, argv, name):
        log = open(os.path.join(self.folder, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.processes.append(p)
        return p

    def start(self):
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n"
                    % self.broker_port)
        self.spawn([self.args.mosquitto, "-c", conf], "mosquitto")
        wait_for("mosquitto", lambda: self.listening(self.broker_port))
        # Line 1's station heats up: its temperature moves by itself.
        self.sim1 = self.spawn([self.args.sim, "--stations", "01",
                                "--link", self.port("line1")], "sim1")
        self.sim2 = self.spawn([self.args.sim, "--stations", "03", "--freeze",
                                "--link", self.port("line2")], "sim2")
        for line in ("line1", "line2"):
            wait_for("simulator of " + line,
                     lambda: os.path.exists(self.port(line)))
        self.plant = os.path.join(self.folder, "plant.toml")
        with open(self.plant, "w") as f:
            f.write(self.plant_text())

    def port(self, line):
        return os.path.join(self.folder, line)

    def plant_text(self):
        return f"""[gateway]
name = "hall"
[broker]
host = "127.0.0.1"
port = {self.broker_port}
[http]
listen = "127.0.0.1:{self.http_port}"
writes = true
[[line]]
name = "line1"
port = "{self.port('line1')}"
timeout_ms = 200
slow_poll_ms = 1000
[[line.variable]]
name = "temperature"
address = "01F0"
scale = 0.1
unit = "degC"
interval_ms = 200
[[line.variable]]
name = "output"
address = "01F2"
unit = "%"
interval_ms = 200
[[line.variable]]
name = "target"
address = "0100"
scale = 0.1
unit = "degC"
writable = true
min = 0
max = 300
interval_ms = 500
[[line]]
name = "line2"
port = "{self.port('line2')}"
timeout_ms = 200
slow_poll_ms = 1000
[[line.variable]]
name = "temperature"
address = "03F0"
scale = 0.1
unit = "degC"
interval_ms = 200
"""

    def start_gateway(self, *flags):
        self.gateway = self.spawn(
            [self.args.gateway, self.plant, "--driver", self.args.driver,
             *flags], "gateway")
        wait_for("the web server", lambda: self.listening(self.http_port))

    def stop_gateway(self):
        self.gateway.send_signal(signal.SIGTERM)
        self.gateway.wait(HANG_GUARD)
        wait_for("the port free",
                 lambda: not self.listening(self.http_port))

    @staticmethod
    def listening(port):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()


# Another site the operator visits while the page is open: it tries a
# no-cors fetch, a JSON fetch (which needs a preflight) and a text/plain
# form whose field name carries JSON, as a page can without any script
# permission.
HOSTILE_PAGE = """<!DOCTYPE html>
<html><body>
<form id="form" method="POST" enctype="text/plain" action="{url}">
<input name='{{"value":166.6,"id":"evil-form","x":"' value='"}}'>
</form>
<script>
const url = "{url}";
window.tries = [];
fetch(url, {{method: "POST", mode: "no-cors", body: "144.4"}})
  .then(() => tries.push("no-cors answered"), e => tries.push("no-cors failed"));
fetch(url, {{method: "POST", headers: {{"Content-Type": "application/json"}},
             body: JSON.stringify({{value: 155.5, id: "evil-json"}})}})
  .then(r => tries.push("json " + r.status), e => tries.push("json failed"));
</script>
</body></html>
"""


def serve_hostile(folder, gateway_port):
    """Serves HOSTILE_PAGE at http://127.0.0.2:<port>/; returns the server
    and its address."""
    site = os.path.join(folder, "site")
    os.makedirs(site)
    url = "http://127.0.0.1:%d/api/lines/line1/target/set" % gateway_port
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(HOSTILE_PAGE.format(url=url))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=site, **k)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.2:%d/" % server.server_address[1]


def take_every_stream(port):
    """Opens event streams until the gateway refuses one; returns the open
    ones."""
    streams = []
    while len(streams) < 64:
        s = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status = s.recv(64).split(b" ")[1]
        if status != b"200":
            s.close()
            return streams
        streams.append(s)
    raise AssertionError("the gateway never refused an event stream")


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,900",
                     "--no-first-run", "--disable-extensions",
                     "--disable-background-networking"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                            options=options)


def run(args, folder):
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    # Live updates redraw rows: an element found a moment ago may be gone
    # when it is used, so each use finds it again, by the wait that already
    # passes over stale elements (wrapped: the answer may be falsy).
    def fresh(action):
        return wait.until(lambda d: (action(),))[0]

    rig = Rig(args, folder)
    driver = None
    try:
        rig.start()
        rig.start_gateway()
        driver = browser()
        wait = WebDriverWait(
            driver, HANG_GUARD, poll_frequency=0.05,
            ignored_exceptions=[StaleElementReferenceException])
        url = "http://127.0.0.1:%d/" % rig.http_port

        # Another origin's page in the same browser: nothing it sends is
        # written (the own page's write below is the only one done).
        hostile, hostile_url = serve_hostile(folder, rig.http_port)
        driver.get(hostile_url)
        wait.until(lambda d: len(d.execute_script("return window.tries;")) == 2)
        print("another origin's fetches:",
              driver.execute_script("return window.tries;"))
        driver.find_element(By.ID, "form").submit()
        wait.until(lambda d: d.current_url.startswith(url))
        wait.until(lambda d: "another origin" in d.page_source)
        print("another origin's form:", driver.find_element(
            By.TAG_NAME, "body").text)
        hostile.shutdown()

        # Every stream taken: the page's is refused, it says so, and it
        # comes back by itself once one is free.
        taken = take_every_stream(rig.http_port)
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "live")
                   .get_attribute("data-state") == "disconnected")
        print("stream refused:", driver.find_element(By.ID, "live").text)
        for s in taken:
            s.close()

        def cell(line, variable, what):
            return driver.find_element(
                By.CSS_SELECTOR,
                f'tr[data-line="{line}"][data-variable="{variable}"] {what}')

        def station(line, number):
            return driver.find_element(
                By.CSS_SELECTOR,
                f'.chip[data-line="{line}"][data-station="{number}"]')

        wait.until(lambda d: d.find_element(By.ID, "live")
                   .get_attribute("data-state") == "live")
        wait.until(lambda d: d.find_element(By.ID, "broker-state")
                   .get_attribute("data-state") == "connected")
        wait.until(lambda d: cell("line1", "temperature", ".quality")
                   .get_attribute("data-state") == "good")
        # A mark in this document: gone, should the page load again.
        driver.execute_script("window.kavirosMark = 1;")
        first = fresh(lambda: cell("line1", "temperature", ".value").text)
        wait.until(lambda d: cell("line1", "temperature", ".value").text
                   not in ("", first, "\u2013"))
        assert driver.execute_script("return window.kavirosMark;") == 1, \
            "the page loaded again"
        print("value changed without a reload: %s -> %s"
              % (first,
                 fresh(lambda: cell("line1", "temperature", ".value").text)))

        # Line 2's simulator stops: its station fails, its value leaves good.
        wait.until(lambda d: station("line2", "03")
                   .get_attribute("data-state") == "ok")
        os.kill(rig.sim2.pid, signal.SIGSTOP)
        wait.until(lambda d: station("line2", "03")
                   .get_attribute("data-state") == "failed")
        wait.until(lambda d: cell("line2", "temperature", ".quality")
                   .get_attribute("data-state") in ("stale", "failed"))
        assert fresh(lambda: station("line1", "01")
                     .get_attribute("data-state")) == "ok"
        print("station 03 of line2:",
              fresh(lambda: station("line2", "03")
                    .get_attribute("data-state")))

        def write(value):
            def once():
                box = cell("line1", "target", "input[name=value]")
                box.clear()
                box.send_keys(value)
                cell("line1", "target", "button").click()
            fresh(once)

        # The first result row holding `text`: its text and its chip's
        # state, or None.
        def result_row(text):
            def once():
                for r in driver.find_elements(By.CSS_SELECTOR, "#results tr"):
                    if text in r.text:
                        chips = r.find_elements(By.CSS_SELECTOR, ".result")
                        state = (chips[0].get_attribute("data-state")
                                 if chips else None)
                        return r.text, state
                return None
            return fresh(once)

        # An emptied or unreadable box sends nothing and says why.
        driver.execute_script("""
            window.setsSent = 0;
            const send = window.fetch;
            window.fetch = (u, o) => {
              if (String(u).endsWith("/set")) window.setsSent++;
              return send(u, o);
            };""")
        for entry in ("", "-", "1e"):
            write(entry)
            note = fresh(lambda: cell("line1", "target", ".note").text)
            assert "nothing sent" in note, (entry, note)
            print("box %r: %s" % (entry, note))
        assert driver.execute_script("return window.setsSent;") == 0

        write("42.5")
        wait.until(lambda d: result_row("line1/target") is not None)
        row_text, state = result_row("line1/target")
        assert state == "ok", row_text
        assert "42.5" in row_text, row_text
        wait.until(lambda d: cell("line1", "target", ".value").text == "42.5")
        assert driver.execute_script("return window.setsSent;") == 1
        print("write done:", row_text)
        rows = fresh(lambda: [r.text for r in driver.find_elements(
            By.CSS_SELECTOR, "#results tr")])
        assert len(rows) == 1 and "evil" not in rows[0], rows

        write("999")
        wait.until(lambda d: d.find_elements(
            By.CSS_SELECTOR, '#results .result[data-state="refused"]'))
        def first_refused():
            refused = driver.find_elements(
                By.CSS_SELECTOR, '#results .result[data-state="refused"]')
            return ((refused[0].text,
                     refused[0].find_element(By.XPATH, "../..").text)
                    if refused else None)
        refused = fresh(first_refused)
        assert refused and refused[0] == "refused", refused
        print("write refused by the write desk:", refused[1])

        if args.screenshot:
            driver.save_screenshot(args.screenshot)
            print("screenshot:", args.screenshot)

        # Under --read-only the web server itself refuses. The open page
        # says it is cut off meanwhile and picks the stream up again.
        os.kill(rig.sim2.pid, signal.SIGCONT)
        rig.stop_gateway()
        wait.until(lambda d: d.find_element(By.ID, "live")
                   .get_attribute("data-state") == "disconnected")
        rig.start_gateway("--read-only")
        wait.until(lambda d: d.find_element(By.ID, "mode").text == "read-only")
        assert driver.execute_script("return window.kavirosMark;") == 1, \
            "the page loaded again"
        wait.until(lambda d: d.find_element(By.ID, "live")
                   .get_attribute("data-state") == "live")
        print("stream back after the restart, without a reload")
        wait.until(lambda d: cell("line1", "target", ".quality")
                   .get_attribute("data-state") == "good")
        write("12")
        wait.until(lambda d: result_row("HTTP 403") is not None)
        print("write refused under --read-only:", result_row("HTTP 403")[0])
        assert fresh(lambda: cell("line1", "target", ".value").text) == "42.5"

        # With a token the page asks for it once and keeps a session
        # cookie, which no script can read; no token in any URL.
        token = "s3cret-0123456789abcdef"
        with open(os.path.join(folder, "token"), "w") as f:
            f.write(token + "\n")
        with open(rig.plant, "w") as f:
            f.write(rig.plant_text().replace(
                "writes = true\n",
                'writes = true\ntoken_file = "%s"\n'
                % os.path.join(folder, "token")))
        rig.stop_gateway()
        rig.start_gateway()
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "signin").is_displayed())
        box = driver.find_element(By.ID, "token")
        box.send_keys("s3cret-wrong-wrong-wrong")
        driver.find_element(By.CSS_SELECTOR, "#signin-form button").click()
        wait.until(lambda d: "401" in d.find_element(By.ID, "signin-note").text)
        box.send_keys(token)
        driver.find_element(By.CSS_SELECTOR, "#signin-form button").click()
        wait.until(lambda d: d.find_element(By.ID, "live")
                   .get_attribute("data-state") == "live")
        assert not driver.find_element(By.ID, "signin").is_displayed()
        assert driver.execute_script("return document.cookie;") == ""
        assert token not in driver.current_url
        print("signed in with the token; the session cookie is HttpOnly")
    finally:
        if driver is not None:
            driver.quit()
        rig.stop()


def run_in_folder(name, prefix, run, args):
    """Runs `run(args, folder)` in a fresh folder; a failure prints the
    logs left there. The exit status of a test program."""
    missing = missing_browser()
    if missing:
        print("%s: %s is missing (scripts/install-deps.sh)" % (name, missing))
        return 1
    with tempfile.TemporaryDirectory(prefix=prefix) as folder:
        try:
            run(args, folder)
        except Exception as e:  # every failure, with the logs behind it
            print("%s failed: %r" % (name, e))
            for log in sorted(os.listdir(folder)):
                if log.endswith(".log"):
                    with open(os.path.join(folder, log)) as f:
                        print("--- %s\n%s" % (log, f.read()[-3000:]))
            return 1
    print("%s passed" % name)
    return 0


def rig_arguments():
    """The programs a rig starts, as CTest passes them."""
    parser = argparse.ArgumentParser()
    for program in ("--gateway", "--sim", "--driver", "--mosquitto"):
        parser.add_argument(program, required=True)
    return parser


def main():
    parser = rig_arguments()
    parser.add_argument("--screenshot",
                        default=os.environ.get("KAVIROS_SCREENSHOT"))
    return run_in_folder("web page test", "kaviros-web-", run,
                         parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
