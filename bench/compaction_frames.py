#!/usr/bin/env python3
"""Frame gaps of a playing sign while a host's flash uploads force compactions. The controller
(signfw, in real time: its frames come at the pace a viewer sees them) plays a text that flashes
inverted 60 times a second (a new frame every 2 ticks, 20 ms), and a host on TCP 3001 uploads
the same `_FLASH\\` file of 1 MB again and again: each upload leaves the copy before dead, and
every few uploads the standard drive has no erased room left and the upload's add compacts it.
An upload that compacted is told by the flash image file, where the standard drive's dead space
is gone afterwards. For each upload the longest gap between two frames from the frame before it to the
first frame after its answer (from the frames' ticks in frames.txt, 10 ms each) and the time the
upload took are kept; the uploads that compacted are printed beside those that did not, and
beside the sign with no traffic at all. Not a test.

    compaction_frames.py [--uploads N] [--size BYTES] [--quiet SECONDS] [PROGRAM]

PROGRAM defaults to $SIGNFW, else build-bench/signfw. Needs dosfstools and mtools (the card).
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import kest_client as kest  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

MULTIPLIER = 255
LONG_BLOCK = MULTIPLIER * 255 - 9
STEPS_PER_SECOND = 60
CONFIG = b'<CFG type="8x32MONO1.PLARN.Xum" bseq="OFF" mult="%d"/>' % MULTIPLIER
# A text (of the probe font's glyphs) shown and inverted in turn for ten minutes: every step is a
# new frame (a travelling text shows its clear window twice at the end of each pass).
MESSAGE = (b'<MS type="MONO1"><FR ht="600"><WD w="32" h="8" hd="HF3" hdr="%d"><FO fc="PROBE.FNT" clr="1"/>'
           b'AB 012 BA 210</WD></FR></MS>' % STEPS_PER_SECOND)
CARD = {
    "PROBE.FNT": oracle.font_file("PROBE.FNT"),
    "MOVING.FYM": MESSAGE,
    "PLAYLIST.XML": play.playlist("MOVING.FYM"),
}


def longest_gap(ticks):
    return max((b - a for a, b in zip(ticks, ticks[1:])), default=0)


def wait_for_frames(frames, count, limit=120.0):
    """The frames' ticks once at least count frames were shown."""
    deadline = time.monotonic() + limit
    while True:
        ticks = signfw_runner.frame_ticks(frames)
        if len(ticks) >= count:
            return ticks
        if time.monotonic() > deadline:
            sys.exit("the display stood still (%d frames)" % len(ticks))
        time.sleep(0.005)


def summary(uploads, each):
    """The uploads' longest frame gaps (median, largest, and each in order when asked) and their
    median time."""
    if not uploads:
        return "none"
    gaps = [gap for gap, _ in uploads]
    return "%2d uploads of %.1f ms (median): longest gap median %3d ms, largest %3d ms%s" % (
        len(uploads), 1000 * statistics.median(took for _, took in uploads), 10 * statistics.median(gaps),
        10 * max(gaps), "; each: " + " ".join(str(10 * g) for g in gaps) if each else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--uploads", type=int, default=60)
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--quiet", type=float, default=5.0, help="seconds of the sign without traffic")
    parser.add_argument("program", nargs="?",
                        default=os.environ.get("SIGNFW", os.path.join(HERE, "..", "build-bench", "signfw")))
    args = parser.parse_args()
    if not play.available():
        sys.exit("needs dosfstools and mtools")
    signfw_runner.SIGNFW = os.path.abspath(args.program)
    data = bytes((i * 7 + (i >> 11)) % 251 for i in range(args.size))
    with tempfile.TemporaryDirectory(prefix="compaction-frames-") as folder:
        state = os.path.join(folder, "state")
        os.makedirs(state)
        tfs_image.add_file(state, "CONFIG.XML", CONFIG, flags="p")
        play.make_card(os.path.join(state, "sdcard.img"), CARD)
        frames = os.path.join(state, "frames")
        with signfw_runner.Controller(state, "--frames", frames) as controller:
            controller.wait_for("Executing RW7305916")
            kest.wait_for_kest(controller.address, 3001)
            client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=10.0),
                                     multiplier=MULTIPLIER, timeout=30.0, tries=1)
            try:
                # The sign without traffic: its own frame period and gaps.
                start = len(wait_for_frames(frames, 10))
                time.sleep(args.quiet)
                quiet = signfw_runner.frame_ticks(frames)[start - 1:]
                period = statistics.median(b - a for a, b in zip(quiet, quiet[1:]))
                print("no traffic: %d frames in %.0f s, frame period median %d ms, longest gap %d ms"
                      % (len(quiet), args.quiet, 10 * period, 10 * longest_gap(quiet)), flush=True)

                # Per upload: its longest frame gap in ticks and its seconds from open to last answer.
                compacted, plain = [], []
                for _ in range(args.uploads):
                    dead = tfs_image.standard_drive(state)[1]
                    before = len(signfw_runner.frame_ticks(frames))
                    began = time.monotonic()
                    statuses = kest.upload(client, "_FLASH\\COMPACT.BIN", data, block_size=LONG_BLOCK)
                    took = time.monotonic() - began
                    if set(statuses) != {0}:
                        sys.exit("an upload was answered %r" % statuses)
                    answered = len(signfw_runner.frame_ticks(frames))
                    ticks = wait_for_frames(frames, answered + 1)[before - 1:]
                    kind = compacted if tfs_image.standard_drive(state)[1] < dead else plain
                    kind.append((longest_gap(ticks), took))
            finally:
                client.close()
    print("uploads of %d bytes that compacted the flash: %s" % (args.size, summary(compacted, True)))
    print("uploads of %d bytes that did not:            %s" % (args.size, summary(plain, False)))
    if not compacted:
        sys.exit("no upload compacted the flash")


if __name__ == "__main__":
    main()
