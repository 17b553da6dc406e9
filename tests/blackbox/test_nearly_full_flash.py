"""A flash a host filled as far as its uploads are let, through the real program in virtual time,
with long Kest frames (multiplier 255) on TCP 3001, with a card and without one ("sdmode" 10),
the debug log off (as from the factory). The flash is filled once for each kind of controller,
with a 1 MB `_FLASH\\BIG.BIN` among the host's files, and each case runs on a copy of that state
folder. LOG.XML is read from the flash image (tfs_image.py), the room a host's upload has from
STATUS.XML (`vfmem`, which test_flash_room shows an upload gets).

- A CONFIG.XML raising `logmax` to 2,000,000 without a card, once the host's 1 MB file is
  deleted: the 25 events logged before it and the 25 after are all in LOG.XML, in order, beside
  the line that says the cut, which takes the room the file left and names what it leaves a
  host's upload as the flash image has it. Before, LOG.XML held 2 entries
  after the upload: its beginning and the cut line.
- The 1 MB file is replaced at its own size 10 times, without a card and with one: each upload
  answered 0, the flash holding it whole, the room the controller keeps whole after each. Before,
  the first replace was refused at its open ("needs 1000000 bytes, free ... 19488 bytes").
- An upload too large for the flash, and with a card one too large for the card, is refused at
  its open and its line is on the console: with the room the flash has for it as the image has
  it and what the controller keeps there (152,432 bytes with a card, 638,384 without, as
  docs/kest.md says). Before, with a card nothing was said anywhere."""
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import run  # noqa: E402
from test_flash_compaction import BLOCK, FlashTest, data, record, upload  # noqa: E402
from test_flash_room import config  # noqa: E402
from test_kest_upload import flash_read  # noqa: E402

BIG = 1000000
KEPT = {True: 152432, False: 638384}  # docs/kest.md: with a card, without one (factory logmax)
_prepared = {}


def log_text(state):
    """LOG.XML in the flash image, as written so far."""
    return tfs_image.read_files(state).get("LOG.XML", (b"",))[0].decode(errors="replace")


class Prepared(FlashTest):
    """Each case on a copy of the filled state folder of its kind of controller."""

    @classmethod
    def tearDownClass(cls):
        for folder in _prepared.values():
            shutil.rmtree(folder, ignore_errors=True)
        _prepared.clear()

    def filled(self, card):
        """A copy of the state folder whose flash the host filled, with BIG.BIN among its files."""
        if card not in _prepared:
            state = self.booted_state(None, config(card), ("--card-mb", "16"))
            controller, client = self.start(state)
            self.assertEqual(set(upload(client, "_FLASH\\BIG.BIN", data(BIG, 0))), {0})
            self.fill_with_host_files(client)
            client.close()
            controller.close()
            folder = tempfile.mkdtemp(prefix="signfw-filled-")
            shutil.copytree(state, os.path.join(folder, "state"))
            _prepared[card] = folder
        copy = tempfile.mkdtemp(prefix="signfw-state-")
        self.addCleanup(shutil.rmtree, copy, True)
        state = os.path.join(copy, "state")
        shutil.copytree(os.path.join(_prepared[card], "state"), state)
        return state


class ALargerLogmax(Prepared):
    def test_keeps_the_entries_before_it_and_logs_those_after(self):
        state = self.filled(card=False)
        _, client = self.start(state)
        before = ["BEFORE%02d.FYQ" % n for n in range(25)]
        after = ["AFTER%02d.FYQ" % n for n in range(25)]
        for name in before:
            kest.run_schedule(client, name)
        # The host's 1 MB file goes: the cut takes that room, and says what is left of it.
        self.assertEqual(kest.delete(client, "_FLASH\\BIG.BIN"), 0)
        cfg = config(False).replace(b'<CFG ', b'<CFG logmax="2000000" ')
        self.assertEqual(set(upload(client, "CONFIG.XML", cfg)), {0})
        for name in after:
            kest.run_schedule(client, name)
        text = log_text(state)
        logged = re.findall(r'code="6" ds="((?:BEFORE|AFTER)\d\d\.FYQ)"', text)
        self.assertEqual(logged, before + after, "the events in LOG.XML")
        cut = re.search(r'code="3" ds="logmax 2000000 cut to (\d+): no more fits the flash without a card, '
                        r'(\d+) bytes left for uploads"', text)
        self.assertIsNotNone(cut, text[-3000:])
        self.assertLess(text.index(before[-1]), cut.start())
        self.assertLess(cut.start(), text.index(after[0]))
        logmax, left = int(cut.group(1)), int(cut.group(2))
        self.assertGreater(logmax, 100000 + BIG // 2)  # a new copy beside the old one is kept too
        self.assertEqual(tfs_image.records(state)["LOG.XML"], record(logmax), "LOG.XML's size")
        self.assertEqual(left, self.host_room(client), "the room left for uploads")


class AFileTakenOnce(Prepared):
    def test_is_taken_again_at_its_own_size(self):
        for card in (False, True):
            with self.subTest(card=card):
                state = self.filled(card)
                self.in_own_controller(state, lambda controller, client: self.replaced(client, state, card))

    def replaced(self, client, state, card):
        room = self.host_room(client)
        for n in range(1, 11):
            content = data(BIG, n)
            self.assertEqual(set(upload(client, "_FLASH\\BIG.BIN", content)), {0}, "replace %d" % n)
            self.assertTrue(flash_read(state, "BIG.BIN") == content, "replace %d is not in the flash" % n)
            # A replace at its own size takes nothing from the room a new file finds (the reports
            # it rewrites aside), nor anything of what the controller keeps.
            self.assertLess(abs(self.host_room(client) - room), 1024, "replace %d changed the room" % n)


class ARefusedUpload(Prepared):
    def test_says_why_on_the_console(self):
        for card in (False, True):
            with self.subTest(card=card):
                state = self.filled(card)
                self.in_own_controller(state, lambda controller, client: self.refused(controller, client, state,
                                                                                       card))

    def refused(self, controller, client, state, card):
        self.assertEqual(kest.upload_open(client, "_FLASH\\HUGE.BIN", 6 << 20, BLOCK), 2)
        said = controller.wait_for("HUGE.BIN on TCP port 3001")
        line = re.search(r"UPLOAD REFUSED: _FLASH\\HUGE\.BIN on TCP port 3001: needs %d bytes, free for it on the "
                         r"flash drive now: (\d+) bytes \(the controller keeps (\d+) bytes for its files\)"
                         % (6 << 20), said)
        self.assertIsNotNone(line, said[-2000:])
        # The host's disk has room for a compaction: the line does not blame it.
        self.assertNotIn("no room on the host disk", said)
        self.assertEqual((int(line.group(1)), int(line.group(2))), (self.host_room(client), KEPT[card]))
        if card:
            self.assertEqual(kest.upload_open(client, "HUGE.FYM", 32 << 20, BLOCK), 2)
            said = controller.wait_for("HUGE.FYM on TCP port 3001")
            self.assertIn("UPLOAD REFUSED: HUGE.FYM on TCP port 3001: needs %d bytes, " % (32 << 20), said)


if __name__ == "__main__":
    unittest.main()
