"""The ports a factory-new controller opens: Kest on serial port 1 (the state folder's uart0) and,
once the Ethernet link is up, on TCP port 3001 of the address given with --bind, answered to an
independent Kest client."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402

PING = "55 AA 01 00 03 FD"
PING_REPLY = "55 AA 01 02 03 FB 02 FF FF"
# Real seconds to wait for TCP 3001 once the console said "link enabled". The board's PHY has the
# link up from the start, and the communication thread binds the network ports in the same
# controller second as it finds the link (before the console's line, as a rule); in virtual time
# that second passes at once, so all the wait holds is the controller's processor time between
# the two, a fraction of a second. The budget is what a processor-starved controller needs for
# that many times over: on this 8-core machine with twelve busy loops beside it, the port
# listened before the line came every time.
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


class AFullPortTable(unittest.TestCase):
    """Six records fit the port table (four of them the factory's); a seventh PORT element is
    dropped, and the console and the event log (LOG.XML, retrieved over Kest) say which."""

    def test_a_seventh_record_is_reported_and_the_others_are_served(self):
        import tfs_image
        with StateDir() as state:
            address = own_address()
            r = subprocess.run([os.environ.get("SIGNFW", "signfw"), "--state", state, "--time", "virtual",
                                "--for", "1", "--card-mb", "16"], capture_output=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            config = ('<CFG><PORT type="DIRECT" num="1" protocol="Kest" baud="115200"/>'
                      '<PORT type="TCPIP" num="3017" protocol="DEBUG"/>'
                      '<PORT type="TCPIP" num="3002" protocol="RTD"/>'
                      '<PORT type="UDPIP" num="3003" protocol="RTD"/></CFG>')
            tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
            with Controller(state, "--time", "virtual", "--bind", address) as controller:
                controller.wait_for("PORT UDPIP 3003 RTD dropped: the port table is full")
                client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
                try:
                    self.assertTrue(kest.end_modem_check(client.transport))
                    log = kest.retrieve(client, "LOG.XML")[1].decode("latin-1")
                    self.assertIn('code="3" ds="PORT UDPIP 3003 RTD dropped: the port table is full"', log)
                finally:
                    client.close()
                deadline = time.monotonic() + LISTEN_BUDGET
                for port in (3017, 3002):
                    while True:
                        try:
                            socket.create_connection((address, port), timeout=2).close()
                            break
                        except OSError:
                            self.assertLess(time.monotonic(), deadline, "port %d never listened" % port)
                            time.sleep(0.1)
