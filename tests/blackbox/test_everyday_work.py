"""A user's everyday work through the real program, in virtual time, with a card and without one
("sdmode" 10), one controller for each, on a sign with two MLCs (the table of test_link_nodes.py).
An independent Kest client on TCP 3001 (long frames, multiplier 255) does what the programming
software does, and each step is checked by what the user sees: the answers, the files read back
over Kest, STATUS.XML, SYSTEM.XML and PLAYLIST.XML, the message the sign shows (80 17, and its
colour in frame.png, read with Pillow), and the node loader's lines on the TCP service console.

The flash is nearly full when the session starts, as a sign in service has it: beside the user's
earlier files it has less room for a new file than the file the user then replaces. Each step is
one a user expects to be taken: a file taken once is taken again at its size, however often it
is sent, since the space its old copy frees is what the new one needs; a file deleted leaves its
space to the next. With a card, a host's upload first fills the card to a little more than two
copies of the one file the user keeps replacing there.

1. A file replaced five times on a drive near full: a 1 MB card file on a nearly full card and a
   `_FLASH\\` file of 100,000 bytes (with a card), a 300,000-byte plain name in the flash (without
   one). Each upload is answered 0 at its open and every block, the file reads back as the last
   version sent, and the drive still has less room for a new file than the file (STATUS.XML).
2. The message on show uploaded again, twice, each time in a new colour: each version plays.
3. A schedule uploaded and run (80 0C): its window's message comes into the playlist, marked as
   the schedule's, and shows. An edited version uploaded under the same name and run again: the
   window now shows the edited entry's message, the old one has left the playlist, and SYSTEM.XML
   and STATUS.XML name the schedule.
4. The node image the sign holds deleted, a new one uploaded under its name and loaded into the
   MLCs (80 1E): answered 0, the console shows the new image's size and revision, both MLCs run
   the new revision, and the sign shows its message again.
5. A host fills the flash with its own files as far as its uploads are let. Then the user dims
   the sign twice and saves a new CONFIG.XML (its display name): each answered 0; after a restart
   (80 0B) STATUS.XML shows the level and the name, SYSTEM.XML the level and the schedule, and the
   schedule's message is back in the playlist.

Before, with a card, the `_FLASH\\` file's first replace was answered 2 (the flash held 1 MB back
for the controller and counted no dead space below an eighth of the drive), and the host's fill
took nothing, 165 KB staying erased. Without a card every upload into the nearly full flash was
answered 2 at its open: the replace, the message's first version, the schedule's messages, the
node image after the old one was deleted, and the host's fill."""
import calendar
import os
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import node_image  # noqa: E402
import tfs_image  # noqa: E402
from ci import needs_pillow  # noqa: E402
from signfw_runner import Controller, StateDir, run, wait_until  # noqa: E402
from test_console_module_link import connect, read_until  # noqa: E402
from test_flash_compaction import BOOTED, HEADER, MULTIPLIER, FlashTest, boot_room, data, record, upload  # noqa: E402
from test_flash_room import BLUE, GREEN, RED, RGB32K, frame_shows, message  # noqa: E402
from test_link_nodes import sign_table  # noqa: E402
from test_node_bootload import NEW_REV, node_states  # noqa: E402

CONSOLE_PORT = 3017
WIDTH, HOLD = 32, 1  # the sign's width; the seconds a message holds its frame
IMAGE = "MLCFW.HEX"
MORNING = calendar.timegm((2026, 1, 15, 8, 0, 0))  # 08:00 on the wall: zone 0, no summer time
MASKS = 'dow="0x7f" dom="0xffffffff" moy="0xfff"'


def config(card, name):
    """The sign's CONFIG.XML. The user's connections (Kest, the console) stay open for a day
    without a request: the clock runs free meanwhile."""
    return ('<CFG type="16x32RGB16M.PLARN.Xum" bseq="OFF" dlog="ON" ds="%s" mult="%d"%s>'
            '<SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
            '<PORT type="TCPIP" num="3001" protocol="Kest"/><PORT type="TCPIP" num="%d" protocol="DEBUG"/>'
            '<ENET tcp_timeout="86400"/><SK4 ttable="SIGN.HEX" spd="60"/></CFG>'
            % (name, MULTIPLIER, "" if card else ' sdmode="10"', CONSOLE_PORT)).encode()


def schedule(*windows):
    """A schedule of messages each shown at once in its window (name, day MM/DD/YY, start, stop)."""
    entries = "".join('<ENT own="0"><MS ms="%s" apr="IMM"/><TIME srtt="%s" stpt="%s" srtd="%s" stpd="%s" %s/>'
                      '</ENT>\r\n' % (name, start, stop, day, day, MASKS) for name, day, start, stop in windows)
    return ("<SCH>\r\n" + entries + "</SCH>\r\n").encode()


class EverydayWork:
    """One user's session on one controller, for a FlashTest; the store setting and the sizes are
    the class's."""

    card = None
    # The file replaced in the flash: the name a host sends, the name the flash keeps, its size.
    flash_name = flash_stored = flash_size = None
    # The room the flash has for a new file when the session starts: less than flash_size.
    flash_room = None
    message_size = 0
    image_bytes = 60000  # the node image's data: some 165 KB of Intel HEX

    def setUp(self):
        folder = StateDir()
        self.state = folder.__enter__()
        self.addCleanup(folder.__exit__, None, None, None)
        tfs_image.add_file(self.state, "CONFIG.XML", config(self.card, "Everyday"), "p")
        tfs_image.add_file(self.state, "SIGN.HEX", sign_table(2).encode())
        r = run(["--state", self.state, "--time", "virtual", "--for", "2", "--card-mb", "16"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.old_image = node_image.build(0x1301, NEW_REV - 1, self.image_bytes)[0]
        self.new_image = node_image.build(0x1301, NEW_REV, self.image_bytes)[0]
        # The flash as service has left it: the user's earlier files (without a card the node
        # image too) behind others that fill it.
        earlier = {self.flash_stored: data(self.flash_size, 1)}
        if not self.card:
            earlier[IMAGE] = self.old_image
        self.nearly_full_flash(earlier)

        self.controller = Controller(self.state, "--time", "virtual")
        self.addCleanup(self.controller.close)
        self.controller.wait_for(BOOTED)
        # The service console, where the node loader says what it does: once the boot's network
        # test has had its say (it waits for the network to be idle).
        self.controller.wait_for_network_test()
        self.console = connect(self.controller.address, CONSOLE_PORT)
        self.addCleanup(self.console.close)
        self.console.sendall(b"\r")
        read_until(self.console, b"Xum>\n\rXum>")
        # The programming software, with long frames; a node load answers once the image is sent.
        kest.wait_for_kest(self.controller.address, 3001)
        self.client = kest.KestClient(kest.TcpTransport(self.controller.address, 3001, timeout=30.0),
                                      multiplier=MULTIPLIER, timeout=120.0, tries=1)
        self.addCleanup(self.client.close)
        self.assertEqual(kest.set_time(self.client, MORNING), 0)
        if self.card:
            self.assertEqual(set(upload(self.client, IMAGE, self.old_image)), {0})

    def nearly_full_flash(self, files):
        """Adds a filler and then the files to the flash, leaving flash_room bytes of the room a
        host's new file had at the boot (its STATUS.XML's figure)."""
        filler = boot_room(self.state) - self.flash_room - sum(record(len(d)) for d in files.values())
        tfs_image.add_file(self.state, "FILLER.BIN", data((filler - HEADER) // 16 * 16))
        for name, content in files.items():
            tfs_image.add_file(self.state, name, content)

    def status(self):
        return ET.fromstring(self.read(self.client, "STATUS.XML"))

    def read(self, client, name):
        opened, content, _ = kest.retrieve(client, name, mode=1)
        self.assertIsNotNone(content, "%s could not be read back (%s)" % (name, opened and opened.status))
        return content

    def playlist(self, client=None):
        listing = ET.fromstring(self.read(client or self.client, "PLAYLIST.XML"))
        return [(e.get("name"), e.get("own")) for e in listing.iter("ENT")]

    def shows(self, name, channel=None):
        """Waits until the sign shows the message (80 17), in the colour of the channel when one is
        given (frame.png)."""
        def showing():
            playing = kest.running_message(self.client)
            return playing is not None and playing[0] == name and (channel is None or frame_shows(self.state, channel))
        wait_until(showing, failure=name + " never showed")

    def replace(self, name, size, figure, below):
        """Uploads the file five times over, each version new; the last reads back. The drive's
        room (STATUS.XML's figure) is then still below the bound."""
        for version in range(2, 7):
            content = data(size, version)
            self.assertEqual(set(upload(self.client, name, content)), {0}, "%s, version %d" % (name, version))
        self.assertTrue(self.read(self.client, name) == content, "%s reads back otherwise" % name)
        self.assertLess(int(self.status().get(figure)), below, "the drive was not near full")

    @needs_pillow
    def test_a_users_session(self):
        with self.subTest(step="1: replace a file on a drive near full"):
            self.replace_files()
        with self.subTest(step="2: upload the message on show again"):
            self.upload_the_message_again()
        with self.subTest(step="3: edit and run a schedule"):
            self.edit_and_run_a_schedule()
        with self.subTest(step="4: delete and upload a node image, then load it"):
            self.load_a_new_node_image()
        with self.subTest(step="5: save settings on a full flash"):
            self.save_settings_on_a_full_flash()

    def replace_files(self):
        if self.card:
            # A host's upload leaves the card room for the user's file and, beside it, for one new
            # version and 256 KB more: a new version is written beside the old one.
            size = 1000000
            fill = int(self.status().get("fmem")) - 2 * size - (256 << 10)
            self.assertEqual(set(upload(self.client, "FILL.BIN", data(fill))), {0})
            self.assertEqual(set(upload(self.client, "LOGO.BMP", data(size, 1))), {0})
            self.replace("LOGO.BMP", size, "fmem", 2 * size)
        # The flash's room for a new file is less than the file.
        self.replace(self.flash_name, self.flash_size, "vfmem" if self.card else "fmem", self.flash_size)

    def upload_the_message_again(self):
        for n, channel in enumerate((RED, GREEN, BLUE)):
            content = message(RGB32K[channel], self.message_size, WIDTH, HOLD)
            self.assertEqual(set(upload(self.client, "NEWS.FYM", content)), {0}, "version %d" % (n + 1))
            if n == 0:
                self.assertEqual(kest.add_to_playlist(self.client, "NEWS.FYM")[0], 0)
            self.shows("NEWS.FYM", channel)
        self.assertTrue(self.read(self.client, "NEWS.FYM") == content, "NEWS.FYM reads back otherwise")

    def edit_and_run_a_schedule(self):
        for name in ("OPEN.FYM", "SALE.FYM"):
            self.assertEqual(set(upload(self.client, name, message(RGB32K[GREEN], 0, WIDTH, HOLD))), {0}, name)

        def ours():
            return [name for name, own in self.playlist() if own == "1"]

        versions = (
            (schedule(("OPEN.FYM", "01/15/26", "08:00", "23:59")), "OPEN.FYM"),
            # OPEN.FYM moved to the next day, SALE.FYM in its place.
            (schedule(("OPEN.FYM", "01/16/26", "08:00", "23:59"), ("SALE.FYM", "01/15/26", "08:00", "23:59")),
             "SALE.FYM"),
        )
        for version, (content, shown) in enumerate(versions, 1):
            self.assertEqual(set(upload(self.client, "WEEK.FYQ", content)), {0}, "version %d" % version)
            self.assertEqual(kest.run_schedule(self.client, "WEEK.FYQ"), 0, "version %d" % version)
            wait_until(lambda: ours() == [shown], failure="version %d: the playlist's schedule entries %s"
                       % (version, ours()))
            self.shows(shown)
        system = ET.fromstring(self.read(self.client, "SYSTEM.XML"))
        self.assertEqual(system.find("SCH").get("name"), "WEEK.FYQ")
        self.assertEqual(self.status().get("sch"), "WEEK.FYQ")

    def load_a_new_node_image(self):
        showing = kest.running_message(self.client)[0]
        self.assertEqual(kest.delete(self.client, IMAGE), 0)
        self.assertNotEqual(kest.retrieve_open(self.client, IMAGE).status, 0, "the image is still there")
        self.assertEqual(set(upload(self.client, IMAGE, self.new_image)), {0})
        self.assertEqual(kest.device_bootload(self.client, IMAGE), 0)
        said = read_until(self.console, b"Bootload Complete", timeout=180, within=True).decode(errors="replace")
        self.assertIn("Program Rev: 0x%x" % NEW_REV, said)
        self.assertIn("BL\t\tFile Size:%d" % len(self.new_image), said)
        nodes = node_states(self.state)
        self.assertEqual({a: nodes.get((0, 2, a), (0, 0, 0))[2] for a in (0, 1)}, {0: NEW_REV, 1: NEW_REV})
        self.shows(showing)

    def save_settings_on_a_full_flash(self):
        self.fill_with_host_files(self.client)
        for level in (37, 42):
            self.assertEqual(kest.set_dimming(self.client, False, level), 0, "dimming %d" % level)
        self.assertEqual(set(upload(self.client, "CONFIG.XML", config(self.card, "Everyday two"))), {0})
        self.assertEqual(kest.restart(self.client, self.controller.address, 3001), 0)
        client = kest.KestClient(kest.TcpTransport(self.controller.address, 3001, timeout=30.0),
                                 multiplier=MULTIPLIER, timeout=60.0, tries=1)
        self.addCleanup(client.close)
        status = ET.fromstring(self.read(client, "STATUS.XML"))
        self.assertEqual((status.get("dim"), status.get("ds")), ("42", "Everyday two"))
        system = ET.fromstring(self.read(client, "SYSTEM.XML"))
        self.assertEqual((system.find("DIM").get("val"), system.find("SCH").get("name")), ("42", "WEEK.FYQ"))
        self.assertEqual(ET.fromstring(self.read(client, "CONFIG.XML")).get("ds"), "Everyday two")
        wait_until(lambda: ("SALE.FYM", "1") in self.playlist(client), failure="the schedule does not run again")


class WithACard(EverydayWork, FlashTest):
    card = True
    flash_name, flash_stored, flash_size = "_FLASH\\PRICES.BIN", "PRICES.BIN", 100000
    flash_room = 40000


class WithoutACard(EverydayWork, FlashTest):
    card = False
    flash_name = flash_stored = "PRICES.BIN"
    flash_size = 300000
    flash_room = 100000
    message_size = 60000


if __name__ == "__main__":
    unittest.main()
