#!/usr/bin/python3
"""The demo's page step: a screenshot of melbax-gateway's web page with its
values filled in.

    scripts/page-screenshot.py URL PNG

The page fills in from its event stream, which stays open, so a browser
that waits for the network to go quiet waits for ever. Headless chromium
is driven through Selenium instead: the picture is taken once the page is
live and every variable shows a value, and those values are printed, one
"name value unit" a line. Exit status 0 with the picture written, 1 with
the reason on standard error (nothing is written then).

Debian's chromium, chromium-driver and python3-selenium
(scripts/install-deps.sh); the profile is a new empty folder each time, and
the browser is started so that it works as root and on a machine without a
GPU or a desktop session.
"""
import os
import shutil
import sys
import tempfile

HANG_GUARD = 30  # seconds: a page that never fills in is a failure

CHROMIUM_FLAGS = (
    "--headless=new",
    "--no-sandbox",  # the sandbox refuses to start as root
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
)
# The picture's size, set on the page itself: a headless window of that
# size shows less of the page.
WIDTH, HEIGHT = 1280, 700


def missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium"
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            return program
    return None


# Each variable's row as "name value unit" once every row shows a value,
# else None. One script, so that a redraw between reads cannot tear it.
FILLED_ROWS = """
if (document.querySelector("#live")?.dataset.state !== "live") return null;
const rows = [...document.querySelectorAll("tr[data-variable]")];
if (rows.length === 0) return null;
const out = [];
for (const row of rows) {
  const value = row.querySelector(".value")?.textContent ?? "";
  if (value === "" || value === "\\u2013") return null;
  out.push([row.dataset.line, row.dataset.variable, value,
            row.children[2]?.textContent ?? ""].join(" ").trim());
}
return out;
"""


def shoot(url, png, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument("--window-size=%d,%d" % (WIDTH, HEIGHT))
    options.add_argument("--user-data-dir=" + profile)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                              options=options)
    try:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1,
            "mobile": False})
        driver.set_page_load_timeout(HANG_GUARD)
        driver.get(url)
        rows = WebDriverWait(driver, HANG_GUARD, poll_frequency=0.05).until(
            lambda d: d.execute_script(FILLED_ROWS),
            "the page never showed a value in every row")
        picture = driver.get_screenshot_as_png()
    finally:
        driver.quit()
    # Written beside the target and renamed: a half-written picture is
    # never left under its name.
    partial = png + ".part"
    try:
        with open(partial, "wb") as f:
            f.write(picture)
        os.replace(partial, png)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise
    return rows


def main(argv):
    if len(argv) != 3:
        print("usage: page-screenshot.py URL PNG", file=sys.stderr)
        return 1
    url, png = argv[1], argv[2]
    lacking = missing()
    if lacking:
        print("page-screenshot: %s is missing (scripts/install-deps.sh)"
              % lacking, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="kaviros-chromium-") as profile:
        try:
            rows = shoot(url, png, profile)
        except Exception as e:  # every failure, said in one line
            print("page-screenshot: %s" % (str(e).strip().splitlines() or
                                           [type(e).__name__])[0],
                  file=sys.stderr)
            return 1
    for row in rows:
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
