"""Saves beside another port's upload: while an upload opened on serial port 1 is open, a TCP host
sets the dimming, the display mode and adds a message to the playlist. Each command is carried
out at once, before the serial host comes back (the upload holds no lock between its requests):
every answer is 0 and SYSTEM.XML and PLAYLIST.XML, read from the card with mtools once the
controller has stopped, hold what was set; LOG.XML stays well formed and holds the display mode's
change. The upload is stored whole when its host finishes it, and nothing when its host leaves
it. Before, each command waited until the upload let go. The controllers run in virtual time."""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

MESSAGE = b"<MS><FR><WD>HELLO</WD></FR></MS>"
LEVEL = 0x21
STANDBY = 1


class SavesBehindAnUpload(unittest.TestCase):
    def commands_beside_an_open_upload(self, finish):
        boot = Boot()
        self.addCleanup(boot.close)
        try:
            self.assertEqual(kest.upload(boot.tcp, "M.FYM", MESSAGE), [0, 0])
            self.assertEqual(kest.upload_open(boot.serial, "B.TXT", 5, 5), 0)
            # The three commands go at once; each is answered while the upload is still open.
            requests = [bytes([0x80, 14, 0, LEVEL]), bytes([0x80, 16, STANDBY, 0]), kest.add_request("M.FYM")]
            tags = []
            for payload in requests:
                boot.tcp.request(kest.DATA, payload, expect_reply=False)
                tags.append(boot.tcp.tag)
            replies = {}
            for _ in requests:
                reply = boot.tcp.read_reply(timeout=60)
                self.assertIsNotNone(reply, "a command waited for the serial host's upload")
                replies[reply.tag] = reply.payload
            statuses = [replies[tag][:3] for tag in tags]
            self.assertEqual(statuses, [b"\x80\x0e\x00", b"\x80\x10\x00", b"\x80\x07\x00"])
            entry = struct.unpack_from("<I", replies[tags[2]], 3)[0]
            self.assertNotEqual(entry, 0)
            if finish:
                self.assertEqual(kest.upload_block(boot.serial, 1, b"hello"), 0)
        finally:
            boot.stop()

        system = ET.fromstring(card_file(boot.state, "SYSTEM.XML"))
        self.assertEqual((system.find("DIM").get("mod"), system.find("DIM").get("val")), ("0", str(LEVEL)))
        self.assertEqual(system.find("DSP").get("mod"), str(STANDBY))
        playlist = ET.fromstring(card_file(boot.state, "PLAYLIST.XML"))
        self.assertEqual([(e.get("name"), e.get("id")) for e in playlist.iter("ENT")], [("M.FYM", str(entry))])
        log = ET.fromstring(card_file(boot.state, "LOG.XML"))
        self.assertTrue(any(e.get("code") == "22" and "KEST CMND" in e.get("ds") for e in log.iter("ENT")),
                        card_file(boot.state, "LOG.XML"))
        self.assertEqual(card_file(boot.state, "B.TXT"), b"hello" if finish else None)

    def test_commands_are_carried_out_before_the_upload_is_finished(self):
        self.commands_beside_an_open_upload(finish=True)

    def test_commands_are_carried_out_beside_an_upload_left_open(self):
        self.commands_beside_an_open_upload(finish=False)


if __name__ == "__main__":
    unittest.main()
