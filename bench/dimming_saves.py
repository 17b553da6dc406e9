#!/usr/bin/env python3
"""Dimming benchmark: Kest 80 0E over TCP port 3001 to the booted controller (signfw, in virtual
time), each answered once SYSTEM.XML is saved on the card and in the flash. Prints the median
time of a dimming's round trip in runs of a few hundred and the dimmings per second; as the
yardstick, the median time of an fdatasync of a 512-byte write to a file on the file system of
the state folders, measured before the first run and after each; and how many such syncs a
dimming costs (each run against the mean of the yardsticks beside it, the median of the runs).
Then, counted rather than timed, the fdatasyncs a dimming makes: a controller of each program run
under strace (-f -e trace=fdatasync), the syncs between the connection of a client before its
dimmings and one after them, per dimming. With several programs (builds before a change and one
after), each round runs them all, one after the other, so that a busy machine weighs on each
alike. Not a test.

    dimming_saves.py [--runs N] [--dimmings N] [--counted N] [PROGRAM ...]

PROGRAM defaults to $SIGNFW."""
import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
from booted_controller import BootedController  # noqa: E402

SYNCS_PER_ROUND = 200


def synced_writes(folder, count):
    """Seconds per fdatasync of a 512-byte write into a file of the folder, written whole and
    synced before (so that, as in a card image, a write takes no new blocks)."""
    path = os.path.join(folder, "sync-yardstick.bin")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.write(fd, bytes(1 << 20))
        os.fsync(fd)
        block = bytes(range(256)) * 2
        start = time.monotonic()
        for n in range(count):
            os.pwrite(fd, block, (n * 4096) % (1 << 20))
            os.fdatasync(fd)
        return (time.monotonic() - start) / count
    finally:
        os.close(fd)
        os.unlink(path)


class Dimmer(BootedController):
    """A booted controller of one program and the times of its runs."""

    def __init__(self, program, folder, number):
        super().__init__(program, folder, number)
        self.times = []
        self.syncs = []  # each run's time per dimming in syncs of the yardstick

    def run(self, count):
        client = kest.KestClient(kest.TcpTransport(self.address, 3001, timeout=10.0), timeout=20.0, tries=1)
        try:
            start = time.monotonic()
            for n in range(count):
                if kest.set_dimming(client, False, 10 + n % 80) != 0:
                    sys.exit("%s: a dimming was not saved" % self.program)
            self.times.append((time.monotonic() - start) / count)
        finally:
            client.close()


def counted_syncs(program, folder, number, count):
    """fdatasyncs per dimming of a controller of the program run under strace, counted in its
    record before and after count dimmings (strace writes each call's line before the traced
    thread goes on, so a dimming's syncs are there once it is answered)."""
    trace = os.path.join(folder, "syncs%d.trace" % number)
    controller = BootedController(program, folder, number,
                                  prefix=["strace", "-f", "-qq", "-e", "trace=fdatasync", "-o", trace])

    def syncs():
        with open(trace) as f:
            return sum(1 for line in f if "fdatasync(" in line)

    try:
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=10.0), timeout=20.0, tries=1)
        try:
            counts = []
            for n in range(count + 1):
                if kest.set_dimming(client, False, 10 + n % 80) != 0:
                    sys.exit("%s: a dimming was not saved" % program)
                if n == 0:
                    counts.append(syncs())
            counts.append(syncs())
        finally:
            client.close()
    finally:
        # strace leaves its program running when it is told to end: the program goes first.
        strace = controller.controller.proc
        with open("/proc/%d/task/%d/children" % (strace.pid, strace.pid)) as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        strace.wait(timeout=60)
        controller.close()
    return (counts[1] - counts[0]) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5, help="rounds of runs (default 5)")
    parser.add_argument("--dimmings", type=int, default=300, help="dimmings per run (default 300)")
    parser.add_argument("--counted", type=int, default=50,
                        help="dimmings counted under strace for each program (default 50; 0: none)")
    parser.add_argument("programs", nargs="*", metavar="PROGRAM", help="signfw programs (default $SIGNFW)")
    args = parser.parse_args()
    programs = args.programs or [os.environ.get("SIGNFW", "signfw")]
    per_sync = []
    with tempfile.TemporaryDirectory() as tmp:
        dimmers = [Dimmer(program, tmp, n) for n, program in enumerate(programs)]
        try:
            per_sync.append(synced_writes(tmp, SYNCS_PER_ROUND))
            for _ in range(args.runs):
                for dimmer in dimmers:
                    dimmer.run(args.dimmings)
                    # The yardstick on each side of every run: a disk that other work keeps busy
                    # makes syncs dearer for a while.
                    per_sync.append(synced_writes(tmp, SYNCS_PER_ROUND))
                    dimmer.syncs.append(dimmer.times[-1] * 2 / (per_sync[-2] + per_sync[-1]))
        finally:
            for dimmer in dimmers:
                dimmer.close()
    sync = statistics.median(per_sync)
    print("fdatasync of a 512-byte write, same file system: median %.3f ms  runs %s"
          % (sync * 1e3, " ".join("%.3f" % (t * 1e3) for t in per_sync)))
    for dimmer in dimmers:
        median = statistics.median(dimmer.times)
        print("%s\n  dimming over TCP 3001 (a SYSTEM.XML save): median %.3f ms, %.0f per second  runs %s\n"
              "  in syncs (each run against the syncs beside it): median %.1f  runs %s"
              % (dimmer.program, median * 1e3, 1 / median, " ".join("%.3f" % (t * 1e3) for t in dimmer.times),
                 statistics.median(dimmer.syncs), " ".join("%.1f" % r for r in dimmer.syncs)))
    for number, dimmer in enumerate(dimmers[1:], 2):
        print("program %d / first (medians): %.2f" % (number, statistics.median(dimmer.times)
                                                       / statistics.median(dimmers[0].times)))
    if args.counted > 0:
        if shutil.which("strace") is None:
            sys.exit("counting the syncs needs strace")
        with tempfile.TemporaryDirectory() as tmp:
            for number, program in enumerate(programs):
                print("%s\n  fdatasyncs per dimming, counted (strace, %d dimmings): %.2f"
                      % (program, args.counted, counted_syncs(program, tmp, 100 + number, args.counted)))


if __name__ == "__main__":
    main()
