"""The console's copy of a card file into the flash (`xum -d sd cp NEW.BIN /tfs/BIG.BIN`: 2,000,000
bytes over a flash BIG.BIN of 700,000) with the power cut at points of its flash writes, from the
making of the new copy through its pieces to its end (flash_cut.py: a cut after so many bytes
written into the flash image), and once not cut: after the next boot BIG.BIN is the old file or
the new one byte for byte (SHA-256 digests), and no other file of the name is left in the flash.
Before, a cut among the pieces left BIG.BIN as long as the pieces written by then (51,200 to
1,945,600 bytes at four of the six points), and the next boot kept it."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import flash_cut  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, booted_state, repeating, run  # noqa: E402
from test_kest_upload import MTOOLS_ENV, mtools_target  # noqa: E402

BOOTED = "Executing RW7305916"
OLD = repeating(700000, 3, 1, 251)
NEW = repeating(2000000, 7, 5, 253)


def digest(data):
    return hashlib.sha256(data).hexdigest() if data is not None else None


@unittest.skipUnless(shutil.which("mcopy"), "needs mtools")
@unittest.skipUnless(flash_cut.available(), "needs a C compiler (cc) for the power-cut library")
class ConsoleCopyCut(unittest.TestCase):
    def prepared(self):
        """A booted state folder with the old BIG.BIN in the flash and NEW.BIN on the card."""
        state = booted_state(self, card_mb=16)
        tfs_image.add_file(state, "BIG.BIN", OLD)
        with tempfile.NamedTemporaryFile() as f:
            f.write(NEW)
            f.flush()
            subprocess.run(["mcopy", "-o", "-i", mtools_target(state), f.name, "::/NEW.BIN"], check=True,
                           env=MTOOLS_ENV, capture_output=True)
        return state

    def copy(self, state, cut):
        """Boots the state folder, with the power cut after `cut` bytes of flash writes (None: not
        cut), and types the copy; returns once the power went, or the copy is in the flash."""
        controller = Controller(state, "--time", "virtual", prefix=flash_cut.prefix(cut) if cut else ())
        try:
            controller.wait_for(BOOTED)
            kest.wait_for_kest(controller.address, 3001)
            controller.type("xum -d sd cp NEW.BIN /tfs/BIG.BIN")
            if cut:
                controller.wait_for(flash_cut.CUT_LINE)
                controller.proc.wait(timeout=60)
            else:
                # The console's next command runs once the copy has ended.
                controller.type("xum -d sd cmp /tfs/BIG.BIN NEW.BIN")
                controller.wait_for("files match", timeout=300)
        finally:
            controller.close()

    def test_a_copy_cut_anywhere_leaves_the_old_file_or_the_new_one(self):
        prepared = self.prepared()
        whole = {digest(OLD): "the old file", digest(NEW): "the new file"}
        size = len(NEW)
        # The new copy's bytes are written twice (made erased, then its pieces), after the boot's
        # few kilobytes.
        for fraction in (0.5, 1.05, 1.4, 1.8, 1.995, None):
            with self.subTest(cut="%.3f of the copy's size" % fraction if fraction else "none"):
                with tempfile.TemporaryDirectory(prefix="signfw-copycut-") as tmp:
                    state = os.path.join(tmp, "state")
                    shutil.copytree(prepared, state)
                    self.copy(state, int(fraction * size) if fraction else None)
                    r = run(["--state", state, "--time", "virtual", "--for", "1"])
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    files = tfs_image.read_files(state)
                    found = digest((files.get("BIG.BIN") or (None,))[0])
                    self.assertIn(found, whole, "BIG.BIN is %d bytes, neither file"
                                  % len((files.get("BIG.BIN") or (b"",))[0]))
                    if not fraction:
                        self.assertEqual(whole[found], "the new file")
                    self.assertEqual([name for name in files if name.startswith("BIG.BIN")], ["BIG.BIN"])


if __name__ == "__main__":
    unittest.main()
