#!/usr/bin/env python3
"""The demo's page step (scripts/page-screenshot.py) as the demo runs it,
on the gateway's page over two simulated lines and a real mosquitto, all on
127.0.0.1: it must leave a PNG of the browser's window, and the values it
says the page showed must be numbers, one for every variable of the plant.

Exit status 0 passed, 1 failed; a missing browser, driver or Selenium is a
failure that names it, as in web_page_test.py.
"""
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache beside the sources
from web_page_test import (  # noqa: E402
    HANG_GUARD, Rig, rig_arguments, run_in_folder)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WINDOW = (1280, 700)  # the step's picture size
VARIABLES = {"line1 temperature", "line1 output", "line1 target",
             "line2 temperature"}


def check(shot, output):
    with open(shot, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_SIGNATURE, "not a PNG: %r" % head[:8]
    # The first chunk is IHDR, width and height big-endian.
    assert head[12:16] == b"IHDR", "no IHDR first: %r" % head[12:16]
    size = struct.unpack(">II", head[16:24])
    assert size == WINDOW, "picture of %dx%d" % size
    shown = {}
    for row in output.splitlines():
        line, variable, value = row.split()[:3]
        shown[line + " " + variable] = float(value)
    assert set(shown) == VARIABLES, "values shown: %r" % shown
    return shown


def run(args, folder):
    rig = Rig(args, folder)
    try:
        rig.start()
        rig.start_gateway()
        shot = os.path.join(folder, "page.png")
        step = subprocess.run(
            [sys.executable, args.step,
             "http://127.0.0.1:%d/" % rig.http_port, shot],
            capture_output=True, text=True, timeout=3 * HANG_GUARD)
        assert step.returncode == 0, \
            "the step failed (%d): %s" % (step.returncode, step.stderr)
        assert not os.path.exists(shot + ".part"), "a partial picture is left"
        print("page step: %s" % check(shot, step.stdout))
    finally:
        rig.stop()


def main():
    parser = rig_arguments()
    parser.add_argument("--step", required=True)
    return run_in_folder("demo page test", "kaviros-demo-page-", run,
                         parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
