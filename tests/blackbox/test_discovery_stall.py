"""Bad Probes cannot make discovery deaf. The controller runs in real time, so the seconds are the
controller's too.

- A Probe whose ReplyTo names an address the controller has no route to, one the network never
  answers, or a listener that accepts and stays silent, is given up within a second (the one with
  no route before any connection is tried: the stack reports no connection to it), and a
  tool that sends a good Probe right after it (again every second until answered) has its
  ProbeMatches within 5 s.
- With one Probe a second whose ReplyTo listener stays silent, every good Probe sent among them
  (again every second until answered) gets its ProbeMatches within 5 s: a bad one costs the
  responder half a second at most, the random delay of each reply is waited while the next
  datagrams are read, and a reply whose turn comes too late is dropped.
- A flood of random datagrams leaves the port deaf for no longer: what waited long behind others
  is dropped unread.
"""
import os
import random
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from signfw_runner import Controller, StateDir  # noqa: E402
from test_discovery import DISCOVERY_PORT, Listener, probe, wait_for_the_port  # noqa: E402

ANSWER_LIMIT = 5.0  # seconds from the bad Probe to the good Probe's ProbeMatches
# Host seconds from a good Probe to its ProbeMatches among bad ones. The controller answers within
# about a second of its own time; the bound leaves room for a busy host. When each bad Probe cost
# its 2 s and its delay in the one thread, the replies fell further behind every second, past
# this bound within a few rounds.
ROUNDS = 8


class SilentListener:
    """Accepts connections and never sends a byte."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((address, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


class StalledReplies(unittest.TestCase):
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
            wait_for_the_port(cls.sock, cls.address)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def answered_after(self, bad_reply_to):
        """Seconds from sending a Probe with the bad ReplyTo, then a good one, to the good one's
        ProbeMatches (None when none came within the limit). As a tool does, the good Probe goes
        again every second until it is answered: a datagram the controller could not answer in
        time is dropped (on a busy host, one that came behind the bad one can be)."""
        bad, _ = probe(bad_reply_to)
        return self.first_answer_after([bad], "good", ANSWER_LIMIT)

    def console_line_after(self, mark, line):
        """Waits for the console line at or after the byte offset mark; the offset behind it."""
        needle = line.encode()
        self.controller.wait_for(line, count=self.controller.output[:mark].count(needle) + 1)
        return self.controller.output.index(needle, mark) + len(needle)

    @classmethod
    def first_answer_after(cls, before, path, budget):
        """Sends the datagrams `before`, then a good Probe, again every second as a tool does
        until it is answered; the host seconds from the first good Probe to the answer (None
        when none came within the budget)."""
        listener = Listener(cls.address)
        try:
            for datagram in before:
                cls.sock.sendto(datagram, (cls.address, DISCOVERY_PORT))
            start = time.monotonic()
            sent = set()
            while time.monotonic() - start < budget:
                good, message_id = probe("http://%s:%d/%s" % (cls.address, listener.port, path))
                sent.add(message_id.encode())
                cls.sock.sendto(good, (cls.address, DISCOVERY_PORT))
                if listener.arrived.wait(1.0):
                    took = time.monotonic() - start
                    # The answer relates to one of the good Probes sent.
                    if not any(m in listener.posts[0][2] for m in sent):
                        raise AssertionError(listener.posts[0][2])
                    return took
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
                # The good Probe comes at any point of the second (and again every second until
                # answered, as a tool sends it: on a busy host one that came too late is dropped).
                time.sleep(rng.random())
                took = self.first_answer_after([], "good", ANSWER_LIMIT)
                self.assertIsNotNone(took, "no answer within %.0f s" % ANSWER_LIMIT)
        self.assertTrue(silent.accepted, "the silent listener was connected to")
        self.assertTrue(self.controller.alive())

    def test_a_flood_of_random_datagrams_leaves_the_port_deaf_briefly_at_most(self):
        rng = random.Random(11)
        flood = [rng.randbytes(rng.randint(1, 1400)) for _ in range(5000)]
        took = self.first_answer_after(flood, "after-flood", ANSWER_LIMIT)
        self.assertIsNotNone(took, "no answer within %.0f s of the flood" % ANSWER_LIMIT)
        self.assertTrue(self.controller.alive())


    def test_a_bad_reply_address_delays_the_next_answer_a_few_seconds_at_most(self):
        silent = SilentListener(self.address)
        try:
            cases = [
                # (what, ReplyTo, the console's last line on it if any, a connection is tried)
                ("a listener that accepts and stays silent", "http://%s:%d/x" % (self.address, silent.port),
                 None, True),
                # The controller's own network (172.16.0.0/16 without IPADD), which the host's
                # outgoing guard keeps from being reached: a connection that is never answered.
                ("an address that never answers", "http://172.16.7.7:8080/x", "Error opening socket", True),
                # No route: neither the controller's network nor a gateway. Given up before any
                # connection is tried.
                ("an address with no route", "http://192.0.2.1:8080/x", "Error opening socket", False),
            ]
            self.controller.take_output()
            mark = len(self.controller.output)
            for what, reply_to, line, tried in cases:
                with self.subTest(what):
                    began = len(self.controller.output)
                    took = self.answered_after(reply_to)
                    self.assertIsNotNone(took, "the good Probe was never answered")
                    self.assertLess(took, ANSWER_LIMIT)
                    if line is not None:
                        end = self.console_line_after(mark, line)
                        if not tried:
                            # The stack says so of every connection it refuses to start; an
                            # earlier case's lines (a busy host's connect that ran out of time
                            # also ends "Error opening socket") may still come after the mark.
                            host = reply_to.split("/")[2].split(":")[0]
                            self.assertNotIn(("connect to %s " % host).encode(), self.controller.output[began:])
                        mark = end
            self.assertTrue(silent.accepted, "the silent listener was connected to")
        finally:
            silent.close()
        self.assertTrue(self.controller.alive())


if __name__ == "__main__":
    unittest.main()
