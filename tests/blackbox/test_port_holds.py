"""No peer holds a port of the controller. The controller runs in real time with a TCP receive
time-out of 2 s (ENET tcp_timeout) and three TCP ports: Kest 3001, real-time data (ERTD) 3002 and
the service console 3017. Each TCP port serves one client at a time.

- A client that sends one byte every half second and never completes a request (a frame, a line)
  is closed once the time-out has passed since its connection began, and the client waiting
  behind it is served while the trickle still goes on.
- A console client that sends 100 KB of empty lines and closes takes its queued lines with it: the
  next client is answered at once, not after the minutes those lines would take to run.
- A Kest frame cut off in its middle on serial port 1 (its host gone) does not swallow the next
  host's requests until its announced length is filled: the next host's second ping is answered.
"""
import os
import select
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402

KEST_PORT, ERTD_PORT, CONSOLE_PORT = 3001, 3002, 3017
# Host seconds a trickle goes on at most; the controller closes it after about 2.
TRICKLE_BUDGET = 30.0
PROMPT = b"Xum>"


def blank_frame():
    """The ERTD command that blanks the sign, from sender A: every such frame gets a reply."""
    body = b"A0000000\x0100001\x04"
    return b"\x16" + body + b"%02X" % (sum(body) & 0xFF) + b"\x17"


class PortHolds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        # No network self-test: it would keep a port's thread busy for its 20 s at boot.
        config = ('<CFG pinginterval="0"><ENET tcp_timeout="2"/><PORT type="TCPIP" num="%d" protocol="RTD"/>'
                  '<PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>' % (ERTD_PORT, CONSOLE_PORT))
        tfs_image.add_file(cls.state, "CONFIG.XML", config.encode(), "p")
        cls.controller = Controller(cls.state)
        cls.address = cls.controller.address
        try:
            cls.controller.wait_for("Executing RW7305916", timeout=60)
            for port in (KEST_PORT, ERTD_PORT, CONSOLE_PORT):
                kest.wait_for_port(cls.address, port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def connect(self, port):
        sock = socket.create_connection((self.address, port), timeout=10)
        self.addCleanup(sock.close)
        return sock

    def test_a_trickle_that_completes_no_request_loses_the_port(self):
        cases = [
            # (port, the trickled byte, the waiting client's request, what its answer holds)
            (KEST_PORT, b"\x55", kest.frame(1, 0, kest.PING), b"\x55\xaa\x01\x02\x03"),
            (ERTD_PORT, b"x", blank_frame(), b"\x16A0000000\x01"),
            (CONSOLE_PORT, b"a", b"\r", PROMPT),
        ]
        for port, byte, request, answer in cases:
            with self.subTest(port=port):
                trickle = self.connect(port)
                trickle.sendall(byte)
                waiting = self.connect(port)
                waiting.sendall(request)
                got = b""
                closed = False
                deadline = time.monotonic() + TRICKLE_BUDGET
                while answer not in got and time.monotonic() < deadline:
                    if not closed:
                        try:
                            trickle.sendall(byte)
                        except OSError:
                            closed = True
                    ready, _, _ = select.select([waiting], [], [], 0.5)
                    if ready:
                        piece = waiting.recv(4096)
                        if not piece:
                            break
                        got += piece
                self.assertIn(answer, got, "the client behind the trickle was never served")
                # The trickler's connection was ended by the controller, not by the trickler.
                trickle.settimeout(10)
                try:
                    while trickle.recv(4096):
                        pass
                except ConnectionResetError:
                    pass

    def test_a_closed_console_client_takes_its_queued_lines_with_it(self):
        flood = self.connect(CONSOLE_PORT)
        flood.sendall(b"\r\n" * 50000)
        flood.close()
        # Each empty line costs the console a twentieth of a second: the lines that client left
        # would take more than a minute.
        after = self.connect(CONSOLE_PORT)
        after.sendall(b"\r")
        after.settimeout(20)
        got = b""
        while PROMPT not in got:
            piece = after.recv(4096)
            self.assertTrue(piece, "the console closed the next client")
            got += piece

    def test_a_cut_serial_frame_does_not_swallow_the_next_hosts_requests(self):
        client = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=2.0, tries=1)
        self.addCleanup(client.close)
        self.assertTrue(kest.end_modem_check(client.transport), "the modem check never ended")
        for _ in range(10):
            if client.ping() is not None:
                break
        # A data frame announcing 200 bytes, cut after its first 14: its host has gone.
        client.send_raw(kest.frame(1, 5, kest.DATA, bytes(200))[:20])
        # The next host pings at once and again when no answer has come.
        client.ping()
        reply = client.ping()
        self.assertIsNotNone(reply, "the second ping was swallowed by the cut frame")
        self.assertEqual(reply.type, kest.PING)
        self.assertEqual(reply.payload, b"\x02\xff")


if __name__ == "__main__":
    unittest.main()
