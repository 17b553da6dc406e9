"""Kest file upload cut short: a controller killed (SIGKILL) at ten points of an upload over an
existing SD-card file keeps the old file whole and the card clean (fsck.fat), and the working
file the cut left (FILE.BIN.UPL) is never listed and goes at the next boot. The controller runs
in virtual time."""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, run  # noqa: E402
from test_boot_sequence import fsck_problems  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_names, card_read, mtools_target  # noqa: E402


class PowerCut(unittest.TestCase):
    def test_a_controller_killed_mid_upload_keeps_the_old_file(self):
        old = bytes((i * 7) % 251 for i in range(2000))
        new = bytes((i * 11 + 1) % 253 for i in range(2400))  # 10 blocks of 246, the last 186
        blocks = [new[i:i + 246] for i in range(0, len(new), 246)]
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "8"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with tempfile.TemporaryDirectory() as tmp:
                local = os.path.join(tmp, "f")
                with open(local, "wb") as f:
                    f.write(old)
                subprocess.run(["mcopy", "-o", "-i", mtools_target(state), local, "::/FILE.BIN"], check=True,
                               env=MTOOLS_ENV, capture_output=True)

            def boot():
                controller = Controller(state, "--time", "virtual")
                controller.wait_for("Executing RW7305916")
                client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
                self.assertTrue(kest.end_modem_check(client.transport))
                for _ in range(10):
                    if client.ping() is not None:
                        break
                return controller, client

            # Killed after the open and after each of nine blocks, and with the last block on
            # its way: the file is the old one, or the whole new one once the last block went.
            for acknowledged in list(range(10)) + ["last sent"]:
                with self.subTest(acknowledged=acknowledged):
                    controller, client = boot()
                    try:
                        self.assertEqual(kest.upload_open(client, "FILE.BIN", len(new), 246), 0)
                        sent = 9 if acknowledged == "last sent" else acknowledged
                        for number in range(1, sent + 1):
                            self.assertEqual(kest.upload_block(client, number, blocks[number - 1]), 0)
                        if acknowledged == "last sent":
                            client.send_raw(kest.frame(1, client.next_tag(), kest.DATA,
                                                       kest.upload_block_request(10, blocks[9])))
                    finally:
                        controller.proc.kill()
                        controller.close()
                        client.close()
                    expected = (old, new) if acknowledged == "last sent" else (old,)
                    self.assertIn(card_read(state, "FILE.BIN"), expected)
                    self.assertEqual(fsck_problems(card_image(state)), [])
            # One more cut in the middle; what it left goes at the boot: neither listed nor on the
            # card.
            controller, client = boot()
            try:
                self.assertEqual(kest.upload_open(client, "FILE.BIN", len(new), 246), 0)
                for number in range(1, 6):
                    self.assertEqual(kest.upload_block(client, number, blocks[number - 1]), 0)
                # A save meanwhile takes the card's cache, the working file's entry with it, to the
                # card.
                self.assertEqual(kest.set_dimming(client, False, 9), 0)
            finally:
                controller.proc.kill()
                controller.close()
                client.close()
            controller, client = boot()
            try:
                opened, directory, _ = kest.retrieve(client, "DIRECTORY.XML")
                self.assertEqual(opened.status, 0)
                listed = {e.get("name") for e in ET.fromstring(directory).iter("ENT")}
                self.assertIn("FILE.BIN", listed)
                self.assertNotIn("FILE.BIN.UPL", listed)
                self.assertEqual(kest.retrieve_open(client, "FILE.BIN.UPL").status, 1)
            finally:
                controller.close()
                client.close()
            self.assertNotIn("FILE.BIN.UPL", card_names(state))
            controller, client = boot()
            try:
                self.assertEqual(set(kest.upload(client, "FILE.BIN", new)), {0})
            finally:
                controller.close()
                client.close()
            self.assertEqual(card_read(state, "FILE.BIN"), new)
            self.assertNotIn("FILE.BIN.UPL", card_names(state))


if __name__ == "__main__":
    unittest.main()
