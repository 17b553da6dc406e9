"""The card's root takes as many files as its 512 entries hold: a host uploads files into the
root of a 16 MB card over Kest TCP 3001 until an upload is refused, with 8.3 names (each file one
entry, its upload's working file NAME.UPL three while it is written) and with names of 58
characters (six entries, and six for the working file). The root takes at least 500 of the first
kind and 83 of the second, as the controller did before its entry sets were kept inside one
sector (440 and 63 then). Once it is full, a deletion frees entries that the next upload's working
file takes: a new upload of the same kind is answered 0. Every upload answered 0 reads back byte
for byte with mtools, the listing holds exactly those files beside the controller's own, and
fsck.fat finds the card clean."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, booted_state, card_image, fsck_card  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_names, mtools_target  # noqa: E402

# The controller's own files in the root of a booted card (GUID.DAT once it has made it).
OWN = {"CONFIG.XML", "GUID.DAT", "LOG.XML", "PLAYLIST.XML", "RW7305916.EXE", "SYSTEM.XML"}


def contents(name):
    return ("%s holds this\r\n" % name).encode()


@unittest.skipUnless(shutil.which("mcopy") and shutil.which("fsck.fat"), "needs mtools and fsck.fat")
class CardRootCapacity(unittest.TestCase):
    def fill_the_root(self, form, at_least, deleted):
        """Uploads form % n for n = 0, 1, ... until one is refused, then deletes the names numbered
        in `deleted` and uploads one more; checks the card."""
        state = booted_state(self, card_mb=16)
        controller = Controller(state, "--time", "virtual")
        self.addCleanup(controller.close)
        controller.wait_for("Executing RW7305916")
        kest.wait_for_kest(controller.address, 3001)
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=10.0), timeout=20.0, tries=1)
        self.addCleanup(client.close)
        stored = set()
        for n in range(at_least + 100):
            name = form % n
            if kest.upload(client, name, contents(name))[-1] != 0:
                break
            stored.add(name)
        self.assertGreaterEqual(len(stored), at_least, "the root took %d files named as %r" % (len(stored), form))
        for n in deleted:
            self.assertEqual(kest.delete(client, form % n), 0, form % n)
            stored.discard(form % n)
        again = form % (at_least + 100)
        self.assertEqual(kest.upload(client, again, contents(again))[-1], 0,
                         "an upload into the entries a deletion freed")
        stored.add(again)
        client.close()
        controller.close()

        self.assertEqual(set(card_names(state)) - OWN, stored)
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run(["mcopy", "-n", "-i", mtools_target(state), "::/*.bin", "::/*.BIN", out],
                               capture_output=True, env=MTOOLS_ENV)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in stored:
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(f.read(), contents(name), name)
        lines, status = fsck_card(card_image(state))
        self.assertEqual(status, 0, lines)

    def test_the_root_takes_500_files_of_8_3_names(self):
        # Three adjacent entries freed: the working file of the next upload takes them.
        self.fill_the_root("F%05d.BIN", 500, deleted=(100, 101, 102))

    def test_the_root_takes_83_files_of_long_names(self):
        self.fill_the_root("A long name of fifty-seven characters for the root %03d.bin", 83, deleted=(40,))


if __name__ == "__main__":
    unittest.main()
