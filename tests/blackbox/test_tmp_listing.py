"""A folder of 3,000 files whose names end in ".TMP" lists as fast as 3,000 other names, and the
sign goes on meanwhile. The sign plays two one-frame messages and logs every run (LOG.XML code 4,
written under the XML files' lock that DIRECTORY.XML is made under). DIRECTORY.XML is retrieved
over TCP 3001 from a card with the folder MANY of G00000.TXT.TMP ... and, in another run, of
G00000.TXT.BAK ...: the controller's processor time for a retrieval (the least of three, read
from /proc, so that other work on the machine does not count) is at most twice as much with the
.TMP names, and the display shows a new frame at least every 1.5 s of the controller's time
throughout. Before, each .TMP name was looked up again in its folder, under the lock, and the
listing took 200 times as long while the display stood still. The controller runs in virtual
time; its peer grace keeps its clock at the host's pace."""
import os
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "unit", "display_core"))

import display_play as play  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, frame_ticks  # noqa: E402
from test_kest_host_pauses import CARD, CONFIG, LONGEST_GAP  # noqa: E402
from test_kest_upload import MTOOLS_ENV  # noqa: E402

FILES = 3000
TRIES = 3
RETRIEVALS = 5  # a try's retrievals: their processor time is well above the clock's 10 ms steps


def processor_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
class TmpListing(unittest.TestCase):
    def listing_cost(self, suffix):
        """The least processor time of TRIES tries of RETRIEVALS retrievals of DIRECTORY.XML with
        the folder of FILES names ending in suffix; the display shows a frame at least every
        LONGEST_GAP ticks meanwhile."""
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "CONFIG.XML", CONFIG, flags="p")
            drive = play.make_card(os.path.join(state, "sdcard.img"), CARD)
            with tempfile.TemporaryDirectory() as tmp:
                folder = os.path.join(tmp, "MANY")
                os.makedirs(folder)
                for i in range(FILES):
                    with open(os.path.join(folder, "G%05d.TXT%s" % (i, suffix)), "wb") as f:
                        f.write(b"x")
                subprocess.run(["mcopy", "-s", "-i", drive, folder, "::/"], check=True, capture_output=True,
                               env=MTOOLS_ENV)
            frames = os.path.join(state, "frames")

            def next_frame(after, what):
                deadline = time.monotonic() + 300
                while not frame_ticks(frames) or frame_ticks(frames)[-1] <= after:
                    self.assertLess(time.monotonic(), deadline, "%s: the display stood still" % what)
                    time.sleep(0.05)
                return frame_ticks(frames)[-1]

            with Controller(state, "--time", "virtual", "--peer-grace", "30", "--frames", frames) as controller:
                controller.wait_for("Executing RW7305916")
                kest.wait_for_kest(controller.address, 3001)
                client = kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=120.0)
                try:
                    start = next_frame(next_frame(-1, "the start"), "the start")
                    costs = []
                    for attempt in range(TRIES):
                        before = processor_seconds(controller.proc.pid)
                        for _ in range(RETRIEVALS):
                            opened, directory, _ = kest.retrieve(client, "DIRECTORY.XML")
                            self.assertEqual(opened.status, 0)
                        costs.append(processor_seconds(controller.proc.pid) - before)
                        names = {e.get("name") for e in ET.fromstring(directory).iter("ENT")}
                        self.assertEqual(len([n for n in names if n.startswith("MANY\\")]), FILES)
                        # The frame after the retrievals closes the last gap.
                        next_frame(frame_ticks(frames)[-1], "%s names" % suffix)
                        ticks = [t for t in frame_ticks(frames) if t >= start]
                        gap = max(b - a for a, b in zip(ticks, ticks[1:]))
                        self.assertLessEqual(gap, LONGEST_GAP, "%s names: the display stood still for %d ticks"
                                             % (suffix, gap))
                finally:
                    client.close()
            return min(costs)

    def test_tmp_names_list_as_fast_as_others_and_the_sign_goes_on(self):
        other = self.listing_cost(".BAK")
        tmp = self.listing_cost(".TMP")
        self.assertLessEqual(tmp, 2 * other, "DIRECTORY.XML took %.2f s of processor time with .TMP names, "
                             "%.2f s with others" % (tmp, other))


if __name__ == "__main__":
    unittest.main()
