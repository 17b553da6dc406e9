"""The ports a factory-new controller opens: Kest on serial port 1 (the state folder's uart0) and,
once the Ethernet link is up, on TCP port 3001 of the address given with --bind, answered to an
independent Kest client."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402

PING = "55 AA 01 00 03 FD"
PING_REPLY = "55 AA 01 02 03 FB 02 FF FF"
# Real seconds to wait for TCP 3001 once the console said "link enabled": the port is bound right
# after the link comes up.
LISTEN_BUDGET = 12.0


def own_address():
    """A loopback address of this run's own, so parallel runs do not share port 3001."""
    return "127.0.0.%d" % (10 + os.getpid() % 240)


def exchange(client, request):
    client.send_raw(bytes.fromhex(request))
    reply = client.read_reply(2.0)
    return reply.raw.hex(" ").upper() if reply is not None else None


class FactoryNewPorts(unittest.TestCase):
    def setUp(self):
        self._state = StateDir()
        self.state = self._state.__enter__()
        self.address = own_address()
        self.controller = Controller(self.state, "--time", "virtual", "--bind", self.address)
        self.controller.wait_for("Executing RW7305916")

    def tearDown(self):
        self.controller.close()
        self._state.__exit__(None, None, None)

    def test_ping_on_serial_port_1(self):
        client = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=2.0)
        try:
            reply = None
            for _ in range(10):
                reply = exchange(client, PING)
                if reply is not None:
                    break
            self.assertEqual(reply, PING_REPLY)
        finally:
            client.close()

    def test_ping_on_tcp_3001(self):
        self.controller.wait_for("link enabled", timeout=60.0)
        deadline = time.monotonic() + LISTEN_BUDGET
        transport = None
        while transport is None:
            try:
                transport = kest.TcpTransport(self.address, 3001, timeout=2.0)
            except OSError:
                if time.monotonic() > deadline:
                    self.fail("TCP 3001 on %s did not listen within %.0f s of the Ethernet link coming up"
                              % (self.address, LISTEN_BUDGET))
                time.sleep(0.2)
        client = kest.KestClient(transport, timeout=2.0)
        try:
            self.assertEqual(exchange(client, PING), PING_REPLY)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
