#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmark of the control port on this PC's loopback: a station's key to its byte on the line
# (median and 99th percentile), and the panel's turns while a station beats against none, in
# paired rounds so that the machine's noise cancels. Prints figures; this is not a test.
#   station_bench.py [SECONDS per round, default 3]      KARUSSELL_BIN names the programs' folder

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "control_door"))
from station_test import Panel  # noqa: E402  the tests' harness: the panel, its trace, a station

KEYS = 200
ROUNDS = 5
KEY_GOAL_MS = 10.0
TURNS_GOAL = 0.95


def key_latencies(panel, token):
    """Each key from the moment its request leaves to its energy byte on the line, in ms, over a
    connection that is kept."""
    connection = panel.connection()  # kept open, as a station's page keeps its connection
    assert panel.keys(token, "right", connection) == 204
    sent = []
    for i in range(KEYS):
        key = "up" if i % 2 == 0 else "down"
        before = len(panel.trace.energies())
        sent.append(time.monotonic_ns())
        assert panel.keys(token, key, connection) == 204
        time.sleep(0.06)  # within 20 keys a second, and a beat each time
    panel.wait_beating(token, "the last key's byte", lambda: len(panel.trace.energies()) >= before + 1)
    connection.close()
    energies = panel.trace.energies()[-KEYS:]
    return [(at - s) / 1e6 for (at, _), s in zip(energies, sent)]


def turns_per_second(panel, seconds, token=None):
    start_requests = requests(panel)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if token:
            panel.beat(token)
        time.sleep(0.1)
    time.sleep(1.2)  # the trace reaches its file at least once a second
    return (requests_until(panel, start_requests, seconds)) / seconds


def requests(panel):
    return [int(line.split()[0]) for line in panel.trace.lines()[1:] if " request w " in line]


def requests_until(panel, before, seconds):
    first = len(before)
    later = requests(panel)[first:]
    if not later:
        return 0
    return sum(1 for at in later if at - later[0] <= seconds * 1e6)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    with tempfile.TemporaryDirectory() as folder:
        panel = Panel(folder)
        try:
            token = panel.pair()
            latencies = sorted(key_latencies(panel, token))
            median = statistics.median(latencies)
            p99 = latencies[int(len(latencies) * 0.99) - 1]
            ratios = []
            for _ in range(ROUNDS):
                alone = turns_per_second(panel, seconds)
                again = panel.pair() if not panel.state()["controller"] else token
                token = again
                beating = turns_per_second(panel, seconds, token)
                ratios.append(beating / alone if alone else 0)
        finally:
            panel.close()
    ratio = statistics.median(ratios)
    print("station: a key to its byte on the line  median %.1f ms  99th %.1f ms  (goal < %.0f ms at the 99th)%s"
          % (median, p99, KEY_GOAL_MS, "" if p99 < KEY_GOAL_MS else "  MISSED"))
    print("station: the panel's turns with a station beating, against none  %.3f  (goal >= %.2f)%s"
          % (ratio, TURNS_GOAL, "" if ratio >= TURNS_GOAL else "  MISSED"))
    return 0 if p99 < KEY_GOAL_MS and ratio >= TURNS_GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
