"""What the real program takes from its network peers' answers, on a test namespace's link, the
controller in virtual time and the peers in the peer namespace:

- A DHCP server (tests/unit/dhcp/dhcp_server.py, written from the BOOTP/DHCP wire format) answers
  the first DISCOVER with an OFFER whose server identifier claims 200 bytes, past the end of the
  message. The controller takes nothing from it: its next message is a DISCOVER again, never a
  REQUEST for that offer's address; the good OFFER that answers the next DISCOVER is requested
  and its address ends up on the controller's interface (`ip -n`).
- A DNS server that never answers (a UDP socket on port 53 here, logging what reaches it) is asked
  for a name that the TCP service console pings: it is asked four times (two servers, the
  configured one and the gateway, twice each), and each query, of this look-up or of any other
  the controller makes meanwhile, comes from a fresh source port of the dynamic range, never the
  port the query before it came from.

Namespaces, servers and controllers are made and ended by the test.

Run as a script inside a namespace, this file is the silent DNS server:
  dns-listen ADDRESS    prints "READY", then "Q <source port> <ID> <name asked>" for every
                        query to ADDRESS:53, answering none
"""
import os
import queue
import re
import socket
import threading
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

DHCP_SERVER = os.path.join(HERE, "..", "unit", "dhcp", "dhcp_server.py")
NETNS = os.path.join(HERE, "netns.py")
CONSOLE_PORT = 3017
MAC = "02:5a:10:22:33:45"
REASON = netns.unavailable()


def question_name(query):
    """The name a DNS query asks for (its labels after the 12-byte header, joined by dots)."""
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels)


def dns_listen(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    print("READY", flush=True)
    while True:
        data, source = s.recvfrom(2048)
        if len(data) > 12:
            print("Q %d %04x %s" % (source[1], data[0] << 8 | data[1], question_name(data) or "-"), flush=True)


@unittest.skipIf(REASON, REASON)
class PeerAnswers(unittest.TestCase):
    def setUp(self):
        state_dir = signfw_runner.StateDir()
        self.state = state_dir.__enter__()
        self.addCleanup(state_dir.__exit__, None, None, None)
        self.pair = netns.NamespacePair().__enter__()
        self.addCleanup(self.pair.__exit__, None, None, None)

    def boot(self, config, monrc=None):
        if monrc:
            tfs_image.add_file(self.state, "monrc", monrc.encode(), flags="e")
        tfs_image.add_file(self.state, "CONFIG.XML", config.encode(), "p")
        self.console_path = os.path.join(self.pair.dir, "signfw.out")
        return self.pair.start("controller", [signfw_runner.SIGNFW, "--state", self.state, "--time", "virtual",
                                              "--bind", "0.0.0.0", "--net-allow", self.pair.subnet, "--card-mb", "32"],
                               "signfw.out")

    def console(self):
        path = getattr(self, "console_path", None)
        if not path or not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def test_an_offer_with_an_option_past_its_end_is_not_taken(self):
        pair = self.pair
        bad, good = pair.net + ".66", pair.net + ".77"
        server = subprocess.Popen([sys.executable, DHCP_SERVER, pair.peer_ns, pair.peer_link, pair.peer_address, good],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end_server, server)
        said = queue.Queue()
        threading.Thread(target=lambda: [said.put(line.strip()) for line in server.stdout], daemon=True).start()
        lines = []

        def expect(prefix):
            while True:
                try:
                    line = said.get(timeout=60)
                except queue.Empty:
                    self.fail("the DHCP server never said %r: %s\n%s" % (prefix, lines, self.console()[-3000:]))
                lines.append(line)
                if line.startswith(prefix):
                    return line

        expect("READY")
        for command in ("serve 3600", "overlong " + bad):
            server.stdin.write(command + "\n")
            server.stdin.flush()
            expect("OK")
        self.boot('<CFG pinginterval="0"><ADDR ip="0.0.0.0" msk="255.255.255.0"/></CFG>',
                  "set ETHERADD %s\nset IPADD 0.0.0.0\nset NETMASK 255.255.255.0\n" % MAC)
        expect("BAD-OFFER " + bad)
        # After the malformed offer: a DISCOVER again, then the request of the good offer.
        after = expect("MSG ")
        self.assertIn(" type=1 ", after, lines)
        request = expect("MSG type=3 ")
        self.assertIn(" o50=%s " % good, request + " ", lines)

        def shown():
            out = pair.run("controller", ["ip", "-o", "-4", "addr", "show", "dev", pair.controller_link]).stdout
            return re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", out)

        self.assertTrue(netns.wait_until(lambda: good in shown(), 60), (shown(), self.console()[-3000:]))
        self.assertNotIn(bad, shown())
        self.assertFalse([line for line in lines if line.startswith("MSG type=3 ") and (" o50=%s" % bad) in line],
                         lines)

    @staticmethod
    def end_server(server):
        if server.poll() is None:
            server.kill()
        server.communicate()

    def test_each_dns_query_leaves_from_a_port_of_its_own(self):
        pair = self.pair
        log_name = "dns.out"
        pair.start("peer", [sys.executable, os.path.abspath(__file__), "dns-listen", pair.peer_address], log_name)
        log = os.path.join(pair.dir, log_name)

        def read():
            with open(log) as f:
                return f.read()

        self.assertTrue(netns.wait_until(lambda: read().startswith("READY"), 60), "the DNS server never started")
        # The configured server and the gateway, both the silent peer: four queries in all.
        self.boot('<CFG pinginterval="0"><ADDR ip="%s" msk="255.255.255.0" gtw="%s"/><DNS pri="%s"/>'
                  '<PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>'
                  % (pair.controller_address, pair.peer_address, pair.peer_address, CONSOLE_PORT))

        # The queries of the attempt that got through (a slow start can need another).
        seen_before = [0]

        def ping_typed():
            seen_before[0] = len(read().splitlines())
            r = pair.run("controller", [sys.executable, NETNS, "console", pair.controller_address, str(CONSOLE_PORT),
                                        "xum -d system ping sign-peer.example", "Xum>"], timeout=60)
            return r.stdout if "Pinging sign-peer.example" in r.stdout else None

        out = netns.wait_until(ping_typed, 60)
        self.assertIsNotNone(out, self.console()[-3000:])
        self.assertIn("Pinging sign-peer.example [0.0.0.0]", out)
        queries = [line.split()[1:] for line in read().splitlines()[seen_before[0]:] if line.startswith("Q ")]
        self.assertEqual([name for _, _, name in queries].count("sign-peer.example"), 4, queries)
        ports = [int(port) for port, _, _ in queries]
        self.assertTrue(all(49152 <= port <= 65535 for port in ports), ports)
        self.assertTrue(all(a != b for a, b in zip(ports, ports[1:])), ports)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "dns-listen":
        dns_listen(sys.argv[2])
    else:
        unittest.main()
