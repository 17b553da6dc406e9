"""A host's pause holds up no one. The sign plays two one-frame messages, and every run of each is
logged (LOG.XML code 4, which the display writes under the XML files' lock). A host on serial
port 1 uploads a card file block by block, pausing 8 s of the controller's time before each
block, and a host on TCP 3002 reads a flash file, pausing 20 s before each block. In every pause,
before the pausing hosts send again: a host on TCP 3001 sets the dimming (answered 0) and
retrieves DIRECTORY.XML and STATUS.XML (whole and well formed), and real-time data written on
serial port 2 is answered. Then a 400 KB file goes up serial port 1 without pauses. Throughout,
the display shows a new frame at least every 1.5 s of the controller's time. After the
controller stops, SYSTEM.XML holds the dimming and the uploads and the retrieval are whole.
Before, an upload or a flash retrieval held the lock of the XML files from one of its requests
to the next: the display stood still for the whole upload and the other hosts waited for the
pausing one. The controller runs in virtual time; its peer grace, longer than the pauses, keeps
its clock at the host's pace, and the pauses are measured on the display's own frame ticks. Each
answer in a pause comes within 1 s of its request on the host's clock, less what other work on
the machine took from the controller and the test (signfw_runner.OwnTime): with the clock at the
host's pace, a wait of the firmware's (for a lock the pausing host's transfer held, or a bounded
wait of a few seconds) takes as long on the host's clock as in the controller's."""
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, OwnTime, StateDir, frame_ticks, repeating  # noqa: E402
from test_ertd import PtyLink, ertd, read_count, reply  # noqa: E402
from test_kest_stall import card_file  # noqa: E402

TICKS_PER_SECOND = 100
LONGEST_GAP = 150  # ticks between two frames
UPLOAD_PAUSE = 8 * TICKS_PER_SECOND
RETRIEVAL_PAUSE = 20 * TICKS_PER_SECOND
LEVEL = 0x2A
BLOCK = 246
LOG_RUNS = 2  # playlist entry option bit 1: each run is logged
# Host seconds from a request in a pause to its answer, less the time the controller and the test
# were ready to run while other work held the processors. Every answer here came within 10 ms of
# its request (a block of DIRECTORY.XML the dearest), on an idle machine and beside a build on the
# same two cores alike. Anything the firmware waits for in ticks passes at the host's pace here
# (the peer grace) and counts whole, so a wait for the pausing host, or one of several seconds,
# fails it.
ANSWER_WITHIN = 1.0


def message(text):
    return ('<MS type="MONO1"><FR ht="0.5"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>%s</WD></FR></MS>'
            % text).encode()


def logged_playlist(*names):
    entries = "".join('<ENT name="%s" pr="0" nrt="0" own="0" ctr="0" opt="%d" id="%d" rot="0" exp="0"/>\r\n'
                      % (name, LOG_RUNS, 101 + i) for i, name in enumerate(names))
    return ("<PL>\r\n" + entries + "</PL>").encode()


class TimedClient(kest.KestClient):
    """A Kest client that keeps the controller's own seconds (OwnTime) from each request's first
    frame to its answer."""

    def __init__(self, pid, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pid = pid
        self.waits = []

    def request(self, type_, payload=b"", expect_reply=True):
        with OwnTime(self.pid) as took:
            reply = super().request(type_, payload, expect_reply)
        self.waits.append(took.seconds)
        return reply


def pattern(size, seed):
    return repeating(size, 7, seed, 253)


CARD = {
    "PROBE.FNT": oracle.font_file("PROBE.FNT"),
    "A.FYM": message("A"),
    "B.FYM": message("B"),
    "PLAYLIST.XML": logged_playlist("A.FYM", "B.FYM"),
}
# A second Kest TCP port for the reading host; a day's receive time-out keeps the pausing
# transfers open.
CONFIG = ('<CFG type="8x32MONO1.PLARN.Xum" bseq="OFF"><ENET tcp_timeout="86400"/>'
          '<PORT type="TCPIP" num="3001" protocol="Kest"/><PORT type="TCPIP" num="3002" protocol="Kest"/>'
          '</CFG>').encode()
FLASH_FILE = pattern(2 * BLOCK + 100, 3)
SLOW_FILE = pattern(6 * BLOCK - 17, 5)
LARGE_FILE = pattern(400 * 1024, 11)


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
class HostPauses(unittest.TestCase):
    def setUp(self):
        self._dir = StateDir()
        self.state = self._dir.__enter__()
        self.addCleanup(self._dir.__exit__, None, None, None)
        os.makedirs(self.state)
        tfs_image.add_file(self.state, "CONFIG.XML", CONFIG, flags="p")
        tfs_image.add_file(self.state, "PAUSED.BIN", FLASH_FILE)
        play.make_card(os.path.join(self.state, "sdcard.img"), CARD)
        self.frames = os.path.join(self.state, "frames")
        self.controller = Controller(self.state, "--time", "virtual", "--peer-grace", "30",
                                     "--frames", self.frames)
        self.addCleanup(self.controller.close)
        self.controller.wait_for("Executing RW7305916")
        self.controller.wait_for_network_test()
        self.serial = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=5.0)
        self.addCleanup(self.serial.close)
        self.assertTrue(kest.end_modem_check(self.serial.transport), "the modem check never ended")
        self.checker = TimedClient(self.controller.proc.pid, kest.TcpTransport(self.controller.address, 3001),
                                   timeout=30.0)
        self.addCleanup(self.checker.close)
        self.assertIsNotNone(self.checker.ping(), "no ping answer on TCP 3001")
        kest.wait_for_port(self.controller.address, 3002)
        self.reader = kest.KestClient(kest.TcpTransport(self.controller.address, 3002), timeout=30.0)
        self.addCleanup(self.reader.close)
        self.ertd = PtyLink(os.path.join(self.state, "uart1"))
        self.addCleanup(self.ertd.close)
        # Serial port 2 carried the boot monitor's lines before the real-time data stack took it.
        while self.ertd.receive(0.5):
            pass

    def frame_ticks(self):
        """The controller's ticks of the frames shown so far."""
        return frame_ticks(self.frames)

    def wait_for_tick(self, tick, what):
        """Waits until the display has shown a frame at or after the controller's tick; a display
        that stands still fails the test."""
        deadline = time.monotonic() + 120
        while not self.frame_ticks() or self.frame_ticks()[-1] < tick:
            self.assertLess(time.monotonic(), deadline, "%s: no frame after tick %d, the display stood still"
                            % (what, tick))
            time.sleep(0.05)

    def answered_in_time(self, what):
        """Every request of the checker's since the last look was answered within the bound."""
        waits, self.checker.waits = self.checker.waits, []
        self.assertLessEqual(max(waits), ANSWER_WITHIN,
                             "%s: answered %.2f s after its request" % (what, max(waits)))

    def others_are_served(self, what):
        """The checks made in a pause: every one answered, within a second of its request, while
        the pausing hosts wait."""
        self.assertEqual(kest.set_dimming(self.checker, False, LEVEL), 0, "%s: the dimming" % what)
        self.answered_in_time("%s: the dimming" % what)
        for name in ("DIRECTORY.XML", "STATUS.XML"):
            opened, data, _ = kest.retrieve(self.checker, name)
            self.assertIsNotNone(data, "%s: %s (%r)" % (what, name, opened))
            ET.fromstring(data)
            self.answered_in_time("%s: a request of %s" % (what, name))
        with OwnTime(self.controller.proc.pid) as waited:
            self.ertd.send(ertd("A", b"\x01004x019998\x02OK"))
            self.assertEqual(read_count(self.ertd, len(reply("A", 0)), timeout=60), reply("A", 0),
                             "%s: the real-time data on serial port 2" % what)
        self.assertLessEqual(waited.seconds, ANSWER_WITHIN, "%s: the real-time data on serial port 2 answered "
                             "%.2f s after its request" % (what, waited.seconds))

    def test_pausing_and_busy_hosts_hold_up_neither_the_display_nor_the_other_hosts(self):
        self.wait_for_tick(1, "the start")
        start = self.frame_ticks()[-1]

        # The pausing hosts: blocks sent when the display's clock has gone their pause on.
        self.assertEqual(kest.upload_open(self.serial, "SLOW.BIN", len(SLOW_FILE), BLOCK), 0)
        opened = kest.retrieve_open(self.reader, "_FLASH\\PAUSED.BIN")
        self.assertEqual((opened.status, opened.size), (0, len(FLASH_FILE)))
        upload_blocks = [SLOW_FILE[i:i + BLOCK] for i in range(0, len(SLOW_FILE), BLOCK)]
        read = b""
        next_upload = next_read = start
        sent = 0
        while sent < len(upload_blocks) or len(read) < len(FLASH_FILE):
            now = self.frame_ticks()[-1]
            if sent < len(upload_blocks) and now >= next_upload:
                self.assertEqual(kest.upload_block(self.serial, sent + 1, upload_blocks[sent]), 0,
                                 "upload block %d" % (sent + 1))
                sent += 1
                next_upload = now + UPLOAD_PAUSE
                self.others_are_served("after upload block %d" % sent)
            if len(read) < len(FLASH_FILE) and now >= next_read:
                status, payload = kest.retrieve_block(self.reader, len(read) // BLOCK + 1)
                self.assertEqual(status, 0, "retrieval block %d" % (len(read) // BLOCK + 1))
                read += payload[8:8 + min(BLOCK, len(FLASH_FILE) - len(read))]
                next_read = now + RETRIEVAL_PAUSE
                self.others_are_served("after retrieval block %d" % (len(read) // BLOCK))
            due = ([next_upload] if sent < len(upload_blocks) else []) + \
                ([next_read] if len(read) < len(FLASH_FILE) else [])
            if due:
                self.wait_for_tick(min(due), "a pause")
        self.assertEqual(read, FLASH_FILE)

        # A busy host: block after block.
        self.assertEqual(kest.upload(self.serial, "LARGE.BIN", LARGE_FILE, block_size=BLOCK),
                         [0] * (1 + -(-len(LARGE_FILE) // BLOCK)))
        end = self.frame_ticks()[-1]
        self.wait_for_tick(end + 1, "after the uploads")

        ticks = [t for t in self.frame_ticks() if t >= start]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        self.assertGreaterEqual(ticks[-1] - start, 40 * TICKS_PER_SECOND, "the pauses took 40 s and more")
        self.assertLessEqual(max(gaps), LONGEST_GAP, "the display stood still for %d ticks" % max(gaps))

        self.controller.close()
        system = ET.fromstring(card_file(self.state, "SYSTEM.XML"))
        self.assertEqual((system.find("DIM").get("mod"), system.find("DIM").get("val")), ("0", str(LEVEL)))
        self.assertEqual(card_file(self.state, "SLOW.BIN"), SLOW_FILE)
        self.assertEqual(card_file(self.state, "LARGE.BIN"), LARGE_FILE)
        runs = [e for e in ET.fromstring(card_file(self.state, "LOG.XML")).iter("ENT") if e.get("code") == "4"]
        self.assertGreater(len(runs), 40, "the runs were logged")


if __name__ == "__main__":
    unittest.main()
