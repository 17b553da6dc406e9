"""Power lost while the real signfw formats a card on its first boot, and while it writes its first
files after the format. The cut comes right after a chosen number of sectors reached the card
image (the test hook SIGNFW_CARD_CUT_AFTER_WRITES ends the program there as a power cut does), so
it lands at the same point of the format on any host.

A format cut short is done again on the next boot, on a new (all-zero) card and on a used one
that still holds old data; a format that was complete is kept. A cut in a file write after the
format leaves no cross-linked or damaged file: at worst clusters that the table gives out but no
file holds (or holds past its size), and table copies that differ; the next boot mends these
before it uses the card and says how many clusters it reclaimed. After the next boot fsck.fat
finds nothing wrong, and the system files on the card are the flash's."""
import os
import random
import re
import shutil
import subprocess
import unittest

from signfw_runner import SIGNFW, StateDir, card_image, fsck_card
from test_boot_sequence import boot, flash_cat, mtype

CARD_MB = 512
# A 512 MB card's format, sector by sector: the partition's boot sector cleared, the partition
# table, the boot sector cleared again, 2 x 123 allocation-table sectors, 32 root-directory
# sectors, and the boot sector, last.
FORMAT_WRITES = 3 + 2 * 123 + 32 + 1
SYSTEM_FILES = ("CONFIG.XML", "RW7305916.EXE", "SYSTEM.XML")

# What fsck.fat may find right after a cut in a file write: clusters held by no file, a file
# whose chain runs on past its size (and the file's path before that line), table copies that
# differ.
AFTER_A_CUT = re.compile("|".join([
    r"Reclaimed \d+ unused clusters? \(\d+ bytes\)\.",
    r"/.*", r"  File size is \d+ bytes, cluster chain length is > \d+ bytes\.", r"  Truncating file to \d+ bytes\.",
    r"FATs differ but appear to be intact\.", r"  Using first FAT\.",
]))


def used_card(state):
    """A card that held other data: random bytes over its first 8 MB (where the file system and
    the first files go), its first sector clear (no partition table)."""
    os.makedirs(state)
    data = bytearray(random.Random(62).randbytes(8 << 20))
    data[:512] = bytes(512)
    with open(card_image(state), "wb") as f:
        f.write(data)
        f.truncate(CARD_MB << 20)


def cut_first_boot(state, writes):
    """A first boot in virtual time that loses its power right after that many card writes."""
    env = dict(os.environ, SIGNFW_CARD_CUT_AFTER_WRITES=str(writes))
    r = subprocess.run([SIGNFW, "--state", state, "--time", "virtual", "--for", "20"], env=env,
                       capture_output=True, text=True, timeout=300)
    if r.returncode != -9:
        raise AssertionError("no power cut after %d card writes (%d):\n%s%s"
                             % (writes, r.returncode, r.stdout, r.stderr))


@unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("mtype"), "needs dosfstools and mtools")
class FormatPowerLoss(unittest.TestCase):
    def check_next_boot(self, state, formats_again):
        out = boot(state, 3)
        self.assertIn("Executing RW7305916", out)
        self.assertEqual("SUCCESSFUL RE-FORMAT!" in out, formats_again, out)
        image = card_image(state)
        self.assertEqual(fsck_card(image), ([], 0), out)
        for name in SYSTEM_FILES:
            self.assertEqual(mtype(image, name), flash_cat(state, name), name)
        return out

    def test_a_format_cut_short_is_done_again_on_the_next_boot(self):
        cases = [("new", writes) for writes in (2, FORMAT_WRITES - 1, FORMAT_WRITES)]
        cases += [("used", writes) for writes in (1, 2, 3, 140, FORMAT_WRITES - 1)]
        for card, writes in cases:
            with self.subTest(card=card, writes=writes), StateDir() as state:
                if card == "used":
                    used_card(state)
                cut_first_boot(state, writes)
                self.check_next_boot(state, formats_again=writes < FORMAT_WRITES)

    def test_a_cut_in_a_file_write_damages_no_file_and_the_next_boot_mends_the_card(self):
        # Every step of the first file's write: its data, the table, the table's copy, the
        # directory.
        for writes in range(FORMAT_WRITES + 1, FORMAT_WRITES + 5):
            with self.subTest(writes=writes), StateDir() as state:
                cut_first_boot(state, writes)
                lines, _ = fsck_card(card_image(state))
                self.assertEqual([line for line in lines if not AFTER_A_CUT.fullmatch(line)], [])
                out = self.check_next_boot(state, formats_again=False)
                lost = re.search(r"Reclaimed (\d+) unused cluster", "\n".join(lines))
                if lost:
                    self.assertIn("lost clusters reclaimed:%s" % lost.group(1), out)


if __name__ == "__main__":
    unittest.main()
