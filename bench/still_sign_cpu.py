#!/usr/bin/env python3
"""Processor time of a still sign in real time: the factory configuration showing one static
message (HELLO in a window, no effect, a long hold), over a minute once the message shows. With
two programs (a build before a change and one after) both run side by side in each round, so
that a busy machine weighs on both alike. Prints each round and the medians, as a share of one
processor (user + system time of the process, from /proc).

    still_sign_cpu.py [--rounds N] [--seconds S] PROGRAM [PROGRAM_B]

Needs mtools (the message goes onto the card as a user would copy it)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "unit", "display_core"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import display_play as play  # noqa: E402
import signfw_runner  # noqa: E402

HELLO = (b'<MS type="RGB32K"><FR ht="30"><WD x="0" y="0" w="256" h="64"><JS h="C"/>HELLO</WD></FR>'
         b'</MS>')
# The factory configuration shows its start-up pages for about 22 s before the first message.
SETTLE_SECONDS = 35
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def warm_state(program, folder):
    """A factory state folder booted once, with the message and a playlist of it on the card."""
    state = os.path.join(folder, "state")
    subprocess.run([program, "--state", state, "--bind", "127.60.0.1", "--time", "virtual", "--for", "30"],
                   check=True, capture_output=True, timeout=300)
    image = signfw_runner.card_image(state)
    drive = "%s@@%d" % (image, signfw_runner.partition_start(image) * 512)
    for name, data in (("HELLO.FYM", HELLO), ("PLAYLIST.XML", play.playlist("HELLO.FYM"))):
        local = os.path.join(folder, name)
        with open(local, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-o", "-i", drive, local, "::/" + name], check=True, capture_output=True,
                       env=play.MTOOLS_ENV)
    return state


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def one_round(programs, state, seconds, folder):
    procs = []
    for i, program in enumerate(programs):
        copy = os.path.join(folder, "run%d" % i)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(state, copy, symlinks=True)
        procs.append(subprocess.Popen([program, "--state", copy, "--bind", "127.60.0.%d" % (2 + i), "--for",
                                       str(SETTLE_SECONDS + seconds + 5)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    try:
        time.sleep(SETTLE_SECONDS)
        before = [cpu_seconds(p.pid) for p in procs]
        start = time.monotonic()
        time.sleep(seconds)
        after = [cpu_seconds(p.pid) for p in procs]
        wall = time.monotonic() - start
    finally:
        for p in procs:
            p.terminate()
            p.wait()
    return [(b - a) / wall for a, b in zip(before, after)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    programs = [os.path.abspath(p) for p in args.programs[:2]]
    with tempfile.TemporaryDirectory(prefix="still-sign-") as folder:
        state = warm_state(programs[0], folder)
        shares = [[] for _ in programs]
        for r in range(args.rounds):
            got = one_round(programs, state, args.seconds, folder)
            for s, g in zip(shares, got):
                s.append(g)
            print("round %d: %s" % (r + 1, "  ".join("%.2f %%" % (100 * g) for g in got)), flush=True)
        for program, s in zip(programs, shares):
            print("%s: %.2f %% of a processor (median of %d rounds of %d s)" % (
                program, 100 * statistics.median(s), len(s), args.seconds))
        if len(programs) == 2:
            ratios = [b / a for a, b in zip(shares[0], shares[1]) if a > 0]
            if ratios:
                print("second / first: %.2f (median of the rounds' ratios)" % statistics.median(ratios))


if __name__ == "__main__":
    main()
