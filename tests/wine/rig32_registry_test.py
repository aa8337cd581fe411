#!/usr/bin/env python3
"""Exactly the tests that run 32-bit code go through the 32-bit rig's gate,
and each of them is skipped, with the reason, when the answer is "cannot".

    rig32_registry_test.py CTEST BUILD_DIR

A test runs 32-bit code when its command runs Wine with "--arch win32"; it
is gated when its command goes through "rig32.sh run".
"""
import json
import os
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
registry = json.loads(
    subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                   check=True, capture_output=True, text=True).stdout)

failures = []
gated_names = []


def follows(command, first, second):
    return any(a.endswith(first) and b == second
               for a, b in zip(command, command[1:]))


for test in registry["tests"]:
    name = test["name"]
    command = test.get("command", [])
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    gated = follows(command, "rig32.sh", "run")
    runs32 = follows(command, "--arch", "win32")
    skip_code = properties.get("SKIP_RETURN_CODE")
    if runs32 != gated:
        failures.append(f"{name}: runs 32-bit code: {runs32}, gated: {gated}")
    if gated and skip_code != 77:
        failures.append(f"{name}: gated, but SKIP_RETURN_CODE is {skip_code}")
    if not gated and skip_code is not None:
        failures.append(f"{name}: not gated, but SKIP_RETURN_CODE is {skip_code}")
    if not gated:
        continue
    gated_names.append(name)
    forced = subprocess.run(command, capture_output=True, text=True,
                            timeout=60,
                            env=dict(os.environ, KAVIROS_RIG32_FORCE_CANNOT="1"))
    output = forced.stdout + forced.stderr
    if forced.returncode != 77:
        failures.append(f"{name}: under a forced 'cannot' exited "
                        f"{forced.returncode}, not 77: {output}")
    elif "32-bit rig: not run here: " not in output:
        failures.append(f"{name}: skipped without the reason: {output}")

for expected in ("windows_i686_serial_lines_under_wine",
                 "windows_i686_e2e_under_wine"):
    if expected not in gated_names:
        failures.append(f"{expected} is not among the gated tests")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print("gated, and skipped under a forced 'cannot':", ", ".join(gated_names))
