"""A Kest transfer keeps its data in memory of its own and holds no lock between its requests, so
the requests that come between its blocks are carried out and the transfer goes on: a schedule
command or a save on the same connection, and a save for serial port 2 (real-time data) while
serial port 1 uploads (one thread serves both serial ports). Each is answered 0, and the
transfer's file is whole. Before, such a request either ended the transfer (its next block was
answered "not open") or, earlier still, wrote over the upload's data in the shared buffer, or
stopped the controller (a schedule command waited for the schedule's lock while the schedule
task, holding it, waited for the buffer). The controllers run in virtual time; the serial host
reads the controller's clock from the legacy status reply."""
import datetime
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import repeating  # noqa: E402
from test_ertd import PtyLink, ertd, read_count, reply  # noqa: E402
from test_kest_legacy import status_fields  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

# A schedule whose one entry writes an event-log line at every tick: the schedule task takes the
# XML files' lock, holding the schedule's lock, at every tick.
LOGGING_SCHEDULE = b'<SCH>\r\n<ENT own="0"><LOG var="0"/><ALW/></ENT>\r\n</SCH>'
MESSAGE = b"<MS><FR><WD>HELLO</WD></FR></MS>"
FLASH_FILE = bytes(range(256)) * 4


def pattern(size, seed):
    return repeating(size, 31, seed, 251)


class TransfersBesideSaves(unittest.TestCase):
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

    def test_a_schedule_command_between_a_transfers_blocks_is_carried_out_and_the_transfer_goes_on(self):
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
                        self.assertEqual(kest.upload_block(boot.tcp, 2, b"world"), 0)
                    else:
                        for number in range(2, 6):
                            status, payload = kest.retrieve_block(boot.tcp, number)
                            expected = FLASH_FILE[(number - 1) * 246:number * 246]
                            self.assertEqual((status, payload[8:8 + len(expected)]), (0, expected))
                    self.assertIsNotNone(boot.serial.ping(), "serial port 1 stopped answering")
                    self.assertEqual(kest.upload(boot.tcp, "C.TXT", b"after"), [0, 0])
                finally:
                    boot.stop()
                system = ET.fromstring(card_file(boot.state, "SYSTEM.XML"))
                self.assertEqual(system.find("SCH").get("name"), "", "the schedule still runs after a restart")
                self.assertEqual(card_file(boot.state, "B.TXT"),
                                 b"helloworld" if transfer == "upload to the card" else None)
                self.assertIsNone(card_file(boot.state, "B.TXT.UPL"))
                self.assertEqual(card_file(boot.state, "C.TXT"), b"after")

    def test_a_save_on_the_same_connection_leaves_the_upload_whole(self):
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
                self.assertEqual(last, 0, "the upload's last block after the save")
                self.assertEqual(stored, data, "the upload stored other bytes than it was sent")
                if command == "set dimming":
                    system = ET.fromstring(card_file(boot.state, "SYSTEM.XML"))
                    self.assertEqual((system.find("DIM").get("mod"), system.find("DIM").get("val")), ("0", "33"))
                else:
                    playlist = ET.fromstring(card_file(boot.state, "PLAYLIST.XML"))
                    self.assertEqual([e.get("name") for e in playlist.iter("ENT")], ["M.FYM"])

    def test_a_save_for_another_serial_port_leaves_a_serial_upload_whole(self):
        # One thread serves the serial ports: a blank sign on serial port 2 (real-time data)
        # saves PLAYLIST.XML between two blocks of serial port 1's upload.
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
        self.assertEqual(last, 0, "the upload's last block after the save")
        self.assertEqual(stored, data, "the upload stored other bytes than it was sent")
        self.assertEqual(ET.fromstring(card_file(boot.state, "PLAYLIST.XML")).tag, "PL")


if __name__ == "__main__":
    unittest.main()
