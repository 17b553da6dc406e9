"""The Kest data link on serial port 1, as an independent client on the uart0 pseudo-terminal
sees it: the worked frames of the protocol, repeats, damaged frames and the baud change."""
import os
import sys
import termios
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402


class KestLink(unittest.TestCase):
    def setUp(self):
        self._state = StateDir()
        state = self._state.__enter__()
        self.controller = Controller(state)
        self.controller.wait_for("Executing RW7305916")
        self.client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
        # Frames sent while the controller still asks the port for a modem would be taken as
        # the modem's answer.
        assert kest.end_modem_check(self.client.transport), "the modem check never ended"
        # The port answers once "Comm Tasks" has brought it up.
        for _ in range(10):
            if self.client.ping() is not None:
                break
        self.client.timeout = 1.0

    def tearDown(self):
        self.client.close()
        self.controller.close()
        self._state.__exit__(None, None, None)

    def exchange(self, request, timeout=1.0):
        self.client.send_raw(bytes.fromhex(request))
        reply = self.client.read_reply(timeout)
        return reply.raw.hex(" ").upper() if reply is not None else None

    def test_worked_frames_get_their_exact_answers(self):
        self.assertEqual(self.exchange("55 AA 01 00 03 FD"), "55 AA 01 02 03 FB 02 FF FF")
        self.assertEqual(self.exchange("55 AA 01 00 03 FD"), "55 AA 01 02 03 FB 02 FF FF")  # pings always
        self.assertEqual(self.exchange("55 AA 01 00 37 C9"), "55 AA 01 03 37 C6 02 FF 01 FE")
        # The same query again with its tag: the stored frame once more, byte for byte.
        self.assertEqual(self.exchange("55 AA 01 00 37 C9"), "55 AA 01 03 37 C6 02 FF 01 FE")
        # Types the controller does not take.
        self.assertEqual(self.exchange("55 AA 01 00 4D B3"), "55 AA 01 00 44 BC")

    def test_a_new_client_gets_answers_to_its_own_requests(self):
        # The link keeps the last tag from one client to the next: the client before ended with a
        # ping at tag 0, and a new client starts at tag 0 too.
        self.client.tag = 15
        self.assertEqual(self.client.ping().tag, 0)
        for ask, answer in ((lambda c: c.query_multiplier(), (kest.MULTIPLIER, b"\x02\xff\x01")),
                            (lambda c: c.data(b"\x80\x40"), (kest.REPLY, b"\x80\x00\x40" + bytes(5)))):
            client = kest.KestClient(self.client.transport)
            reply = ask(client)
            self.assertEqual((reply.type, reply.payload), answer)
            client.tag = 15
            client.ping()  # the next client again finds the link's last tag at 0

    def test_damaged_frames(self):
        self.assertIsNone(self.exchange("55 AA 01 00 13 EE", timeout=0.5), "a bad header sum gets nothing")
        # A group enable with a bad payload sum gets NAK; sent again intact it is carried out.
        self.assertEqual(self.exchange("55 AA 01 01 58 A7 F2 00"), "55 AA 01 00 52 AE")
        self.assertEqual(self.exchange("55 AA 01 01 58 A7 F2 0E"), "55 AA 01 00 51 AF")
        reply = self.client.request(kest.GROUP_MASK)
        self.assertEqual((reply.type, reply.payload), (kest.GROUP_MASK, b"\x02\x00"))

    def test_baud_change_is_acknowledged_at_the_old_rate_then_applied(self):
        fd = self.client.transport.fd
        self.assertEqual(termios.tcgetattr(fd)[5], termios.B115200)
        self.assertEqual(self.exchange("55 AA 01 04 6C 90 00 4B 00 00 B5"), "55 AA 01 00 61 9F")
        for _ in range(50):
            if termios.tcgetattr(fd)[5] == termios.B19200:
                break
            self.client.read_reply(0.1)
        self.assertEqual(termios.tcgetattr(fd)[5], termios.B19200)
        reply = self.client.change_baud(9600)
        self.assertEqual(reply.type, kest.NAK)
        self.assertEqual(termios.tcgetattr(fd)[5], termios.B19200)
        self.assertEqual(self.client.ping().payload, b"\x02\xff")


if __name__ == "__main__":
    unittest.main()
