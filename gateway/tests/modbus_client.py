#!/usr/bin/python3
"""A second Modbus TCP client for the gateway's tests, on Debian's pymodbus.

Usage: modbus_client.py PORT CASES

CASES is a JSON list; each case {"fn": 3|4|6|16, "address": n, "count": n,
"values": [...], "unit": n} is sent on one connection, in order. Prints a
JSON list with one outcome per case: {"registers": [...]} for a read,
{"written": true} for a write's normal reply, {"exception": code}, or
{"error": "..."} when no reply came.
"""

import json
import sys

from pymodbus.client import ModbusTcpClient


def run(client, case):
    fn = case["fn"]
    unit = case.get("unit", 1)
    address = case["address"]
    if fn == 3:
        reply = client.read_holding_registers(address, case["count"], slave=unit)
    elif fn == 4:
        reply = client.read_input_registers(address, case["count"], slave=unit)
    elif fn == 6:
        reply = client.write_register(address, case["values"][0], slave=unit)
    elif fn == 16:
        reply = client.write_registers(address, case["values"], slave=unit)
    else:
        return {"error": "no such function in this client: %d" % fn}
    if reply is None or not hasattr(reply, "isError"):
        return {"error": repr(reply)}
    if reply.isError():
        code = getattr(reply, "exception_code", None)
        if code is None:
            return {"error": repr(reply)}
        return {"exception": code}
    if fn in (3, 4):
        return {"registers": list(reply.registers)}
    return {"written": True}


def main():
    port = int(sys.argv[1])
    cases = json.loads(sys.argv[2])
    # A write's reply waits for the controller: a second's slack beyond
    # the driver's attempts.
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=30, retries=0)
    if not client.connect():
        print(json.dumps([{"error": "no connection"}] * len(cases)))
        return 1
    outcomes = []
    for case in cases:
        try:
            outcomes.append(run(client, case))
        except Exception as error:  # a lost connection, a time-out
            outcomes.append({"error": "%s: %s" % (type(error).__name__, error)})
    client.close()
    print(json.dumps(outcomes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
