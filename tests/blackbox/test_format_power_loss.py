"""Power lost while the real signfw formats a new card on its first boot (SIGKILL at moments
spread over its first seconds, in real time): the next boot comes up, formats the card again when the
format was cut short, and fsck.fat finds nothing wrong with the card."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from signfw_runner import SIGNFW, StateDir, card_image, partition_start
from test_boot_sequence import boot

def killed_first_boot(state, moment):
    """A first boot in real time, killed (SIGKILL) that many seconds after its start."""
    proc = subprocess.Popen([SIGNFW, "--state", state, "--for", "20"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        time.sleep(moment)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def fsck(image):
    """What fsck.fat -n says about the card's partition (both output streams), but the note on
    the volume label, and its exit status."""
    start = partition_start(image)
    if start is None:
        return ["no partition table"], 1
    part = image + ".part"
    subprocess.run(["dd", "if=" + image, "of=" + part, "bs=512", "skip=%d" % start, "conv=sparse", "status=none"],
                   check=True)
    r = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    os.remove(part)
    lines = [line for line in (r.stdout + r.stderr).splitlines()
             if line and not line.startswith(("fsck.fat ", "Label in boot sector", "  Auto-removing",
                                              "Leaving filesystem unchanged", part))]
    return lines, r.returncode


@unittest.skipUnless(shutil.which("fsck.fat"), "needs dosfstools")
class FormatPowerLoss(unittest.TestCase):
    def test_a_format_cut_short_is_done_again_on_the_next_boot(self):
        # The card is partitioned and formatted from about a second into the boot.
        for moment in (0.8, 1.2, 1.4, 1.6, 1.9, 2.6):
            with self.subTest(moment=moment), StateDir() as state:
                killed_first_boot(state, moment)
                out = boot(state, 6)
                self.assertIn("Executing RW7305916", out)
                self.assertEqual(fsck(card_image(state))[0], [], out)


if __name__ == "__main__":
    unittest.main()
