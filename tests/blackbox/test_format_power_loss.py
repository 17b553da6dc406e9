"""Power lost while the real signfw formats a new card on its first boot (SIGKILL at moments
spread over its first seconds, in real time): the next boot comes up, formats the card again when the
format was cut short, and fsck.fat finds nothing wrong with the card."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from signfw_runner import SIGNFW, StateDir, card_image, fsck_card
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


@unittest.skipUnless(shutil.which("fsck.fat"), "needs dosfstools")
class FormatPowerLoss(unittest.TestCase):
    def test_a_format_cut_short_is_done_again_on_the_next_boot(self):
        # The card is partitioned and formatted from about a second into the boot.
        for moment in (0.8, 1.2, 1.4, 1.6, 1.9, 2.6):
            with self.subTest(moment=moment), StateDir() as state:
                killed_first_boot(state, moment)
                out = boot(state, 6)
                self.assertIn("Executing RW7305916", out)
                self.assertEqual(fsck_card(card_image(state))[0], [], out)


if __name__ == "__main__":
    unittest.main()
