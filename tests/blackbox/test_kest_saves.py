"""Saves behind another port's upload: while an upload opened on serial port 1 holds the upload
buffer (the buffer every file is written through), a TCP host sets the dimming, the display mode
and adds a message to the playlist. Each command waits until the upload lets go and is then
carried out: every answer is 0 and SYSTEM.XML and PLAYLIST.XML, read from the card with mtools
once the controller has stopped, hold what was set; LOG.XML stays well formed and holds the
display mode's change. The upload lets go when its host finishes it, or after the receive
time-out when its host has left it. The controllers run in virtual time; the serial host reads
the controller's clock from the legacy status reply."""
import datetime
import os
import struct
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from test_kest_legacy import status_fields  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

MESSAGE = b"<MS><FR><WD>HELLO</WD></FR></MS>"
LEVEL = 0x21
STANDBY = 1


class SavesBehindAnUpload(unittest.TestCase):
    def clock(self, client):
        """The controller's clock, from the legacy status reply."""
        reply = kest.legacy(client, [2])
        self.assertIsNotNone(reply)
        return status_fields(reply)["time"]

    def commands_wait_for_the_upload(self, finish):
        boot = Boot()
        self.addCleanup(boot.close)
        try:
            self.assertEqual(kest.upload(boot.tcp, "M.FYM", MESSAGE), [0, 0])
            self.assertEqual(kest.upload_open(boot.serial, "B.TXT", 5, 5), 0)
            # The three commands go at once; each is answered once the upload has let go.
            requests = [bytes([0x80, 14, 0, LEVEL]), bytes([0x80, 16, STANDBY, 0]), kest.add_request("M.FYM")]
            tags = []
            for payload in requests:
                boot.tcp.request(kest.DATA, payload, expect_reply=False)
                tags.append(boot.tcp.tag)
            if finish:
                # The serial host finishes a while later (controller time), longer than any
                # bounded wait would last.
                opened = self.clock(boot.serial)
                deadline = time.monotonic() + 120
                while self.clock(boot.serial) < opened + datetime.timedelta(seconds=10):
                    self.assertLess(time.monotonic(), deadline, "the controller's clock stood still")
                    time.sleep(0.05)
                self.assertEqual(kest.upload_block(boot.serial, 1, b"hello"), 0)
            # Left alone, the upload ends after the receive time-out (60 s of controller time).
            replies = {}
            for _ in requests:
                reply = boot.tcp.read_reply(timeout=300)
                self.assertIsNotNone(reply, "a command was never answered")
                replies[reply.tag] = reply.payload
            statuses = [replies[tag][:3] for tag in tags]
            self.assertEqual(statuses, [b"\x80\x0e\x00", b"\x80\x10\x00", b"\x80\x07\x00"])
            entry = struct.unpack_from("<I", replies[tags[2]], 3)[0]
            self.assertNotEqual(entry, 0)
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

    def test_commands_are_carried_out_once_the_upload_is_finished(self):
        self.commands_wait_for_the_upload(finish=True)

    def test_commands_are_carried_out_once_the_left_upload_has_timed_out(self):
        self.commands_wait_for_the_upload(finish=False)


if __name__ == "__main__":
    unittest.main()
