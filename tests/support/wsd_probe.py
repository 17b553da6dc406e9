#!/usr/bin/env python3
"""A WS-Discovery (2005/04) prober, written from the protocol's wire format.

usage: wsd_probe.py [--follow] [--timeout SECONDS] HOST [PORT]

Sends a SOAP 1.2 Probe for the sign controller's type (Types dn:Display with dn declared) in a
UDP datagram to HOST:PORT (3702), again every half second until an answer comes. The Probe's
ReplyTo is an HTTP/1.1 listener of this prober on the address it sends from: the controller
answers with a POST of a ProbeMatches message there (after "100 Continue", which the listener
sends), not with a datagram. Prints each ProbeMatch: its endpoint address, Types, Scopes, XAddrs,
metadata version and the unit's own elements, one "name: text" line each. With --follow it then
connects to every XAddr and sends a Kest ping there (kest_client.py), printing what answered;
XAddrs outside 127.0.0.0/8 and other than HOST are not followed. Exit status 0 when a
ProbeMatches came (and, with --follow, every followed XAddr answered), 1 otherwise."""
import argparse
import http.server
import ipaddress
import os
import socket
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

SOAP = "http://www.w3.org/2003/05/soap-envelope"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
DISCOVERY_TO = "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
UNIT_TYPES = "http://standards.example.com/contracts/Ostrelmark_3_0"
UNIT_SCOPE = "http://standards.example.com/scopes/morvane/Kvr/Xum"


def probe_message(reply_to, message_id):
    """The Probe: SOAP envelope, WS-Addressing header (MessageID, ReplyTo, To, Action), body with
    Types and Scopes."""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soap:Envelope xmlns:soap="%s" xmlns:wsa="%s" xmlns:wsd="%s" xmlns:dn="%s">'
            '<soap:Header><wsa:MessageID>%s</wsa:MessageID>'
            '<wsa:ReplyTo><wsa:Address>%s</wsa:Address></wsa:ReplyTo>'
            '<wsa:To>%s</wsa:To><wsa:Action>%s/Probe</wsa:Action></soap:Header>'
            '<soap:Body><wsd:Probe><wsd:Types>dn:Display</wsd:Types>'
            '<wsd:Scopes MatchBy="%s/rfc2396">%s</wsd:Scopes></wsd:Probe></soap:Body></soap:Envelope>'
            % (SOAP, WSA, WSD, UNIT_TYPES, message_id, reply_to, DISCOVERY_TO, WSD, WSD, UNIT_SCOPE)).encode()


class Listener:
    """The ReplyTo end: an HTTP/1.1 server that keeps the body of every whole POST."""

    def __init__(self, address):
        self.bodies = []
        self.arrived = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # answers "Expect: 100-continue" with "100 Continue"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self.send_response(200 if len(body) == length else 400)
                self.send_header("Content-Length", "0")
                self.end_headers()
                if len(body) == length:
                    outer.bodies.append(body)
                    outer.arrived.set()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def probe_matches(body, message_id):
    """The ProbeMatch elements of a ProbeMatches message that answers message_id, as lists of
    (name, text); None when the body is not such an answer."""
    root = ET.fromstring(body)
    header, matches = root.find("{%s}Header" % SOAP), root.find("{%s}Body/{%s}ProbeMatches" % (SOAP, WSD))
    if header is None or matches is None:
        return None
    relates = header.find("{%s}RelatesTo" % WSA)
    if relates is None or (relates.text or "").strip() != message_id:
        return None
    out = []
    for match in matches.findall("{%s}ProbeMatch" % WSD):
        fields = []
        for element in match:
            if local_name(element.tag) == "EndpointReference":
                address = element.find("{%s}Address" % WSA)
                fields.append(("Address", (address.text or "").strip() if address is not None else ""))
            else:
                fields.append((local_name(element.tag), (element.text or "").strip()))
        out.append(fields)
    return out


def probe(host, port=3702, timeout=30.0):
    """Probes host:port until a ProbeMatches answers: the matches (see probe_matches), or None."""
    source = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    source.connect((host, port))
    address = source.getsockname()[0]
    listener = Listener(address)
    message_id = "urn:uuid:%s" % uuid.uuid4()
    datagram = probe_message("http://%s:%d/wsd" % (address, listener.server.server_address[1]), message_id)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            try:
                source.send(datagram)
            except OSError:
                pass  # nothing listens there yet
            if listener.arrived.wait(0.5):
                for body in listener.bodies:
                    matches = probe_matches(body, message_id)
                    if matches is not None:
                        return matches
                listener.arrived.clear()
        return None
    finally:
        listener.close()
        source.close()


def followable(host, xaddr_host):
    try:
        return xaddr_host == host or ipaddress.ip_address(xaddr_host) in ipaddress.ip_network("127.0.0.0/8")
    except ValueError:
        return False


def follow(host, xaddr):
    """Connects to an XAddr and pings Kest there: the line to print and whether it answered."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import kest_client as kest

    target = urllib.parse.urlsplit(xaddr)
    if target.hostname is None or target.port is None:
        return "XAddr %s: no host and port" % xaddr, False
    if not followable(host, target.hostname):
        return "XAddr %s: not followed (neither the probed address nor loopback)" % xaddr, False
    try:
        client = kest.KestClient(kest.TcpTransport(target.hostname, target.port, timeout=5.0), timeout=2.0)
    except OSError as e:
        return "XAddr %s: no connection (%s)" % (xaddr, e.strerror or e), False
    try:
        reply = client.ping()
    finally:
        client.close()
    if reply is None or reply.type != kest.PING:
        return "XAddr %s: connected, no Kest ping answer" % xaddr, False
    return "XAddr %s: Kest ping answered" % xaddr, True


def main(argv):
    parser = argparse.ArgumentParser(prog="wsd_probe.py", description=__doc__.split("\n\n")[2])
    parser.add_argument("host", metavar="HOST")
    parser.add_argument("port", metavar="PORT", nargs="?", type=int, default=3702)
    parser.add_argument("--follow", action="store_true", help="ping Kest at every XAddr found")
    parser.add_argument("--timeout", metavar="SECONDS", type=float, default=30.0,
                        help="how long to probe for an answer (30)")
    # Options before, between or after HOST and PORT.
    args = parser.parse_intermixed_args(argv)
    matches = probe(args.host, args.port, args.timeout)
    if matches is None:
        print("no ProbeMatches from %s:%d within %.0f s" % (args.host, args.port, args.timeout))
        return 1
    ok = True
    for fields in matches:
        print("ProbeMatch")
        for name, text in fields:
            print("  %s: %s" % (name, text))
        if args.follow:
            for xaddr in dict(fields).get("XAddrs", "").split():
                line, answered = follow(args.host, xaddr)
                print("  " + line)
                ok = ok and answered
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
