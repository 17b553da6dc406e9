"""A Kest retrieval of a card file goes on, every block answered 0 and the bytes the file's own,
while another host changes other files of the same folder between its blocks: a new file
uploaded, another one uploaded over, one deleted, one renamed. The card's root holds them all, so
their directory entries share a sector with the retrieved file's. The retrieval ends only when
its own file changes (tests/blackbox/test_kest_slow_reader.py); files whose entries shared a
sector once shared that test, and a change to any of them ended the retrieval with 4. The
controller runs in virtual time: the retrieval on TCP 3001, the changes on serial port 1."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

READ = bytes((i * 11 + 3) % 251 for i in range(600))  # three blocks of the retrieval


class RetrievalBesideChanges(unittest.TestCase):
    def test_a_retrieval_goes_on_while_other_files_of_its_folder_change(self):
        boot = Boot()
        self.addCleanup(boot.close)
        serial = boot.serial
        for name in ("READ.BIN", "OVER.TXT", "GONE.TXT", "OLD.TXT"):
            self.assertEqual(set(kest.upload(serial, name, READ if name == "READ.BIN" else b"a neighbour")), {0})
        cases = [
            # (what, the change between the retrieval's blocks)
            ("a new file", lambda: set(kest.upload(serial, "NEW.TXT", b"new beside it")) == {0}),
            ("a file uploaded over", lambda: set(kest.upload(serial, "OVER.TXT", b"over again" * 40)) == {0}),
            ("a file deleted", lambda: kest.delete(serial, "GONE.TXT") == 0),
            ("a file renamed", lambda: kest.rename(serial, "OLD.TXT", "NEWNAME.TXT") == 0),
        ]
        for what, change in cases:
            with self.subTest(what):
                opened = kest.retrieve_open(boot.tcp, "READ.BIN")
                self.assertEqual((opened.status, opened.size, opened.count), (0, len(READ), 3))
                blocks = [kest.retrieve_block(boot.tcp, 1)]
                self.assertTrue(change(), "the change itself")
                blocks += [kest.retrieve_block(boot.tcp, n) for n in (2, 3)]
                self.assertEqual([b[0] for b in blocks], [0, 0, 0])
                self.assertEqual(b"".join(b[1][8:] for b in blocks)[:len(READ)], READ)
        boot.stop()
        self.assertEqual(card_file(boot.state, "NEWNAME.TXT"), b"a neighbour")
        self.assertIsNone(card_file(boot.state, "GONE.TXT"))


if __name__ == "__main__":
    unittest.main()
