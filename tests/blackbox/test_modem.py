"""The modem check on serial port 1 at start-up, as a scripted peer on the uart0 pseudo-terminal
sees it: the controller (address 1) sends "AT\\r" one character at a time and waits for each
echo; without one it gives up and ends with a line feed; any other answer ends it at once. Serial
port 1 then answers Kest frames. The controllers run in real time, so that the peer's answers
come while the controller still waits for them."""
import os
import select
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402

PING = bytes.fromhex("55 AA 01 00 03 FD")
PING_REPLY = bytes.fromhex("55 AA 01 02 03 FB 02 FF FF")


class Line:
    """The slave side of uart0, raw, with what came so far."""

    def __init__(self, path):
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("no %s" % path)
            time.sleep(0.01)
        self.transport = kest.SerialTransport(path)
        self.got = b""

    def read_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate(self.got):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.got += self.transport.receive(min(left, 0.1))
        return True

    def send(self, data):
        self.transport.send(data)

    def ping_until_answered(self, timeout=20.0):
        """Pings until the reply comes; what came before the reply stays in got."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = len(self.got)
            self.send(PING)
            if self.read_until(lambda g: PING_REPLY in g[before:], 2.0):
                return True
        return False

    def close(self):
        self.transport.close()


class ModemCheck(unittest.TestCase):
    def start(self, *extra):
        self._state = StateDir()
        state = self._state.__enter__()
        self.controller = Controller(state, *extra)
        self.addCleanup(self._state.__exit__, None, None, None)
        self.addCleanup(self.controller.close)
        self.line = Line(os.path.join(state, "uart0"))
        self.addCleanup(self.line.close)
        return self.line

    def test_a_modem_that_echoes_is_answered_with_no_line_feed(self):
        line = self.start()
        for c in b"AT\r":
            self.assertTrue(line.read_until(lambda g: g.endswith(bytes([c])), 30), line.got)
            line.send(bytes([c]))
        self.assertEqual(line.got, b"AT\r")
        self.assertTrue(line.ping_until_answered())
        self.assertEqual(line.got[:3], b"AT\r")
        self.assertNotIn(b"\n", line.got[:line.got.index(PING_REPLY)], "a line feed means no modem")
        # The monitor console is back on its own device and the host console runs commands.
        self.controller.type("idev")
        self.controller.wait_for("console: UART1")

    def test_silence_gives_a_line_feed_after_the_three_characters(self):
        line = self.start()
        self.assertTrue(line.read_until(lambda g: b"\n" in g, 30), line.got)
        self.assertEqual(line.got, b"AT\r\n")
        self.assertTrue(line.ping_until_answered())
        self.assertEqual(line.got[:4], b"AT\r\n")

    def test_an_answer_that_is_no_echo_ends_the_check_at_the_first_character(self):
        line = self.start()
        self.assertTrue(line.read_until(lambda g: g.endswith(b"A"), 30), line.got)
        line.send(b"OK")
        self.assertTrue(line.read_until(lambda g: b"\n" in g, 10), line.got)
        self.assertEqual(line.got, b"A\n", "nothing more is sent after a wrong answer")
        self.assertTrue(line.ping_until_answered())
        self.assertNotIn(b"T", line.got[:line.got.index(PING_REPLY)])

    def test_at_another_address_there_is_no_check(self):
        line = self.start("--address", "2")
        request = bytes.fromhex("55 AA 02 00 03 FC")
        reply = bytes.fromhex("55 AA 02 02 03 FA 02 FF FF")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line.send(request)
            if line.read_until(lambda g: reply in g, 2.0):
                break
        self.assertIn(reply, line.got)
        self.assertNotIn(b"AT", line.got)


if __name__ == "__main__":
    unittest.main()
