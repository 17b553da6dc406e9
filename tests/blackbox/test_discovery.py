"""The discovery responder of a factory-new controller: a WS-Discovery (2005/04) Probe sent to UDP
3702 of the address given with --bind is answered by an HTTP/1.1 POST of a ProbeMatches message to
the Probe's ReplyTo address, the body going only after "100 Continue"; Probes for other kinds of
unit and hostile datagrams get nothing, and the next good Probe is still answered. The XAddrs name
the --bind address, where a Kest ping is answered, and the Types QName resolves to the unit's type
namespace with a namespace-aware parser, also for a Probe that found the unit by its Action alone
and declared no prefix for that namespace."""
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET
import xml.sax
import xml.sax.handler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import ci  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import SIGNFW, Controller, StateDir  # noqa: E402

DISCOVERY_PORT = 3702
ETHERADD = "02:00:5e:10:2a:3b"
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
SOAP = "http://www.w3.org/2003/05/soap-envelope"
UNIT_TYPES = "http://standards.example.com/contracts/Ostrelmark_3_0"
UNIT_SCOPE = "http://standards.example.com/scopes/morvane/Kvr/Xum"
# Real seconds to wait for the first answer: the port is bound once the Ethernet link is up (a few
# seconds; more while other work holds the processors).
LISTEN_BUDGET = 60.0


def own_address():
    """A loopback address of this run's own, so parallel runs do not share port 3702."""
    return "127.0.%d.%d" % (201 + os.getpid() % 50, 10 + os.getpid() % 240)


def probe(reply_to, message_id=None, types="dn:Display", scope=UNIT_SCOPE):
    message_id = message_id or "urn:uuid:%s" % uuid.uuid4()
    text = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soap:Envelope xmlns:soap="%s" xmlns:wsa="%s" xmlns:wsd="%s" xmlns:dn="%s" xmlns:ex="urn:example">'
            '<soap:Header><wsa:MessageID>%s</wsa:MessageID>'
            '<wsa:ReplyTo><wsa:Address>%s</wsa:Address></wsa:ReplyTo>'
            '<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>'
            '<wsa:Action>%s/Probe</wsa:Action></soap:Header>'
            '<soap:Body><wsd:Probe><wsd:Types>%s</wsd:Types>'
            '<wsd:Scopes MatchBy="%s/rfc2396">%s</wsd:Scopes></wsd:Probe></soap:Body></soap:Envelope>'
            % (SOAP, WSA, WSD, UNIT_TYPES, message_id, reply_to, WSD, types, WSD, scope))
    return text.encode(), message_id


class Listener:
    """An HTTP/1.1 listener (it answers "100 Continue"); every whole POST is kept with its header
    lines."""

    def __init__(self, address):
        posts = self.posts = []
        arrived = self.arrived = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if len(body) < length:
                    # The controller gave up waiting for our "100 Continue" (2 s of its time,
                    # which in virtual time pass in moments while this host is busy) and sent
                    # no body; the next Probe is answered again.
                    return
                posts.append((self.requestline, self.headers.items(), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                arrived.set()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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


def wait_for_the_port(sock, address):
    """Sends a first Probe from sock, again every half second, until it is answered: the
    discovery port is bound once the Ethernet link is up."""
    listener = Listener(address)
    try:
        datagram, _ = probe("http://%s:%d/first" % (address, listener.port))
        deadline = time.monotonic() + LISTEN_BUDGET * 4
        while not listener.arrived.is_set() and time.monotonic() < deadline:
            sock.sendto(datagram, (address, DISCOVERY_PORT))
            listener.arrived.wait(0.5)
        if not listener.arrived.is_set():
            raise AssertionError("discovery never answered")
    finally:
        listener.close()


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        cls.address = own_address()
        # The boot monitor's start-up script sets the MAC address the reply carries.
        tfs_image.add_file(cls.state, "monrc", ("set ETHERADD %s\n" % ETHERADD).encode(), flags="e")
        cls.controller = Controller(cls.state, "--time", "virtual", "--bind", cls.address)
        cls.controller.wait_for("Executing RW7305916")
        cls.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.sock.bind((cls.address, 0))

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def ask(self, listener, datagram, budget):
        """Sends the datagram (again every half second) until the listener has a POST or the budget
        of real seconds is spent."""
        deadline = time.monotonic() + budget
        while time.monotonic() < deadline:
            self.sock.sendto(datagram, (self.address, DISCOVERY_PORT))
            if listener.arrived.wait(0.5):
                return True
        return False

    def test_a_probe_is_answered_with_probe_matches_after_100_continue(self):
        listener = Listener(self.address)
        try:
            reply_to = "http://%s:%d/wsd/reply" % (self.address, listener.port)
            datagram, message_id = probe(reply_to)
            if not self.ask(listener, datagram, LISTEN_BUDGET):
                self.fail("no ProbeMatches within %.0f s" % LISTEN_BUDGET)
            requestline, headers, body = listener.posts[0]
        finally:
            listener.close()
        self.assertEqual(requestline, "POST /wsd/reply HTTP/1.1")
        self.assertEqual(headers, [("Content-Type", "application/soap+xml; charset=utf-8"),
                                   ("Host", "%s:%d" % (self.address, listener.port)),
                                   ("Content-Length", str(len(body))),
                                   ("Expect", "100-continue")])
        root = ET.fromstring(body)
        ns = {"s": SOAP, "a": WSA, "d": WSD}
        self.assertEqual(root.tag, "{%s}Envelope" % SOAP)
        # The Probe's prefixes and its other declarations, in order.
        self.assertTrue(body.startswith(b'<soap:Envelope xmlns:soap="%s" xmlns:wsa="%s" xmlns:wsd="%s" '
                                        b'xmlns:dn="%s" xmlns:ex="urn:example" >'
                                        % (SOAP.encode(), WSA.encode(), WSD.encode(), UNIT_TYPES.encode())),
                        body[:300])
        header = root.find("s:Header", ns)
        self.assertEqual(header.findtext("a:RelatesTo", namespaces=ns), message_id)
        own_id = header.findtext("a:MessageID", namespaces=ns)
        self.assertTrue(own_id.startswith("urn:uuid:"), own_id)
        uuid.UUID(own_id[len("urn:uuid:"):])
        self.assertEqual(header.findtext("a:To", namespaces=ns), reply_to)
        self.assertEqual(header.findtext("a:Action", namespaces=ns), WSD + "/ProbeMatches")
        match = root.find("s:Body/d:ProbeMatches/d:ProbeMatch", ns)
        address = match.findtext("a:EndpointReference/a:Address", namespaces=ns)
        self.assertRegex(address, r"^uuid:[0-9a-fA-F-]{36}$")
        # The controller's GUID, as its flash file holds it.
        guid = subprocess.run([SIGNFW, "--state", self.state, "flash", "cat", "GUID.DAT"], capture_output=True,
                              timeout=60)
        self.assertEqual(guid.returncode, 0, guid.stderr)
        self.assertEqual(address, "uuid:" + guid.stdout.decode().strip("\0\r\n "))
        if ci.have(self, shutil.which("xmllint"), "needs xmllint (libxml2-utils)"):
            lint = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True)
            self.assertEqual(lint.returncode, 0, lint.stderr)
        self.assertEqual(match.findtext("d:Types", namespaces=ns), "dn:Display")
        self.assertEqual(match.findtext("d:Scopes", namespaces=ns), UNIT_SCOPE)
        self.assertEqual(match.find("d:Scopes", ns).get("MatchBy"), WSD + "/rfc2396")
        self.assertRegex(match.findtext("d:MetadataVersion", namespaces=ns), r"^[0-9]{1,10}$")
        # The factory table has one Kest TCP port, 3001.
        self.assertRegex(match.findtext("d:XAddrs", namespaces=ns), r"^http://[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:3001$")
        self.assertEqual(match.findtext("MAC"), ETHERADD)
        self.assertEqual(match.findtext("ProductFamily"), "Plarion")
        self.assertEqual(match.findtext("Color"), "RGB16M")
        self.assertEqual(match.findtext("DiscoveryVersion"), "1")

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
                    if not self.ask(listener, text, LISTEN_BUDGET):
                        self.fail("no ProbeMatches within %.0f s" % LISTEN_BUDGET)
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

    def test_a_listener_that_does_not_answer_100_continue_gets_the_header_only(self):
        server = socket.socket()
        server.bind((self.address, 0))
        server.listen(1)
        server.settimeout(0.5)
        port = server.getsockname()[1]
        datagram, _ = probe("http://%s:%d/no/continue" % (self.address, port))
        received = b""
        try:
            deadline = time.monotonic() + LISTEN_BUDGET
            conn = None
            while conn is None and time.monotonic() < deadline:
                self.sock.sendto(datagram, (self.address, DISCOVERY_PORT))
                try:
                    conn, _ = server.accept()
                except socket.timeout:
                    pass
            self.assertIsNotNone(conn, "no connection within %.0f s" % LISTEN_BUDGET)
            conn.settimeout(LISTEN_BUDGET)
            with conn:
                while b"\r\n\r\n" not in received:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    received += chunk
                conn.sendall(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")
                # The controller closes without sending the body.
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    received += chunk
        finally:
            server.close()
        head, _, rest = received.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"POST /no/continue HTTP/1.1\r\n"), received[:200])
        self.assertIn(b"\r\nExpect: 100-continue", head)
        self.assertEqual(rest, b"")

    def test_hostile_datagrams_get_nothing_and_the_next_probe_is_answered(self):
        listener = Listener(self.address)
        try:
            reply_to = "http://%s:%d/wsd/reply" % (self.address, listener.port)
            good, _ = probe(reply_to)
            # The responder is up once a good Probe is answered.
            self.assertTrue(self.ask(listener, good, LISTEN_BUDGET))
            time.sleep(1.0)
            listener.posts.clear()
            listener.arrived.clear()
            # (Deep nesting is refused in-process; a datagram above one pool packet never reaches
            # the responder, and one larger than the whole pool does not stop the listener.)
            nested = b"<x:a>" * 100 + b"</x:a>" * 100
            huge = good.replace(b"<soap:Header>", b"<soap:Header>" + b"<x:a>" * 5500 + b"</x:a>" * 5500)
            hostile = [
                good[:-20],
                b'<?xml version="1.0"?><!DOCTYPE a [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>'
                + good[good.index(b"<soap:Envelope"):],
                good.replace(b"<soap:Header>", b"<soap:Header>" + nested),
                probe(reply_to, types="dn:Display dn:Display")[0],
                probe(reply_to, scope=UNIT_SCOPE + "/")[0],
                probe("http://%s:70000/wsd/reply" % self.address)[0],
                probe("http://%s/wsd/reply" % self.address)[0],
                b"\x00\xff<",
                huge,
            ]
            for datagram in hostile:
                self.sock.sendto(datagram, (self.address, DISCOVERY_PORT))
            time.sleep(2.0)
            self.assertEqual(listener.posts, [])
            # A Probe whose texts hold markup characters is answered with them escaped. (Entity
            # references split the text, and only the last piece of an element's text counts.)
            datagram = probe(reply_to, message_id="urn:x&lt;")[0].replace(
                b"<wsd:Scopes ", b'<wsd:Scopes ex:type="&lt;&amp;&quot;" ')
            self.assertTrue(self.ask(listener, datagram, 5.0))
            body = listener.posts[0][2]
        finally:
            listener.close()
        root = ET.fromstring(body)
        self.assertEqual(root.findtext("{%s}Header/{%s}RelatesTo" % (SOAP, WSA)), "<")
        scopes = root.find("{%s}Body/{%s}ProbeMatches/{%s}ProbeMatch/{%s}Scopes" % (SOAP, WSD, WSD, WSD))
        self.assertEqual(scopes.get("{urn:example}type"), '<&"')


if __name__ == "__main__":
    unittest.main()
