"""Kest file upload cut short: a controller killed (SIGKILL) at ten points of an upload over an
existing SD-card file keeps the old file whole and the card clean (fsck.fat), and the working
file the cut left (FILE.BIN.UPL) is never listed and goes at the next boot. Without a card the
upload is written in place into the flash as CARGO.BIN.UPL: while it is open a host on serial
port 1 cannot retrieve it and DIRECTORY.XML does not list it; killed with the host's connection open, the
next boot removes it ("flash working files removed:1") before any port opens, so it is neither
listed (DIRECTORY.XML, `signfw flash ls`) nor retrievable, and DIRECTORY.XML's free figure is
back to what it was before the upload; a host's own flash file named NOTES.TXT.UPL stays. The
controller runs in virtual time."""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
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

    def test_without_a_card_the_working_file_a_cut_left_goes_at_the_next_boot(self):
        cargo = bytes((i * 13 + 5) % 251 for i in range(600000))
        own = b"a host's own file of a working name"
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "CONFIG.XML", b'<CFG sdmode="10"></CFG>', "p")  # no card
            tfs_image.add_file(state, "NOTES.TXT.UPL", own)

            def boot():
                controller = Controller(state, "--time", "virtual")
                controller.wait_for("Executing RW7305916")
                kest.wait_for_kest(controller.address, 3001)
                return controller, kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=30.0)

            def directory(client):
                """DIRECTORY.XML's free figure and the names it lists."""
                opened, data, _ = kest.retrieve(client, "DIRECTORY.XML")
                self.assertEqual(opened.status, 0)
                root = ET.fromstring(data)
                return int(root.get("fmem")), {e.get("name") for e in root.iter("ENT")}

            def flash_names():
                r = run(["--state", state, "flash", "ls"])
                self.assertEqual(r.returncode, 0, r.stderr)
                return {line.split()[0] for line in r.stdout.splitlines()[1:-1]}

            controller, host = boot()
            # The other host on serial port 1: the TCP connections share one Kest layer, whose
            # next request would end the upload.
            other = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
            try:
                self.assertTrue(kest.end_modem_check(other.transport))
                free_before, listed = directory(host)
                self.assertIn("NOTES.TXT.UPL", listed)
                self.assertEqual(kest.upload_open(host, "CARGO.BIN", len(cargo), 246), 0)
                for number in range(1, 21):
                    self.assertEqual(kest.upload_block(host, number, cargo[(number - 1) * 246:number * 246]), 0)
                # While the upload is open its working file is no other host's to read or see.
                for name in ("CARGO.BIN.UPL", "_FLASH\\CARGO.BIN.UPL"):
                    self.assertEqual(kest.retrieve_open(other, name).status, 1, name)
                self.assertNotIn("CARGO.BIN.UPL", directory(other)[1])
            finally:
                controller.proc.kill()
                controller.close()
                host.close()
                other.close()
            self.assertIn("CARGO.BIN.UPL", flash_names(), "the cut left the working file")

            controller, host = boot()
            try:
                controller.wait_for("flash working files removed:1")
                free_after, listed = directory(host)
                self.assertNotIn("CARGO.BIN.UPL", listed)
                self.assertEqual(kest.retrieve_open(host, "CARGO.BIN.UPL").status, 1)
                self.assertIn("NOTES.TXT.UPL", listed)
                self.assertEqual(kest.retrieve(host, "NOTES.TXT.UPL")[1], own)
                # Within what the boot's own report copies change.
                self.assertLess(abs(free_after - free_before), 2048, (free_before, free_after))
            finally:
                controller.close()
                host.close()
            self.assertEqual({"CARGO.BIN.UPL", "NOTES.TXT.UPL"} & flash_names(), {"NOTES.TXT.UPL"})


if __name__ == "__main__":
    unittest.main()
