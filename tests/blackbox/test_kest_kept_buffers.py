"""A Kest transfer keeps the upload buffer (shared buffer 1) from one of its requests to the next:
the data of an upload gathered in memory or waiting for the card, or the hold of a retrieval
served from the flash. Another request on the same connection (or, for serial port 1, on serial
port 2, which the same thread serves) that saves a file or stops the schedule ends that transfer
first: its next block is answered "not open" (4), the request is carried out, and nothing waits
for ever. Before, a save on the same connection wrote over the upload's data (the upload then
stored the saved file's text), and a schedule command waited for the schedule's lock while the
schedule task, holding it, waited for the buffer: the controller stopped. The controllers run in
virtual time; the serial host reads the controller's clock from the legacy status reply."""
import datetime
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from test_ertd import PtyLink, ertd, read_count, reply  # noqa: E402
from test_kest_legacy import status_fields  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

NOT_OPEN = 4
# A schedule whose one entry writes an event-log line at every tick: the schedule task then waits
# for the upload buffer, holding the schedule's lock, at every tick.
LOGGING_SCHEDULE = b'<SCH>\r\n<ENT own="0"><LOG var="0"/><ALW/></ENT>\r\n</SCH>'
MESSAGE = b"<MS><FR><WD>HELLO</WD></FR></MS>"
FLASH_FILE = bytes(range(256)) * 4


def pattern(size, seed):
    return bytes((i * 31 + seed) % 251 for i in range(size))


class KeptBuffers(unittest.TestCase):
    def boot(self):
        # A receive time-out of a day: no transfer ends by itself during the test.
        boot = Boot('tcp_timeout="86400"')
        self.addCleanup(boot.close)
        return boot

    def clock(self, boot):
        """The controller's clock, from the legacy status reply on serial port 1."""
        reply = kest.legacy(boot.serial, [2])
        self.assertIsNotNone(reply, "serial port 1 did not answer the status")
        return status_fields(reply)["time"]

    def let_the_schedule_tick(self, boot):
        """Waits until the controller's clock has gone 2 s on: the schedule has ticked since."""
        start = self.clock(boot)
        deadline = time.monotonic() + 60
        while self.clock(boot) < start + datetime.timedelta(seconds=2):
            self.assertLess(time.monotonic(), deadline, "the controller's clock stood still")
            time.sleep(0.05)

    def test_a_schedule_command_ends_the_connections_own_transfer_instead_of_stopping_the_controller(self):
        # (what keeps the buffer, the command sent on the same connection)
        cases = [("upload to the card", "stop schedule"), ("retrieval from the flash", "blank display")]
        for transfer, command in cases:
            with self.subTest(transfer=transfer, command=command):
                boot = self.boot()
                try:
                    if transfer == "retrieval from the flash":
                        self.assertEqual(kest.upload(boot.tcp, "_FLASH\\F.BIN", FLASH_FILE), [0, 0, 0, 0, 0, 0])
                    self.assertEqual(kest.upload(boot.tcp, "L.FYQ", LOGGING_SCHEDULE), [0, 0])
                    self.assertEqual(kest.run_schedule(boot.tcp, "L.FYQ"), 0)
                    if transfer == "upload to the card":
                        self.assertEqual(kest.upload_open(boot.tcp, "B.TXT", 10, 5), 0)
                        self.assertEqual(kest.upload_block(boot.tcp, 1, b"hello"), 0)
                    else:
                        opened = kest.retrieve_open(boot.tcp, "_FLASH\\F.BIN")
                        self.assertEqual((opened.status, opened.size), (0, len(FLASH_FILE)))
                        self.assertEqual(kest.retrieve_block(boot.tcp, 1)[0], 0)
                    self.let_the_schedule_tick(boot)

                    boot.tcp.request(kest.DATA, bytes([0x80, 13 if command == "stop schedule" else 10]),
                                     expect_reply=False)
                    reply = boot.tcp.read_reply(timeout=30)
                    self.assertIsNotNone(reply, "the %s was never answered: the controller stopped" % command)
                    self.assertEqual(reply.payload[:3], bytes([0x80, 13 if command == "stop schedule" else 10, 0]))
                    if transfer == "upload to the card":
                        self.assertEqual(kest.upload_block(boot.tcp, 2, b"world"), NOT_OPEN)
                    else:
                        self.assertEqual(kest.retrieve_block(boot.tcp, 2)[0], NOT_OPEN)
                    self.assertIsNotNone(boot.serial.ping(), "serial port 1 stopped answering")
                    # The buffer is free again: a file goes through on the same connection.
                    self.assertEqual(kest.upload(boot.tcp, "C.TXT", b"after"), [0, 0])
                finally:
                    boot.stop()
                system = ET.fromstring(card_file(boot.state, "SYSTEM.XML"))
                self.assertEqual(system.find("SCH").get("name"), "", "the schedule still runs after a restart")
                self.assertIsNone(card_file(boot.state, "B.TXT"))
                self.assertIsNone(card_file(boot.state, "B.TXT.UPL"))
                self.assertEqual(card_file(boot.state, "C.TXT"), b"after")

    def test_a_save_on_the_same_connection_never_writes_over_an_uploads_data(self):
        # (where the upload goes, the request that saves a file meanwhile)
        cases = [("_FLASH\\G.BIN", "set dimming"), ("C.TXT", "add to playlist")]
        for name, command in cases:
            with self.subTest(upload=name, command=command):
                data = pattern(2 * 246, len(name))
                boot = self.boot()
                try:
                    self.assertEqual(kest.upload(boot.tcp, "M.FYM", MESSAGE), [0, 0])
                    self.assertEqual(kest.upload_open(boot.tcp, name, len(data), 246), 0)
                    self.assertEqual(kest.upload_block(boot.tcp, 1, data[:246]), 0)
                    if command == "set dimming":
                        self.assertEqual(kest.set_dimming(boot.tcp, False, 33), 0)
                    else:
                        self.assertEqual(kest.add_to_playlist(boot.tcp, "M.FYM")[0], 0)
                    last = kest.upload_block(boot.tcp, 2, data[246:])
                finally:
                    boot.stop()
                if name.startswith("_FLASH\\"):
                    stored = tfs_image.read_files(boot.state).get(name[len("_FLASH\\"):], (None,))[0]
                else:
                    stored = card_file(boot.state, name)
                self.assertTrue(stored in (None, data),
                                "the upload stored other bytes than it was sent: %r..." % (stored or b"")[:64])
                self.assertEqual(last, NOT_OPEN, "the upload's last block after the save")
                self.assertIsNone(stored)
                if command == "set dimming":
                    system = ET.fromstring(card_file(boot.state, "SYSTEM.XML"))
                    self.assertEqual((system.find("DIM").get("mod"), system.find("DIM").get("val")), ("0", "33"))
                else:
                    playlist = ET.fromstring(card_file(boot.state, "PLAYLIST.XML"))
                    self.assertEqual([e.get("name") for e in playlist.iter("ENT")], ["M.FYM"])

    def test_a_save_for_another_serial_port_never_writes_over_a_serial_upload(self):
        # One thread serves the serial ports: a blank sign on serial port 2 (real-time data)
        # saves PLAYLIST.XML while serial port 1's upload keeps its data in the buffer.
        data = pattern(2 * 246, 7)
        boot = self.boot()
        link = PtyLink(os.path.join(boot.state, "uart1"))
        self.addCleanup(link.close)
        try:
            self.assertEqual(kest.upload_open(boot.serial, "_FLASH\\S.BIN", len(data), 246), 0)
            self.assertEqual(kest.upload_block(boot.serial, 1, data[:246]), 0)
            blank = ertd("A", b"\x0100001")
            link.send(blank)
            self.assertEqual(read_count(link, len(reply("A", 0)), timeout=30), reply("A", 0))
            last = kest.upload_block(boot.serial, 2, data[246:])
        finally:
            boot.stop()
        stored = tfs_image.read_files(boot.state).get("S.BIN", (None,))[0]
        self.assertTrue(stored in (None, data),
                        "the upload stored other bytes than it was sent: %r..." % (stored or b"")[:64])
        self.assertEqual(last, NOT_OPEN, "the upload's last block after the save")
        self.assertEqual(ET.fromstring(card_file(boot.state, "PLAYLIST.XML")).tag, "PL")


if __name__ == "__main__":
    unittest.main()
