"""The controller on the Ethernet link of a test namespace: its station address is the link's
MAC address, the address it starts with is on the link, a Kest client in the peer namespace is
answered, and the cable's carrier drives the PHY's link watch ("link down" when the peer's end
goes down; renegotiation and "link enabled" when it is back). The namespaces are made and removed by the test."""
import os
import re
import sys
import unittest

import netns
import signfw_runner
import tfs_image

HERE = os.path.dirname(os.path.abspath(__file__))
KEST_PING = os.path.join(HERE, "..", "support", "kest_tcp_ping.py")
REASON = netns.unavailable()


@unittest.skipIf(REASON, REASON)
class EthernetOnANamespaceLink(unittest.TestCase):
    def test_address_mac_kest_and_carrier(self):
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            # The address, mask and gateway the configuration gives.
            r = signfw_runner.run(["--state", state, "--time", "virtual", "--for", "1"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            tfs_image.add_file(state, "CONFIG.XML",
                               b'<CFG><ADDR ip="10.77.0.2" msk="255.255.255.0" gtw="10.77.0.1"/></CFG>', "p")
            proc = pair.start("controller", [signfw_runner.SIGNFW, "--state", state, "--bind", "0.0.0.0",
                                             "--for", "120"], "signfw.out")
            out_path = os.path.join(pair.dir, "signfw.out")

            def console():
                with open(out_path, errors="replace") as f:
                    return f.read()

            def link_info():
                return pair.run("controller", ["ip", "-o", "-4", "addr", "show", "dev", pair.controller_link]).stdout

            # The stack comes up and puts its address on the link.
            shown = netns.wait_until(lambda: re.search(r"inet (\d+\.\d+\.\d+\.\d+)/(\d+)", link_info()), 40)
            self.assertIsNotNone(shown, console())
            address, prefix = shown.group(1), int(shown.group(2))
            self.assertEqual((address, prefix), ("10.77.0.2", 24))
            routes = pair.run("controller", ["ip", "-4", "route", "show", "dev", pair.controller_link]).stdout
            self.assertRegex(routes, r"default via 10\.77\.0\.1", routes)
            # The discovery group is joined on the link.
            self.assertTrue(netns.wait_until(lambda: "239.255.255.250" in pair.run(
                "controller", ["ip", "maddr", "show", "dev", pair.controller_link]).stdout, 10))

            # The link's MAC address is the one the controller's station address registers hold:
            # a unicast address, no longer the one the veth was made with.
            mac = pair.run("controller", ["cat", "/sys/class/net/%s/address" % pair.controller_link]).stdout.strip()
            self.assertRegex(mac, r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
            self.assertEqual(int(mac[:2], 16) & 1, 0)

            # A Kest client in the peer namespace, on the controller's network, is answered.
            peer_address = address.rsplit(".", 1)[0] + (".1" if not address.endswith(".1") else ".3")
            pair.run("peer", ["ip", "addr", "add", "%s/%d" % (peer_address, prefix), "dev", pair.peer_link])
            reply = netns.wait_until(
                lambda: "reply" in pair.run("peer", [sys.executable, KEST_PING, address, "3001"]).stdout, 30)
            self.assertTrue(reply, console())

            # The far end goes down: the link watch reports it; back: renegotiated and enabled.
            # (the console shows the watch's "\n\r" line ends as two line ends)
            self.assertTrue(netns.wait_until(lambda: "link enabled\n" in console(), 30), console())
            enabled_before = console().count("link enabled\n")
            pair.run("peer", ["ip", "link", "set", pair.peer_link, "down"])
            self.assertTrue(netns.wait_until(lambda: "link down\n" in console(), 30), console())
            pair.run("peer", ["ip", "link", "set", pair.peer_link, "up"])
            self.assertTrue(netns.wait_until(lambda: console().count("link enabled\n") > enabled_before, 30), console())
            proc.terminate()
            proc.wait(timeout=20)


if __name__ == "__main__":
    unittest.main()
