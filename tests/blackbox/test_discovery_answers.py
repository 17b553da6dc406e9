"""Bad Probes do not hold up good ones. The controller runs in real time. A Probe whose ReplyTo
names a listener that accepts and never answers costs the responder at most half a second, its
random delay is waited without holding up the next datagrams, and a reply whose turn comes too
late is dropped: with one such Probe a second, every good Probe sent among them gets its
ProbeMatches within about a second of the controller's time. A flood of random datagrams leaves
the port deaf for no longer: what waited long behind others is dropped unread."""
import os
import random
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from signfw_runner import Controller, StateDir  # noqa: E402
from test_discovery import DISCOVERY_PORT, LISTEN_BUDGET, Listener, probe  # noqa: E402
from test_discovery_stall import SilentListener  # noqa: E402

# Host seconds from a good Probe to its ProbeMatches. The controller answers within about a
# second of its own time; the bound leaves room for a busy host. When each bad Probe cost its
# 2 s and its delay in the one thread, the replies fell further behind every second, past this
# bound within a few rounds.
ANSWER_LIMIT = 5.0
ROUNDS = 8


class DiscoveryUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        cls.controller = Controller(cls.state)
        cls.address = cls.controller.address
        cls.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.sock.bind((cls.address, 0))
        try:
            cls.controller.wait_for("Executing RW7305916", timeout=60)
            # The port is bound once the Ethernet link is up: a first answer shows it is.
            if cls.answered_after([], "first", LISTEN_BUDGET * 4) is None:
                raise AssertionError("discovery never answered")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    @classmethod
    def answered_after(cls, before, path, budget):
        """Sends the datagrams `before`, then a good Probe, again every second as a tool does
        until it is answered; the host seconds from the first good Probe to the answer (None
        when none came within the budget)."""
        listener = Listener(cls.address)
        try:
            for datagram in before:
                cls.sock.sendto(datagram, (cls.address, DISCOVERY_PORT))
            start = time.monotonic()
            while time.monotonic() - start < budget:
                good, _ = probe("http://%s:%d/%s" % (cls.address, listener.port, path))
                cls.sock.sendto(good, (cls.address, DISCOVERY_PORT))
                if listener.arrived.wait(1.0):
                    return time.monotonic() - start
            return None
        finally:
            listener.close()

    def test_good_probes_among_one_silent_reply_address_a_second(self):
        silent = SilentListener(self.address)
        self.addCleanup(silent.close)
        stop = threading.Event()

        def bad_probes():
            while not stop.is_set():
                bad, _ = probe("http://%s:%d/silent" % (self.address, silent.port))
                self.sock.sendto(bad, (self.address, DISCOVERY_PORT))
                stop.wait(1.0)

        sender = threading.Thread(target=bad_probes, daemon=True)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stop.set)
        rng = random.Random(7)
        for i in range(ROUNDS):
            with self.subTest(round=i):
                # The good Probe comes at any point of the second.
                time.sleep(rng.random())
                listener = Listener(self.address)
                try:
                    good, message_id = probe("http://%s:%d/good" % (self.address, listener.port))
                    self.sock.sendto(good, (self.address, DISCOVERY_PORT))
                    self.assertTrue(listener.arrived.wait(ANSWER_LIMIT), "no answer within %.0f s" % ANSWER_LIMIT)
                    self.assertIn(message_id.encode(), listener.posts[0][2])
                finally:
                    listener.close()
        self.assertTrue(silent.accepted, "the silent listener was connected to")
        self.assertTrue(self.controller.alive())

    def test_a_flood_of_random_datagrams_leaves_the_port_deaf_briefly_at_most(self):
        rng = random.Random(11)
        flood = [rng.randbytes(rng.randint(1, 1400)) for _ in range(5000)]
        took = self.answered_after(flood, "after-flood", ANSWER_LIMIT)
        self.assertIsNotNone(took, "no answer within %.0f s of the flood" % ANSWER_LIMIT)
        self.assertTrue(self.controller.alive())


if __name__ == "__main__":
    unittest.main()
