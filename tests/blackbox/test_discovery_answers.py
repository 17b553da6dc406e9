"""What the discovery responder of a controller bound to a loopback address answers, and how soon.
The controller runs in real time.

- The ProbeMatches names where the controller serves: every XAddr is an address and port a
  client connects to (the Kest port answers a ping there), not the configured address the
  controller's stack would have on a board. Its Types is a QName whose prefix resolves to the
  unit's type namespace (read with a namespace-aware parser), also for a Probe that found the
  unit by its Action alone and declared no prefix for that namespace.
- Bad Probes do not hold up good ones. A Probe whose ReplyTo names a listener that accepts and
  never answers costs the responder at most half a second, its random delay is waited without
  holding up the next datagrams, and a reply whose turn comes too late is dropped: with one such
  Probe a second, every good Probe sent among them gets its ProbeMatches within about a second
  of the controller's time. A flood of random datagrams leaves the port deaf for no longer: what
  waited long behind others is dropped unread.
"""
import os
import random
import socket
import sys
import threading
import time
import unittest
import xml.sax
import xml.sax.handler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402
from test_discovery import DISCOVERY_PORT, LISTEN_BUDGET, UNIT_TYPES, WSD, Listener, probe  # noqa: E402
from test_discovery_stall import SilentListener  # noqa: E402

# Host seconds from a good Probe to its ProbeMatches. The controller answers within about a
# second of its own time; the bound leaves room for a busy host. When each bad Probe cost its
# 2 s and its delay in the one thread, the replies fell further behind every second, past this
# bound within a few rounds.
ANSWER_LIMIT = 5.0
ROUNDS = 8


class MatchReader(xml.sax.handler.ContentHandler):
    """Reads a ProbeMatches with namespaces resolved: the Types QNames as (namespace, local name),
    each prefix taken from the declarations in scope at the Types element, and the XAddrs."""

    def __init__(self):
        super().__init__()
        self.scopes = [{}]
        self.declared = {}
        self.at_types = None
        self.texts = {"Types": "", "XAddrs": ""}
        self.inside = None

    def startPrefixMapping(self, prefix, uri):
        self.declared[prefix] = uri

    def startElementNS(self, name, qname, attrs):
        scope = dict(self.scopes[-1])
        scope.update(self.declared)
        self.declared = {}
        self.scopes.append(scope)
        if name[0] == WSD and name[1] in self.texts:
            self.inside = name[1]
            if name[1] == "Types":
                self.at_types = scope

    def endElementNS(self, name, qname):
        self.scopes.pop()
        self.inside = None

    def characters(self, content):
        if self.inside is not None:
            self.texts[self.inside] += content

    def types(self):
        out = []
        for qname in self.texts["Types"].split():
            prefix, _, local = qname.rpartition(":")
            out.append((self.at_types.get(prefix or None), local))
        return out


def read_match(body):
    reader = MatchReader()
    parser = xml.sax.make_parser()
    parser.setFeature(xml.sax.handler.feature_namespaces, True)
    parser.setContentHandler(reader)
    parser.feed(body)
    parser.close()
    return reader


class DiscoveryAnswers(unittest.TestCase):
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

    def test_xaddrs_name_where_the_controller_serves_and_types_resolve(self):
        with_types, _ = probe("http://%s:%d/with-types" % (self.address, 0))
        # The same Probe found by its Action alone: no Types, no prefix for the type namespace.
        without = with_types.replace(b' xmlns:dn="%s"' % UNIT_TYPES.encode(), b"")
        without = without.replace(b"<wsd:Types>dn:Display</wsd:Types>", b"")
        self.assertNotIn(b"Types", without)
        for what, datagram in (("with Types", with_types), ("by its Action alone", without)):
            with self.subTest(what):
                listener = Listener(self.address)
                try:
                    text = datagram.replace(b":0/with-types", b":%d/probe" % listener.port)
                    self.sock.sendto(text, (self.address, DISCOVERY_PORT))
                    self.assertTrue(listener.arrived.wait(ANSWER_LIMIT), "no answer within %.0f s" % ANSWER_LIMIT)
                    match = read_match(listener.posts[0][2])
                finally:
                    listener.close()
                self.assertEqual(match.types(), [(UNIT_TYPES, "Display")], match.texts["Types"])
                xaddrs = match.texts["XAddrs"].split()
                self.assertEqual(xaddrs, ["http://%s:3001" % self.address])
                host, port = xaddrs[0][len("http://"):].rsplit(":", 1)
                client = kest.KestClient(kest.TcpTransport(host, int(port)), timeout=2.0)
                try:
                    reply = client.ping()
                finally:
                    client.close()
                self.assertIsNotNone(reply, "nothing answers a ping at the XAddr")
                self.assertEqual((reply.type, reply.payload), (kest.PING, b"\x02\xff"))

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
