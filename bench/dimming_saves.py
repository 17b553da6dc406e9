#!/usr/bin/env python3
"""Dimming benchmark: Kest 80 0E over TCP port 3001 to the booted controller (signfw, in virtual
time), each answered once SYSTEM.XML is saved on the card and in the flash. Prints the median
time of a dimming's round trip in runs of a few hundred, and the dimmings per second. Not a test.

    SIGNFW=build-rel/signfw python3 bench/dimming_saves.py [runs] [dimmings per run]
"""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, run  # noqa: E402


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    address = "127.0.%d.%d" % (40 + os.getpid() % 200, 2 + os.getpid() % 250)
    per_dimming = []
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "state")
        r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "64"])
        if r.returncode != 0:
            sys.exit(r.stdout + r.stderr)
        with Controller(state, "--time", "virtual", "--bind", address) as controller:
            controller.wait_for("Executing RW7305916")
            kest.wait_for_kest(address, 3001)
            client = kest.KestClient(kest.TcpTransport(address, 3001, timeout=10.0), timeout=20.0, tries=1)
            for _ in range(runs):
                start = time.monotonic()
                for n in range(count):
                    if kest.set_dimming(client, False, 10 + n % 80) != 0:
                        sys.exit("a dimming was not saved")
                per_dimming.append((time.monotonic() - start) / count)
            client.close()
    median = statistics.median(per_dimming)
    print("dimming over TCP 3001 (a SYSTEM.XML save): median %.3f ms, %.0f per second  runs %s"
          % (median * 1e3, 1 / median, " ".join("%.3f" % (t * 1e3) for t in per_dimming)))


if __name__ == "__main__":
    main()
