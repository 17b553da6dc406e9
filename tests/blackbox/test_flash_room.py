"""The flash's room as a host finds it, through the real program in virtual time, with long Kest
frames (multiplier 255) on TCP 3001, with a card and without one ("sdmode" 10). Sizes are read
from the flash image file (tfs_image.py) and from STATUS.XML as a host retrieves it.

- A file taken once is taken again: with a card, a 500,000-byte `_FLASH\\` file early in the flash
  replaced 10 times with 1.2 MB erased behind it; without a card, a 400 KB message uploaded 8
  times with 1.9 MB erased, the sign then showing version 8 (its colour, in frame.png). Before,
  the second replace was answered 2 in both, and the sign kept version 1.
- The free figures are what an upload finds: an upload of exactly `vfmem` bytes (a `_FLASH\\`
  and a `VOLATILE\\` name, with a card) or `fmem` bytes (a plain name without a card) is answered
  0 and stored whole; 1 KB more is refused at its open. On a fresh controller with a card the
  `_FLASH\\` room is at least 95% of the standard drive's erased room. Before, `vfmem` counted the
  controller's 1 MB reserve: an upload of that size was refused.
- Without a card an upload needs its size once: 2.0, 2.6, 3.0 and 4.0 MB uploads on a fresh
  controller are each answered 0 at every block and stored whole; a host's X.BIN.UPL leaves an
  upload of X.BIN free (the working file takes another name); an empty file is stored. Before,
  3.0 and 4.0 MB were answered 0 at their open and 2 at their last block, X.BIN was refused at
  its open and an empty file at its last block.
- A console copy onto a flash file is taken at its own size on a flash a host filled, from the
  flash and from the card (where it has no room beside the old copy, the new one replaces it
  whole in one step); onto a new name it is refused with a line that says so.
- A user's files are never taken for the controller's working files: an X.UPL copied from the
  card into the flash at the console, and KEEP.UPL and NOTES.TXT.$$$ made hidden and system on
  the card, are all there after two more boots. Before, the boot deleted all three."""
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller  # noqa: E402
from test_flash_compaction import BLOCK, HEADER, MULTIPLIER, FlashTest, data, upload  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_read, flash_read  # noqa: E402
from test_kest_upload import mtools_target as target  # noqa: E402
from test_working_copies import card_paths, card_put  # noqa: E402

BOOTED = "Executing RW7305916"


def config(card):
    return ('<CFG type="16x64RGB16M.PLARN.Xum" bseq="OFF"%s mult="%d">'
            '<SCRTY user="Admin" pswrd="abc" auth="OFF"/><ENET tcp_timeout="86400"/></CFG>'
            % ("" if card else ' sdmode="10"', MULTIPLIER)).encode()


def message(colour, size, width=64, hold=120):
    """A message showing one colour on a sign of the width, its one frame held hold seconds,
    padded with blanks after its end to size bytes."""
    text = ('<MS type="RGB32K"><FR ht="%d"><WD x="0" y="0" w="%d" h="16"><FO clr="%d"/>NEWS</WD></FR></MS>'
            % (hold, width, colour)).encode()
    return text + b" " * (size - len(text))


RED, GREEN, BLUE = 0, 1, 2  # the channels of frame_shows
RGB32K = {RED: 31744, GREEN: 992, BLUE: 31}  # each one's colour in a message (clr, type RGB32K)


def frame_shows(state, channel):
    """Whether the sign's newest frame (frame.png) has more than 20 pixels lit in the one colour
    channel (RED, GREEN or BLUE) and dark in the other two."""
    try:
        with Image.open(os.path.join(state, "frame.png")) as picture:
            pixels = list(picture.convert("RGB").getdata())
    except (OSError, ValueError):
        return False
    others = [c for c in (RED, GREEN, BLUE) if c != channel]
    return sum(1 for p in pixels if p[channel] >= 200 and all(p[c] < 40 for c in others)) > 20


class RoomTest(FlashTest):
    def booted(self, card):
        """A state folder of the test's own whose first boot (30 s) wrote the factory files, with
        a card of 16 MB or without one."""
        return self.booted_once(config(card), 30)

    def leave_erased(self, client, state, erased):
        """A host's filler so that the standard drive keeps about `erased` bytes erased."""
        now, _ = tfs_image.standard_drive(state)
        self.assertGreater(now, erased + 2 * HEADER)
        self.assertEqual(set(upload(client, "_FLASH\\FILLER.BIN", data(now - erased - HEADER, 9))), {0})
        left, _ = tfs_image.standard_drive(state)
        self.assertLess(abs(left - erased), 4096, left)


class ReplacedFiles(RoomTest):
    def test_a_file_taken_once_is_taken_again_with_a_card(self):
        state = self.booted(card=True)
        _, client = self.start(state)
        self.assertEqual(set(upload(client, "_FLASH\\EARLY.BIN", data(500000))), {0})
        self.leave_erased(client, state, 1200000)
        for n in range(1, 11):
            content = data(500000, n)
            self.assertEqual(set(upload(client, "_FLASH\\EARLY.BIN", content)), {0}, "replace %d" % n)
        self.assertTrue(flash_read(state, "EARLY.BIN") == content, "the flash holds another copy")

    @needs_pillow
    def test_a_message_uploaded_again_plays_its_last_version_without_a_card(self):
        state = self.booted(card=False)
        controller, client = self.start(state)
        self.leave_erased(client, state, 1900000)
        for version in range(1, 9):
            content = message(RGB32K[GREEN if version == 8 else RED], 400000 + version)
            self.assertEqual(set(upload(client, "NEWS.FYM", content)), {0}, "version %d" % version)
            if version == 1:
                self.assertEqual(kest.add_to_playlist(client, "NEWS.FYM")[0], 0)
        self.assertTrue(flash_read(state, "NEWS.FYM") == content, "the flash holds another version")
        deadline = time.monotonic() + 90
        while not frame_shows(state, GREEN) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(frame_shows(state, GREEN), "the sign does not show version 8")


class FreeFigures(RoomTest):
    def test_an_upload_of_the_figure_is_stored_and_one_more_kilobyte_refused_at_its_open(self):
        cases = [
            # (card, name, the figure of STATUS.XML that tells its room)
            (True, "_FLASH\\ROOM.BIN", "vfmem"),
            (True, "VOLATILE\\ROOM.BIN", "vfmem"),
            (False, "ROOM.BIN", "fmem"),
        ]
        for card, name, figure in cases:
            with self.subTest(name=name, card=card):
                state = self.booted(card)
                _, client = self.start(state)
                erased, _ = tfs_image.standard_drive(state)
                room = int(self.status(client).get(figure))
                if name.startswith("_FLASH\\"):
                    self.assertGreaterEqual(room, 0.95 * erased, "the reserve takes more than 5%")
                    self.assertEqual(kest.upload_open(client, name, room + 1, BLOCK), 2)
                self.assertEqual(kest.upload_open(client, name, room + 1024, BLOCK), 2, "1 KB more was opened")
                content = data(room, 3)
                self.assertEqual(set(upload(client, name, content)), {0}, "an upload of %s bytes" % figure)
                stored = name.split("\\", 1)[1] if name.startswith("_FLASH\\") else name
                self.assertTrue(flash_read(state, stored) == content, "not stored whole")


class WithoutACard(RoomTest):
    def test_an_upload_needs_its_size_once_and_the_working_name_steps_aside(self):
        state = self.booted(card=False)
        _, client = self.start(state)
        for megabytes in (2.0, 2.6, 3.0, 4.0):
            size = int(megabytes * 1000000)
            content = data(size, int(megabytes * 10))
            statuses = upload(client, "BIG.BIN", content)
            self.assertEqual(set(statuses), {0}, "%.1f MB: %s" % (megabytes, statuses))
            self.assertTrue(flash_read(state, "BIG.BIN") == content, "%.1f MB not stored whole" % megabytes)
            self.assertEqual(kest.delete(client, "BIG.BIN"), 0)

        own = data(3000, 5)
        self.assertEqual(set(upload(client, "X.BIN.UPL", own)), {0})
        mine = data(5000, 6)
        self.assertEqual(set(upload(client, "X.BIN", mine)), {0})
        self.assertEqual(flash_read(state, "X.BIN"), mine)
        self.assertEqual(flash_read(state, "X.BIN.UPL"), own)
        self.assertEqual(upload(client, "EMPTY.TXT", b""), [0, 0])
        self.assertEqual(flash_read(state, "EMPTY.TXT"), b"")


@unittest.skipUnless(shutil.which("mattrib") and shutil.which("mdir"), "needs mtools")
class UsersFiles(RoomTest):
    def test_a_users_upl_files_stay_in_the_flash_and_on_the_card(self):
        state = self.booted(card=True)
        card_put(state, {"/X.UPL": b"the user's X", "/KEEP.UPL": b"kept", "/NOTES.TXT.$$$": b"notes"})
        for path in ("/KEEP.UPL", "/NOTES.TXT.$$$"):
            subprocess.run(["mattrib", "-i", target(state), "+h", "+s", "::" + path], check=True, env=MTOOLS_ENV,
                           capture_output=True)
        controller, _ = self.start(state)
        controller.type("xum -d sd cp X.UPL /tfs/X.UPL")
        # The console's next command runs once the copy has ended.
        controller.type("xum -d sd cmp /tfs/X.UPL X.UPL")
        controller.wait_for("files match")
        controller.close()
        for boot in range(2):
            with Controller(state, "--time", "virtual") as again:
                again.wait_for(BOOTED)
                kest.wait_for_kest(again.address, 3001)
            self.assertEqual(flash_read(state, "X.UPL"), b"the user's X", "boot %d" % boot)
            on_card = card_paths(state)
            for path in ("/X.UPL", "/KEEP.UPL", "/NOTES.TXT.$$$"):
                self.assertIn(path, on_card, "boot %d" % boot)


# The files a host stored before it filled the flash with a card, for the rules below.
BEFORE_THE_FILL = {"BIG.BIN": data(300000), "A.BIN": data(100000, 1), "B.BIN": data(100000, 2),
                   "R.BIN": data(100000, 3)}


class RoomRules(RoomTest):
    """Each kind of write into the flash counts the room its own way, on a flash a host filled."""

    def filled(self):
        """With a card: PROT.BIN in the protected drive, the host's files BEFORE_THE_FILL, then
        the host's files filling the flash. One fill for all the rules, copied for each."""
        def make(test, state):
            shutil.copytree(test.booted(True), state, symlinks=True)
            tfs_image.add_file(state, "PROT.BIN", data(300000, 4), "p")

            def fill(controller, client):
                for name, content in BEFORE_THE_FILL.items():
                    test.assertEqual(set(upload(client, "_FLASH\\" + name, content)), {0}, name)
                test.fill_with_host_files(client)
            test.in_own_controller(state, fill)
        return self.prepared("filled with a card", make)

    def test_an_open_refuses_what_the_flash_cannot_hold_for_it(self):
        cases = [
            # (what, the upload opened)
            ("an old copy counts no more than its own space", "_FLASH\\BIG.BIN", 300000 + 16384),
            ("an old copy in the protected drive counts nothing in the standard one", "_FLASH\\PROT.BIN", 100000),
            ("a translation table is measured against the flash", "TRANSLATIONTABLE.HEX", 100000),
            ("an installer is measured against the flash", "INSTALLFW.BIN", 100000),
        ]
        for what, name, size in cases:
            with self.subTest(what):
                self.in_own_controller(
                    self.filled(), lambda controller, client: self.assertEqual(
                        kest.upload_open(client, name, size, BLOCK), 2))

    def test_a_card_upload_larger_than_an_upload_gathers_is_stored(self):
        content = data(9000000, 5)
        state = self.booted(card=True)
        _, client = self.start(state)
        self.assertEqual(set(upload(client, "NINE.BIN", content)), {0})
        self.assertTrue(card_read(state, "NINE.BIN") == content, "not stored whole")

    def test_a_legacy_message_is_taken_again_at_its_own_size(self):
        state = self.booted(card=False)
        _, client = self.start(state)
        for version in range(3):
            content = data(300000, version)
            self.assertEqual(set(kest.legacy_upload(client, 5, "PRICES", content, block_size=kest.LEGACY_BLOCK)), {0},
                             "version %d" % version)
            self.assertEqual(flash_read(state, "PRICES.OMS"), content)
            if version == 0:
                self.fill_with_host_files(client)

    @unittest.skipUnless(shutil.which("mcopy"), "needs mtools")
    def test_a_console_copy_onto_a_flash_file_is_taken_at_its_own_size(self):
        state = self.filled()
        card_put(state, {"/CARD.BIN": data(100000, 3)})
        controller, client = self.start(state)
        controller.type("xum -d sd cp /tfs/A.BIN /tfs/B.BIN")
        controller.type("xum -d sd cp /tfs/A.BIN /tfs/C.BIN")
        controller.wait_for("C.BIN: 100000 bytes do not fit the flash")
        self.assertTrue(flash_read(state, "B.BIN") == BEFORE_THE_FILL["A.BIN"], "B.BIN is not A.BIN's copy")
        self.assertIsNone(flash_read(state, "C.BIN"))
        # From the card too: the flash has no room for the new copy beside the old one, which it
        # replaces whole in one step.
        controller.type("xum -d sd cp CARD.BIN /tfs/B.BIN")
        controller.type("xum -d sd cp CARD.BIN /tfs/D.BIN")
        controller.wait_for("D.BIN: 100000 bytes do not fit the flash")
        self.assertTrue(flash_read(state, "B.BIN") == data(100000, 3), "B.BIN is not CARD.BIN's copy")
        self.assertIsNone(flash_read(state, "D.BIN"))

    def test_a_rename_in_the_flash_takes_no_room(self):
        """A rename in the flash rewrites the file's header: on a flash a host filled it is answered
        0, the file is under its new name only, whole, and the drive's erased and dead bytes are
        as they were. Before, the rename wrote a copy under the new name before the old one went,
        which the full flash refused (2); before that, the copy was taken from the controller's
        room."""
        state = self.filled()
        _, client = self.start(state)
        before = tfs_image.standard_drive(state)
        self.assertEqual(kest.rename(client, "_FLASH\\R.BIN", "_FLASH\\S.BIN"), 0)
        self.assertIsNone(flash_read(state, "R.BIN"))
        self.assertEqual(flash_read(state, "S.BIN"), BEFORE_THE_FILL["R.BIN"])
        self.assertEqual(tfs_image.copies(state, "S.BIN"), 1, "the rename left more than the file")
        self.assertEqual(tfs_image.standard_drive(state), before, "the rename took room")


class WorkingFiles(RoomTest):
    def test_a_working_file_a_cut_left_goes_at_the_next_boot(self):
        state = self.booted(card=False)
        controller, client = self.start(state)
        # An empty file's working file is whole at the open: only its mark tells it from a file.
        self.assertEqual(kest.upload_open(client, "EMPTY.BIN", 0, BLOCK), 0)
        self.assertIsNotNone(flash_read(state, "EMPTY.BIN.UPL"))
        controller.proc.kill()
        controller.proc.wait()
        controller, client = self.start(state)
        controller.wait_for("flash working files removed:1")
        self.assertIsNone(flash_read(state, "EMPTY.BIN.UPL"))
        self.assertEqual(upload(client, "EMPTY.BIN", b""), [0, 0])
        self.assertEqual([name for name in tfs_image.read_files(state) if name.startswith("EMPTY")], ["EMPTY.BIN"])

    def test_a_commit_that_cannot_give_the_file_its_name_leaves_no_working_file(self):
        # Without a card: the name's old copy lies in the protected drive, which an in-place file
        # cannot take the name from.
        state = self.booted(card=False)
        tfs_image.add_file(state, "X.BIN", b"protected", "p")
        _, client = self.start(state)
        self.assertEqual(upload(client, "X.BIN", data(1000))[-1], 2)
        files = tfs_image.read_files(state)
        self.assertEqual(files["X.BIN"][0], b"protected")
        self.assertEqual([name for name in files if name.startswith("X.BIN")], ["X.BIN"])

    @unittest.skipUnless(shutil.which("mmd") and shutil.which("mdir"), "needs mtools")
    def test_a_card_commit_that_cannot_give_the_file_its_name_leaves_no_working_file(self):
        # With a card: a folder holds the name.
        state = self.booted(card=True)
        card_put(state, {"/KEEP/": None})
        controller, client = self.start(state)
        self.assertEqual(upload(client, "KEEP", data(1000))[-1], 2)
        controller.close()
        self.assertEqual([path for path in card_paths(state) if path.startswith("/KEEP")], ["/KEEP/"])

    def test_a_volatile_upload_into_a_crowded_flash_is_told_so_and_stored(self):
        state = self.booted(card=True)
        tfs_image.add_files(state, {"VOLATILE\\V%04d.FYM" % n: b"v" for n in range(1000)}, "v")
        _, client = self.start(state)
        content = data(5000, 3)
        statuses = upload(client, "VOLATILE\\NEW.FYM", content)
        self.assertEqual((statuses[0], set(statuses[1:])), (7, {0}))
        self.assertEqual(flash_read(state, "VOLATILE\\NEW.FYM"), content)


if __name__ == "__main__":
    unittest.main()
