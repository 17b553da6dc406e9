"""Ping and trace route of the real program through a router, typed at the TCP service console
(3017) from the controller's namespace: the controller in virtual time in its namespace, the
pair's peer as its gateway and router (forwarding), and a target namespace behind the router.

A ping of the target, a trace route to the router and a ping of the target again: both pings
are answered, and netns.py's sniffer on the router's side of the controller's link sees every
echo request of the pings arrive with the plain ping's time to live, 128, and the trace's one
echo to the router with 1. Namespaces, sniffer and controller are made and ended by the test."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

NETNS = os.path.join(HERE, "netns.py")
CONSOLE_PORT = 3017
FAR_NET = "172.31.2"  # the router's other link, with the target on it
ECHO_REQUEST = 8
REASON = netns.unavailable()


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@unittest.skipIf(REASON, REASON)
class PingThroughARouter(unittest.TestCase):
    def setUp(self):
        state_dir = signfw_runner.StateDir()
        self.state = state_dir.__enter__()
        self.addCleanup(state_dir.__exit__, None, None, None)
        self.pair = pair = netns.NamespacePair().__enter__()
        self.addCleanup(pair.__exit__, None, None, None)
        # The target's namespace is named as the pair's, so that one a dead run left is removed too.
        self.target_ns = pair.peer_ns[:-len("-p")] + "-t"
        ip("netns", "add", self.target_ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", self.target_ns], capture_output=True)
        subprocess.run(["ip", "netns", "exec", self.target_ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                        "net.ipv6.conf.default.disable_ipv6=1"], check=True, capture_output=True)
        ip("link", "add", "sfwr", "netns", pair.peer_ns, "type", "veth", "peer", "name", "sfwt", "netns", self.target_ns)
        ip("-n", pair.peer_ns, "addr", "add", FAR_NET + ".1/24", "dev", "sfwr")
        ip("-n", self.target_ns, "addr", "add", FAR_NET + ".2/24", "dev", "sfwt")
        for ns, link in ((pair.peer_ns, "sfwr"), (self.target_ns, "sfwt"), (self.target_ns, "lo")):
            ip("-n", ns, "link", "set", link, "up")
        ip("-n", self.target_ns, "route", "add", "default", "via", FAR_NET + ".1")
        pair.run("peer", ["sysctl", "-qw", "net.ipv4.ip_forward=1"])

    def console(self, command):
        """The command typed at the service console, and what it printed up to the next prompt."""
        r = self.pair.run("controller", [sys.executable, NETNS, "console", self.pair.controller_address,
                                         str(CONSOLE_PORT), command, "Xum>"], timeout=60)
        return r.stdout

    def test_a_ping_after_a_trace_route_leaves_with_its_own_time_to_live(self):
        pair = self.pair
        target, router = FAR_NET + ".2", pair.peer_address
        tfs_image.add_file(self.state, "CONFIG.XML",
                           ('<CFG pinginterval="0"><ADDR ip="%s" msk="255.255.255.0" gtw="%s"/>'
                            '<PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>'
                            % (pair.controller_address, router, CONSOLE_PORT)).encode(), "p")
        sniffed = pair.start_sniffer("peer", pair.peer_link)
        pair.start("controller", [signfw_runner.SIGNFW, "--state", self.state, "--time", "virtual", "--bind",
                                  "0.0.0.0", "--net-allow", pair.subnet, "--net-allow", FAR_NET + ".0/24",
                                  "--card-mb", "32"], "signfw.out")
        self.assertTrue(netns.wait_until(lambda: "Xum>" in self.console("xum"), 60), "the console never answered")

        first = self.console("xum -d system ping " + target)
        self.assertIn("Reply from  %s " % target, first)
        trace = self.console("xum -d system traceroute " + router)
        self.assertRegex(trace, r"(?m)^1  (<10|\d+)ms  %s\r?$" % re.escape(router))
        second = self.console("xum -d system ping " + target)
        self.assertIn("Reply from  %s " % target, second)
        self.assertNotIn("Timeout", first + second)

        echoes = [(f.destination, f.ttl) for f in pair.sniffed(sniffed)
                  if not f.outgoing and f.icmp_type == ECHO_REQUEST and f.source == pair.controller_address]
        self.assertEqual(echoes, [(target, 128), (router, 1), (target, 128)])


if __name__ == "__main__":
    unittest.main()
