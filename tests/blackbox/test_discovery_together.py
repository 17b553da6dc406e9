"""Probes that arrive together are each answered, each sent once with no re-send: two tools'
Probes sent back to back after the discovery port has idled, and a Probe whose ReplyTo the
controller has no route to followed at once by a good one. A datagram is dropped unread only
when it waited more than a second behind others, counted from its own arrival (the flood and
stalled-reply cases are in test_discovery_stall.py). In real time and in virtual time, where an
idle controller's clock runs ahead of the host's.
"""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from signfw_runner import Controller, StateDir  # noqa: E402
from test_discovery import DISCOVERY_PORT, Listener, probe, wait_for_the_port  # noqa: E402

IDLE = 3.0  # host seconds the port idles before each round
ROUNDS = 3
# Host seconds a Probe sent once may take to be answered on a busy host. The controller answers
# within half a second of its own time, or never (a dropped datagram gets nothing).
ANSWER_BUDGET = 30.0
NO_ROUTE = "http://192.0.2.1:8080/x"  # neither the controller's network nor behind a gateway


class ProbesTogether:
    TIME = None  # the controller's --time

    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        cls.controller = Controller(cls.state, "--time", cls.TIME)
        cls.address = cls.controller.address
        cls.socks = []
        try:
            cls.controller.wait_for("Executing RW7305916", timeout=60)
            cls.socks = [cls.tool_socket() for _ in range(2)]
            wait_for_the_port(cls.socks[0], cls.address)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for sock in cls.socks:
            sock.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    @classmethod
    def tool_socket(cls):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((cls.address, 0))
        return sock

    def listener(self):
        listener = Listener(self.address)
        self.addCleanup(listener.close)
        return listener

    def assert_answered(self, listener, message_id, what):
        self.assertTrue(listener.arrived.wait(ANSWER_BUDGET), "%s was never answered" % what)
        self.assertIn(message_id.encode(), listener.posts[0][2], "the answer relates to the Probe")

    def test_two_probes_sent_back_to_back_after_the_port_idled_are_both_answered(self):
        for i in range(ROUNDS):
            with self.subTest(round=i):
                listeners = [self.listener() for _ in self.socks]
                probes = [probe("http://%s:%d/tool%d" % (self.address, listener.port, n))
                          for n, listener in enumerate(listeners)]
                time.sleep(IDLE)
                for sock, (datagram, _) in zip(self.socks, probes):
                    sock.sendto(datagram, (self.address, DISCOVERY_PORT))
                for n, (listener, (_, message_id)) in enumerate(zip(listeners, probes)):
                    self.assert_answered(listener, message_id, "tool %d's Probe" % n)
        self.assertTrue(self.controller.alive())

    def test_a_probe_right_after_one_with_no_route_is_answered(self):
        listener = self.listener()
        bad, _ = probe(NO_ROUTE)
        good, message_id = probe("http://%s:%d/good" % (self.address, listener.port))
        time.sleep(IDLE)
        self.socks[0].sendto(bad, (self.address, DISCOVERY_PORT))
        self.socks[1].sendto(good, (self.address, DISCOVERY_PORT))
        self.assert_answered(listener, message_id, "the good Probe")
        self.assertTrue(self.controller.alive())


class InRealTime(ProbesTogether, unittest.TestCase):
    TIME = "real"


class InVirtualTime(ProbesTogether, unittest.TestCase):
    TIME = "virtual"


if __name__ == "__main__":
    unittest.main()
