"""A retrieval of PLAYLIST.XML holds up nothing, on the real signfw in virtual time with the debug
log echoed on the monitor's console. The message playing shows two frames in turn, so new
frames keep coming (frames.txt, whose ticks are the controller's clock) while the display plays.

- A retrieval left open, then "playlist" typed on the TCP console (which once stopped the whole
  controller: the console held the monitor's lock and waited for the playlist, the retrieval held
  the playlist and its debug line waited for the monitor): the console lists the playlist, every
  port still answers, the display goes on, and the retrieval finishes with the file as it was on
  the card.
- A host that re-reads block 1 every 20 s of controller time for 3 minutes: the display keeps
  playing and legacy 07 (serial port 1), ERTD 002 (serial port 2) and "playlist" (TCP console)
  are answered each time; block 1 stays the copy taken at the open, also after ERTD 002 has
  rewritten PLAYLIST.XML."""
import os
import socket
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
from signfw_runner import Controller, StateDir, frame_ticks  # noqa: E402
from test_ertd import PtyLink, ertd, reply, run_payload  # noqa: E402
from test_kest_stall import card_file  # noqa: E402

CONSOLE_PORT = 3017
PROMPT = b"Xum>"
TICKS_PER_SECOND = 100


def frame(text):
    return '<FR ht="1"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>%s</WD></FR>' % text


CARD = {
    "PROBE.FNT": oracle.font_file("PROBE.FNT"),
    "AB.FYM": ('<MS type="MONO1">%s%s</MS>' % (frame("A"), frame("B"))).encode(),
    # Three entries: the file takes two blocks, so a host can read block 1 again and again.
    "PLAYLIST.XML": play.playlist("AB.FYM", "AB.FYM", "AB.FYM"),
}
# The debug log on and echoed on the monitor's console. The host leaves the retrieval open
# between reads far apart (20 s, and for as long as a case needs): a day's receive time-out keeps
# it open through them.
CONFIG = ('<CFG type="8x32MONO1.PLARN.Xum" bseq="OFF" dlog="ON" dlogserial="ON"><ENET tcp_timeout="86400"/>'
          '<PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>' % CONSOLE_PORT).encode()


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
class PlaylistRetrieval(unittest.TestCase):
    def setUp(self):
        self._dir = StateDir()
        self.state = self._dir.__enter__()
        self.addCleanup(self._dir.__exit__, None, None, None)
        os.makedirs(self.state)
        tfs_image.add_file(self.state, "CONFIG.XML", CONFIG, flags="p")
        play.make_card(os.path.join(self.state, "sdcard.img"), CARD)
        self.frames = os.path.join(self.state, "frames")
        self.controller = Controller(self.state, "--time", "virtual", "--frames", self.frames)
        self.addCleanup(self.controller.close)
        self.controller.wait_for("Executing RW7305916")
        self.controller.wait_for_network_test()
        self.kest = kest.KestClient(kest.TcpTransport(self.controller.address, 3001), timeout=5.0)
        self.addCleanup(self.kest.close)
        self.serial = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=5.0)
        self.addCleanup(self.serial.close)
        self.assertTrue(kest.end_modem_check(self.serial.transport), "the modem check never ended")
        self.console = socket.create_connection((self.controller.address, CONSOLE_PORT), timeout=10)
        self.addCleanup(self.console.close)
        self.ertd = PtyLink(os.path.join(self.state, "uart1"))
        self.addCleanup(self.ertd.close)
        # Serial port 2 carried the boot monitor's lines before the ERTD stack took it.
        while self.ertd.receive(0.5):
            pass

    def latest_tick(self):
        """The controller's tick of the newest frame (0 before the first)."""
        ticks = frame_ticks(self.frames)
        return ticks[-1] if ticks else 0

    def wait_for_tick(self, tick):
        """Waits until the display has shown a new frame at or after the controller's tick: it
        fails when the display stops playing."""
        deadline = time.monotonic() + 120
        while self.latest_tick() < tick:
            self.assertLess(time.monotonic(), deadline, "no new frame after tick %d: the display stopped" % tick)
            time.sleep(0.02)

    def console_playlist(self):
        """Types "playlist" on the TCP console; what it printed up to the next prompt."""
        self.console.sendall(b"playlist\r")
        data = b""
        deadline = time.monotonic() + 60
        while PROMPT not in data[data.find(b" Name "):] or b" Name " not in data:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "the TCP console never listed the playlist: %r" % data)
            self.console.settimeout(left)
            try:
                piece = self.console.recv(65536)
            except socket.timeout:
                self.fail("the TCP console never listed the playlist: %r" % data)
            self.assertTrue(piece, "the TCP console closed: %r" % data)
            data += piece
        return data.decode("latin-1")

    def ertd_answer(self, payload, code, what):
        """Sends an ERTD command on serial port 2 and waits for its reply (the debug log's echo
        shares the line)."""
        self.ertd.send(ertd("C", payload))
        expected = reply("C", code)
        data = b""
        deadline = time.monotonic() + 60
        while expected not in data:
            self.assertLess(time.monotonic(), deadline, "%s: no reply %r in %r" % (what, expected, data))
            data += self.ertd.receive(0.1)

    def ping(self, client, what):
        answer = client.ping()
        self.assertIsNotNone(answer, "%s: no ping answer" % what)
        self.assertEqual(answer.type, kest.PING, what)

    def test_a_retrieval_left_open_and_the_console_playlist_hold_up_nothing(self):
        self.wait_for_tick(1)
        opened = kest.retrieve_open(self.kest, "PLAYLIST.XML")
        self.assertEqual(opened.status, 0)
        listing = self.console_playlist()
        self.assertIn(" AB.FYM ", listing)
        # Every port answers, the display goes on.
        self.ping(self.kest, "Kest TCP")
        self.ping(self.serial, "Kest serial port 1")
        before = self.controller.output.count(b" AB.FYM ")
        self.controller.type("playlist")
        self.controller.wait_for(" AB.FYM ", count=before + 1, timeout=60)
        # A blank for another station: answered "wrong address", nothing changes.
        self.ertd_answer(b"\x0100002", 5, "ERTD on serial port 2")
        self.wait_for_tick(self.latest_tick() + 3 * TICKS_PER_SECOND)
        self.assertIn(" AB.FYM ", self.console_playlist())
        # The retrieval finishes: the file as it is on the card.
        data = b""
        for number in range(1, opened.count + 1):
            status, payload = kest.retrieve_block(self.kest, number)
            self.assertEqual(status, 0)
            data += payload[8:]
        data = data[:opened.size]
        self.assertEqual([e.get("name") for e in ET.fromstring(data).iter("ENT")], ["AB.FYM"] * 3)
        self.controller.close()
        self.assertEqual(data, card_file(self.state, "PLAYLIST.XML"))

    def test_a_host_re_reading_block_one_for_three_minutes_holds_up_nothing(self):
        self.wait_for_tick(1)
        opened = kest.retrieve_open(self.kest, "PLAYLIST.XML")
        self.assertEqual(opened.status, 0)
        status, first = kest.retrieve_block(self.kest, 1)
        self.assertEqual(status, 0)
        start = self.latest_tick()
        for n in range(1, 10):
            self.wait_for_tick(start + n * 20 * TICKS_PER_SECOND)
            self.assertEqual(kest.retrieve_block(self.kest, 1), (0, first), "round %d" % n)
            # Nothing to stop: the answer is "failed" (2), and the message goes on playing.
            stop = bytes([7, 0]) + kest.legacy_name("NOTHERE", 21)
            self.assertEqual(kest.legacy_status(self.serial, stop), 2, "legacy 07, round %d" % n)
            self.ertd_answer(run_payload(b"002", "0", 0, "", "AB"), 0, "ERTD 002, round %d" % n)
            self.assertIn(" AB.FYM ", self.console_playlist(), "round %d" % n)
        self.controller.close()
        # ERTD 002 made a new entry: the file changed, the copy being read did not.
        self.assertNotEqual(card_file(self.state, "PLAYLIST.XML")[:len(first) - 8], first[8:])


if __name__ == "__main__":
    unittest.main()
