"""The room the controller keeps on its SD card for its own files, through the real program in
virtual time with the factory configuration (the debug log off) on a 16 MB card, which a card
reader (mtools, the controller off) filled but for 2 MB; one state folder, booted once with a
message put on its card, serves every test. The card is read with mtools and checked by fsck.fat.

- A refused upload says why on the console: a file larger than the card is answered 2 at its
  open and the console has its "UPLOAD REFUSED" line, which names the room an upload finds (the
  STATUS.XML and DIRECTORY.XML `fmem`, the console's `sd free`) and the room kept beside it.
  Before, with a card, the line went to the debug log only, and with it off nowhere.
- A host fills the card: an upload of `fmem` bytes and one more is refused at its open, one of
  exactly `fmem` bytes stored whole; then 150 events are all in LOG.XML, and a dimming and a
  playlist add are answered 0 and kept in SYSTEM.XML and PLAYLIST.XML on the card. Before, the
  upload took the card's last cluster: 35 events reached LOG.XML, the dimming and the add were
  answered 2.
- Two hosts open uploads at once, each of a file that fits the room alone but not beside the
  other's: the second open is answered 2 and its console line names what the first holds, the
  STATUS.XML `fmem` leaves the first's file out while it uploads (and stays as its bytes reach the
  card); the first is stored whole, the second then takes what is left, and a dimming is answered
  0 with the room kept still free on the card. An upload that fails, and an open refused after its
  room was judged, give the room back at once. Before, both opens were answered 0 and their files
  together took the room kept.
- A card a card reader filled past the room kept: the boot says so on the console and in
  LOG.XML, with the card's free bytes as mtools counts them. Before, nothing said it.
- The controller's files made read-only by a card reader (`mattrib +r` on SYSTEM.XML,
  PLAYLIST.XML and CONFIG.XML): the boot makes them writable again and says so, a dimming and a
  playlist add are answered 0 and on the card. Before, both were answered 2."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, fsck_card, run  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_read, mtools_target  # noqa: E402
from test_working_copies import card_put  # noqa: E402

BOOTED = "Executing RW7305916"
MESSAGE = b'<MS type="RGB32K"><FR ht="5"><WD x="0" y="0" w="64" h="16">HELLO</WD></FR></MS>'
LEFT_FREE = 2 << 20  # what the card reader leaves free on the card
EVENTS = 150
REFUSED = (r"UPLOAD REFUSED: %s on TCP port 3001: needs (\d+) bytes, free for uploads on the card "
           r"\((\d+) bytes more are kept for the controller's files\): (\d+) bytes")

CLAIMED = (r"UPLOAD REFUSED: %s on TCP port 3002: needs (\d+) bytes, free for uploads on the card "
           r"\((\d+) bytes more are kept for the controller's files, (\d+) for uploads open\): (\d+) bytes")
TWO_PORTS = ('<CFG bseq="OFF"><PORT type="TCPIP" num="3001" protocol="Kest"/>'
             '<PORT type="TCPIP" num="3002" protocol="Kest"/></CFG>').encode()
BLOCK = 246


def mtools(state, *args):
    r = subprocess.run([args[0], "-i", mtools_target(state)] + list(args[1:]), capture_output=True,
                       env=MTOOLS_ENV, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def card_free(state):
    """The card's free bytes as mtools counts them (the last line of mdir)."""
    return int(re.search(r"([\d ]+) bytes free", mtools(state, "mdir", "::/")).group(1).replace(" ", ""))


def logged_names(state):
    """The texts of LOG.XML's entries of code 6 (a file missing), read from the card."""
    return [e.get("ds") for e in ET.fromstring(card_read(state, "LOG.XML")).iter("ENT") if e.get("code") == "6"]


@unittest.skipUnless(shutil.which("mtype") and shutil.which("fsck.fat"), "needs mtools and dosfstools")
class CardRoom(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="signfw-card-room-")
        cls.base = os.path.join(cls.folder.name, "state")
        r = run(["--state", cls.base, "--time", "virtual", "--for", "1", "--card-mb", "16"])
        assert r.returncode == 0, r.stdout + r.stderr
        card_put(cls.base, {"/HELLO.FYM": MESSAGE})

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def state(self, fill=True, left=LEFT_FREE):
        """A copy of the prepared state folder, the card filled by a card reader but for `left`
        bytes when fill is set."""
        folder = StateDir()
        state = folder.__enter__()
        self.addCleanup(folder.__exit__, None, None, None)
        shutil.copytree(self.base, state)
        if fill:
            with tempfile.TemporaryDirectory() as tmp:
                filler = os.path.join(tmp, "FILLER.BIN")
                with open(filler, "wb") as f:
                    f.truncate(card_free(state) - left)
                mtools(state, "mcopy", filler, "::/FILLER.BIN")
        return state

    def start(self, state):
        controller = Controller(state, "--time", "virtual")
        self.addCleanup(controller.close)
        controller.wait_for(BOOTED)
        kest.wait_for_kest(controller.address, 3001)
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=30.0), timeout=60.0)
        self.addCleanup(client.close)
        return controller, client

    def figure(self, client, report):
        """The `fmem` of a report as a host retrieves it."""
        opened, text, _ = kest.retrieve(client, report)
        self.assertEqual(opened.status, 0, report)
        return int(ET.fromstring(text.decode()).get("fmem"))

    def test_a_refused_card_upload_says_why_on_the_console(self):
        state = self.state()
        controller, client = self.start(state)
        size = 32 << 20  # twice the card
        self.assertEqual(kest.upload_open(client, "BIG.FYM", size, 246), 2)
        line = re.search(REFUSED % r"BIG\.FYM", controller.wait_for("UPLOAD REFUSED"))
        self.assertIsNotNone(line, "the console's line has another form")
        needs, kept, room = (int(n) for n in line.groups())
        self.assertEqual(needs, size)
        self.assertEqual(room, self.figure(client, "STATUS.XML"))
        self.assertEqual(room, self.figure(client, "DIRECTORY.XML"))
        controller.type("xum -d sd free")
        free = re.search(r"byte free:(\d+), used:\d+, kept for the controller's files:(\d+)",
                         controller.wait_for("kept for the controller's files:"))
        self.assertEqual(int(free.group(1)), room, "the console's free bytes")
        controller.close()
        # The room and what is kept share the card's free clusters (one more for a folder's entry).
        self.assertLessEqual(room + kept, card_free(state))
        self.assertLess(card_free(state) - room - kept, 64 << 10)

    def test_a_host_that_fills_the_card_leaves_the_controller_its_room(self):
        state = self.state()
        controller, client = self.start(state)
        room = self.figure(client, "STATUS.XML")
        self.assertGreater(room, 0)
        self.assertEqual(kest.upload_open(client, "HOST.BIN", room + 1, 246), 2, "one byte more was opened")
        self.assertEqual(set(kest.upload(client, "HOST.BIN", bytes(room), compressed_level=9)), {0},
                         "an upload of fmem bytes")
        self.assertLess(self.figure(client, "STATUS.XML"), 4096, "the host left room for uploads")

        names = ["EVENT%03d.FYQ" % n for n in range(EVENTS)]
        for name in names:
            kest.run_schedule(client, name)
        dimmed = kest.set_dimming(client, 0, 40)
        added = kest.add_to_playlist(client, "HELLO.FYM")[0]
        controller.close()

        logged = set(logged_names(state))
        missing = [name for name in names if name not in logged]
        self.assertEqual(missing, [], "%d of %d events not in LOG.XML" % (len(missing), EVENTS))
        self.assertEqual(dimmed, 0, "the dimming")
        self.assertEqual(added, 0, "the playlist add")
        self.assertIn(b'<DIM mod="0" val="40"/>', card_read(state, "SYSTEM.XML"))
        self.assertIn(b'name="HELLO.FYM"', card_read(state, "PLAYLIST.XML"))
        self.assertEqual(card_read(state, "HOST.BIN"), bytes(room))
        lines, status = fsck_card(card_image(state))
        self.assertEqual(status, 0, "\n".join(lines))

    def test_two_hosts_uploading_at_once_leave_the_controller_its_room(self):
        state = self.state(left=4 << 20)
        tfs_image.add_file(state, "CONFIG.XML", TWO_PORTS, flags="p")
        controller, a = self.start(state)
        kest.wait_for_kest(controller.address, 3002)
        b = kest.KestClient(kest.TcpTransport(controller.address, 3002, timeout=30.0), timeout=60.0)
        self.addCleanup(b.close)
        room = self.figure(a, "STATUS.XML")

        # An upload that fails, and an open refused once its room was judged, give the room back.
        self.assertEqual(kest.upload_open(a, "GONE.BIN", room, BLOCK), 0)
        self.assertEqual(kest.upload_block(a, 1, bytes(BLOCK)), 0)
        self.assertNotEqual(kest.upload_block(a, 2, bytes(10)), 0, "a block short of its bytes")
        self.assertEqual(self.figure(b, "STATUS.XML"), room, "fmem once the failed upload ended")
        held = bytes(1000)
        self.assertEqual(kest.upload_open(b, "HELD.BIN", len(held), BLOCK), 0)
        self.assertEqual(kest.upload_open(a, "HELD.BIN.UPL", room // 2, BLOCK), 2, "B's working file's name")
        # Read on the console: a host's retrieval would end its own layer's upload first.
        controller.type("xum -d sd free")
        free = re.search(r"byte free:(\d+), used:", controller.wait_for("kept for the controller's files:"))
        self.assertGreater(int(free.group(1)), room - (64 << 10), "the room beside B's small upload")
        for number in range(1, (len(held) + BLOCK - 1) // BLOCK + 1):
            self.assertEqual(kest.upload_block(b, number, held[(number - 1) * BLOCK:number * BLOCK]), 0)
        room = self.figure(a, "STATUS.XML")

        # A's file, larger than what an upload holds before it writes to the card.
        size_a, size_b = room * 2 // 3, room // 2
        sent = zlib.compress(bytes(size_a), 9)
        self.assertEqual(kest.upload_open(a, "HOSTA.BIN", len(sent), BLOCK, inflated=size_a, compressed=True), 0)

        # B's file fits the room alone, not beside A's, which A has still to send.
        self.assertEqual(kest.upload_open(b, "HOSTB.BIN", size_b, BLOCK), 2, "B's open beside A's")
        line = re.search(CLAIMED % r"HOSTB\.BIN", controller.wait_for("UPLOAD REFUSED: HOSTB.BIN"))
        self.assertIsNotNone(line, "the console's line has another form")
        needs, kept, claimed, left = (int(n) for n in line.groups())
        self.assertEqual(needs, size_b)
        self.assertGreaterEqual(claimed, size_a)
        self.assertLessEqual(left + size_a, room)
        self.assertEqual(self.figure(b, "STATUS.XML"), left, "fmem while A uploads")

        # The bytes A wrote to the card are out of its claim: the room others find stays.
        count = (len(sent) + BLOCK - 1) // BLOCK
        for number in range(1, count + 1):
            self.assertEqual(kest.upload_block(a, number, sent[(number - 1) * BLOCK:number * BLOCK]), 0,
                             "A's block %d" % number)
            if number == count - 1:
                self.assertLess(abs(self.figure(b, "STATUS.XML") - left), 64 << 10, "fmem as A's bytes reach the card")
        left = self.figure(b, "STATUS.XML")
        self.assertGreater(left, 0)
        self.assertEqual(set(kest.upload(b, "HOSTB.BIN", bytes(left), compressed_level=9)), {0}, "B takes the rest")
        self.assertEqual(kest.set_dimming(b, 0, 40), 0, "the dimming")
        controller.close()

        self.assertEqual(card_read(state, "HOSTA.BIN"), bytes(size_a))
        self.assertEqual(card_read(state, "HOSTB.BIN"), bytes(left))
        self.assertEqual(card_read(state, "HELD.BIN"), held)
        self.assertIn(b'<DIM mod="0" val="40"/>', card_read(state, "SYSTEM.XML"))
        self.assertGreaterEqual(card_free(state), kept, "the room kept for the controller's files")
        lines, status = fsck_card(card_image(state))
        self.assertEqual(status, 0, "\n".join(lines))

    def test_a_card_a_card_reader_filled_past_the_room_kept_is_said_at_the_boot(self):
        state = self.state(left=64 << 10)
        free = card_free(state)
        controller, _ = self.start(state)
        said = re.search(r"SDCARD: (\d+) bytes free, less than the (\d+) kept for the controller's files: saves may "
                         r"be refused until files are deleted", controller.wait_for("SDCARD: "))
        self.assertIsNotNone(said)
        self.assertEqual(int(said.group(1)), free)
        self.assertGreater(int(said.group(2)), free)
        controller.close()
        texts = [e.get("ds") for e in ET.fromstring(card_read(state, "LOG.XML")).iter("ENT") if e.get("code") == "11"]
        self.assertIn("SDCARD: %d bytes free, less than the %s kept for the controller's files" % (free, said.group(2)),
                      texts)

    def test_read_only_card_copies_are_made_writable_and_saved(self):
        state = self.state(fill=False)
        read_only = ["SYSTEM.XML", "PLAYLIST.XML", "CONFIG.XML"]
        for name in read_only:
            mtools(state, "mattrib", "+r", "::/" + name)
        controller, client = self.start(state)
        self.assertEqual(kest.set_dimming(client, 0, 40), 0, "the dimming")
        self.assertEqual(kest.add_to_playlist(client, "HELLO.FYM")[0], 0, "the playlist add")
        console = controller.wait_for("SDCARD READ-ONLY CLEARED CONFIG.XML")
        controller.close()
        for name in read_only:
            self.assertIn("SDCARD READ-ONLY CLEARED %s: made writable for its saves" % name, console)
            self.assertNotIn("R", mtools(state, "mattrib", "::/" + name).split("::/")[0], name + " is read-only")
        self.assertIn(b'<DIM mod="0" val="40"/>', card_read(state, "SYSTEM.XML"))
        self.assertIn(b'name="HELLO.FYM"', card_read(state, "PLAYLIST.XML"))


if __name__ == "__main__":
    unittest.main()
