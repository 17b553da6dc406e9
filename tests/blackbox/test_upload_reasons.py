"""Uploads the controller refuses say why in Debug.log (dlog="ON"): a name that breaks a rule, a
file larger than the card, a 6 MB file for the flash drive, a name another host is uploading,
a legacy message past the legacy limit; and an upload whose connection ends before its last
block. Each is answered as before (2, or 3 for the legacy one), and Debug.log, read from the card
with mtools once the controller is off, has for each a line that names the file, the port and
the cause; the card's room for uploads and the room it keeps for the controller's files, which
it gives, are checked against mtools' own count, the flash drive's against the flash image."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import card_image, partition_start  # noqa: E402
from test_kest_stall import MTOOLS_ENV, Boot, debug_lines  # noqa: E402

CARD_BYTES = 32 << 20  # twice the test's card
FLASH_BYTES = 6 << 20  # more than the flash's standard drive holds
LEGACY_BYTES = 1200000  # a legacy upload takes 1,000,000 bytes at most


def card_free_bytes(state):
    """The card's free bytes as mtools counts them (the last line of mdir)."""
    image = card_image(state)
    r = subprocess.run(["mdir", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::/"],
                       capture_output=True, text=True, env=MTOOLS_ENV)
    m = re.search(r"([\d ]+) bytes free", r.stdout)
    assert m, r.stdout + r.stderr
    return int(m.group(1).replace(" ", ""))


@unittest.skipUnless(shutil.which("mtype") and shutil.which("mdir"), "needs mtools")
class UploadReasons(unittest.TestCase):
    def test_each_refused_upload_says_why(self):
        boot = Boot()
        self.addCleanup(boot.close)

        def cut_connection():
            """Opens an upload and drops the connection; a new one is served once the old has
            ended (one connection at a time on the port)."""
            opened = kest.upload_open(boot.tcp, "CUT.FYM", 10, 5)
            boot.tcp.close()
            boot.tcp = kest.KestClient(boot._connect(), timeout=2.0)
            return opened, boot.tcp.ping() is not None
        # (what the host does, the answer, the Debug.log line's pattern)
        cases = [
            (lambda: kest.upload_open(boot.tcp, "BAD*NAME.FYM", 10, 10), 2,
             r"UPLOAD REFUSED: BAD\*NAME\.FYM on TCP port 3001: '\*' is not allowed in a name"),
            (lambda: kest.upload_open(boot.tcp, "NO\\..\\UP.FYM", 10, 10), 2,
             r"UPLOAD REFUSED: NO\\\.\.\\UP\.FYM on TCP port 3001: '\.\.' is no part of a name"),
            (lambda: kest.upload_open(boot.tcp, "BIG.FYM", CARD_BYTES, 65000), 2,
             r"UPLOAD REFUSED: BIG\.FYM on TCP port 3001: needs %d bytes, free for uploads on the card "
             r"\((\d+) bytes more are kept for the controller's files\): (\d+) bytes" % CARD_BYTES),
            (lambda: kest.upload_open(boot.tcp, "_FLASH\\BIG.BIN", FLASH_BYTES, 65000), 2,
             r"UPLOAD REFUSED: _FLASH\\BIG\.BIN on TCP port 3001: needs %d bytes, free for it on the flash "
             r"drive now: (\d+) bytes \(the controller keeps (\d+) bytes for its files\)" % FLASH_BYTES),
            # The serial host's upload is open: the TCP host's of the same name is refused.
            (lambda: (kest.upload_open(boot.serial, "SAME.FYM", 10, 5),
                      kest.upload_open(boot.tcp, "SAME.FYM", 10, 5)), (0, 2),
             r"UPLOAD REFUSED: SAME\.FYM on TCP port 3001: another host is uploading it"),
            (lambda: kest.legacy_upload_open(boot.tcp, 5, "HUGE", LEGACY_BYTES, 200), 3,
             r"UPLOAD REFUSED: HUGE\.OMS on TCP port 3001: needs %d bytes, the most a legacy upload "
             r"takes: 1000000 bytes" % LEGACY_BYTES),
            (cut_connection, (0, True),
             r"UPLOAD ABANDONED: CUT\.FYM on TCP port 3001: its connection ended before its last block"),
        ]
        try:
            for do, answer, _ in cases:
                self.assertEqual(do(), answer)
        finally:
            boot.stop()
        lines = [text for _, text in debug_lines(boot.state)]
        found = {}
        for _, _, pattern in cases:
            with self.subTest(line=pattern):
                matches = [m for m in (re.match(pattern, line) for line in lines) if m]
                self.assertEqual(len(matches), 1, "\n".join(lines[-30:]))
                found[pattern] = matches[0]
        # The rooms are the stores' own: the card's free space less the room the line says is
        # kept (a cluster, at most 32 KB, for a folder's entry beside them), give or take what the
        # logs wrote on it since, which the room kept includes (with the debug log on, its two
        # files at their 1,000,000 bytes); the flash drive's for uploads at most its erased room
        # and its deleted files' space less a new file's 256-byte header, and at least that less
        # all the line says the controller keeps (docs/kest.md gives the figure with a card),
        # give or take what the controller wrote into the flash since.
        with self.subTest("the rooms"):
            self.assertIn(cases[2][2], found)
            kept, card_room = (int(n) for n in found[cases[2][2]].groups())
            self.assertLess(card_room, CARD_BYTES)
            self.assertGreater(kept, 2 * 1000000)
            self.assertLessEqual(card_free_bytes(boot.state), card_room + kept + (32 << 10))
            self.assertLess(card_room + kept - card_free_bytes(boot.state), 64 << 10)
            self.assertIn(cases[3][2], found)
            flash_free, kept_with_files = (int(n) for n in found[cases[3][2]].groups())
            self.assertEqual(kept_with_files, 152432)
            erased, dead = tfs_image.standard_drive(boot.state)
            self.assertLessEqual(flash_free, erased + dead - 256)
            self.assertLess(erased + dead - 256 - kept_with_files - flash_free, 64 << 10)

if __name__ == "__main__":
    unittest.main()
