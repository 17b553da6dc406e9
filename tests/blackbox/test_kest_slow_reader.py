"""A Kest host reading a card file slowly while the controller rewrites or extends it. The
rewrite leaves exactly the new file (SYSTEM.XML read with mtools parses and holds the new
values, no working copy is left), and the retrieval never serves a mix of the two: a file
replaced since the open ends the retrieval (its next block is answered "not open", 4), and
LOG.XML, which every event extends, is served as it was at the open. Before, the rewrite could
not delete the file the retrieval held open and was appended to it (SYSTEM.XML then held two
roots), and a retrieval of LOG.XML ended with the first bytes of an entry written meanwhile
instead of its closing line. The controllers run in virtual time."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

NOT_OPEN = 4
# A schedule with a long name: SYSTEM.XML names it, which makes the file longer than one block.
LONG_NAME = "S" * 100 + ".FYQ"
EMPTY_SCHEDULE = b"<SCH>\r\n</SCH>"


class SlowReader(unittest.TestCase):
    def boot(self):
        boot = Boot()
        self.addCleanup(boot.close)
        return boot

    def test_a_file_rewritten_under_a_retrieval_is_whole_and_the_retrieval_ends(self):
        boot = self.boot()
        try:
            self.assertEqual(kest.upload(boot.tcp, LONG_NAME, EMPTY_SCHEDULE), [0, 0])
            self.assertEqual(kest.run_schedule(boot.tcp, LONG_NAME), 0)
            opened = kest.retrieve_open(boot.tcp, "SYSTEM.XML")
            self.assertEqual(opened.status, 0)
            self.assertGreater(opened.count, 1, "SYSTEM.XML fits one block: the test shows nothing")
            first = kest.retrieve_block(boot.tcp, 1)
            self.assertEqual(first[0], 0)
            self.assertIn(LONG_NAME.encode(), first[1][8:])
            # Another port stops the schedule: SYSTEM.XML is written anew, shorter.
            self.assertEqual(kest.stop_schedule(boot.serial), 0)
            second = kest.retrieve_block(boot.tcp, 2)
            # Read again from the start, the retrieval gives the new file.
            data = kest.retrieve(boot.tcp, "SYSTEM.XML")[1]
        finally:
            boot.stop()
        stored = card_file(boot.state, "SYSTEM.XML")
        self.assertEqual(ET.fromstring(stored).find("SCH").get("name"), "", stored)
        self.assertIsNone(card_file(boot.state, "SYSTEM.XML.TMP"))
        self.assertEqual(data, stored, "the retrieval from the start gives another file than the card's")
        self.assertEqual(second[0], NOT_OPEN, "the block after the rewrite")

    def test_a_file_replaced_twice_alike_under_a_retrieval_is_never_served_mixed(self):
        # The file is uploaded twice more under the same name, at the same size and with the same
        # stamp: on the card the writer's second copy lies where the first one lay, so neither
        # its place, its stamp nor its size tell it from the file opened. Each later block is
        # the opened file's, or the retrieval ends ("not open").
        stamp = 1767225600  # 2026-01-01 00:00:00 UTC, on the card's 2-second step
        versions = [bytes([ord("A") + v]) * 600 for v in range(3)]
        for name in ("X.BIN", "_FLASH\\X.BIN"):
            with self.subTest(file=name):
                boot = self.boot()
                try:
                    self.assertEqual(kest.upload(boot.tcp, name, versions[0], stamp=stamp), [0, 0, 0, 0])
                    opened = kest.retrieve_open(boot.tcp, name)
                    self.assertEqual((opened.status, opened.size, opened.count), (0, 600, 3))
                    blocks = [kest.retrieve_block(boot.tcp, 1)]
                    for data in versions[1:]:
                        self.assertEqual(kest.upload(boot.serial, name, data, stamp=stamp), [0, 0, 0, 0])
                    blocks += [kest.retrieve_block(boot.tcp, n) for n in (2, 3)]
                finally:
                    boot.stop()
                self.assertEqual(blocks[0][0], 0)
                served = b""
                for status, payload in blocks:
                    if status != 0:
                        self.assertEqual(status, NOT_OPEN)
                        break
                    served += payload[8:8 + 246]
                served = served[:600]
                self.assertEqual(served, versions[0][:len(served)], "a block of another version")

    def test_log_xml_is_served_as_it_was_at_the_open_while_entries_are_added(self):
        boot = self.boot()
        try:
            opened = kest.retrieve_open(boot.tcp, "LOG.XML")
            self.assertEqual(opened.status, 0)
            self.assertGreater(opened.count, 1, "LOG.XML fits one block: the test shows nothing")
            data = b""
            for number in range(1, opened.count + 1):
                if number == opened.count:
                    # Another port changes the display mode: the log gets an entry meanwhile.
                    self.assertEqual(kest.set_display_mode(boot.serial, 1), 0)
                status, payload = kest.retrieve_block(boot.tcp, number)
                self.assertEqual(status, 0, "block %d" % number)
                data += payload[8:]
            data = data[:opened.size]
        finally:
            boot.stop()
        self.assertTrue(data.endswith(b"</LOG>\r\n"), data[-80:])
        entries = list(ET.fromstring(data).iter("ENT"))
        self.assertTrue(entries)
        self.assertFalse(any("KEST CMND" in e.get("ds") for e in entries), "an entry made after the open")
        # The log on the card has the new entry and is whole.
        log = ET.fromstring(card_file(boot.state, "LOG.XML"))
        self.assertTrue(any("KEST CMND" in e.get("ds") for e in log.iter("ENT")))


if __name__ == "__main__":
    unittest.main()
