"""The namespace pair of the network tests: its peers serve the controller's side, and
nothing of it is left afterwards."""
import ipaddress
import os
import subprocess
import sys
import unittest

import netns

HERE = os.path.dirname(os.path.abspath(__file__))
REASON = netns.unavailable()


@unittest.skipIf(REASON, REASON)
class NamespacePairPeers(unittest.TestCase):
    def client(self, pair, *args):
        r = pair.run("controller", [sys.executable, os.path.join(HERE, "netns.py"), *args])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_dnsmasq_leases_an_address_to_the_controller_side(self):
        with netns.NamespacePair() as pair:
            pair.start_dnsmasq()
            out = self.client(pair, "dhcp-client", pair.controller_link)
            self.assertEqual(out[0], "LEASE")
            leased = ipaddress.ip_address(out[1])
            self.assertTrue(ipaddress.ip_address(pair.net + ".50") <= leased <= ipaddress.ip_address(pair.net + ".99"))
            self.assertEqual(out[3], pair.peer_address)
            with open(os.path.join(pair.dir, "leases")) as f:
                self.assertIn(out[1], f.read())

    def test_chronyd_serves_local_stratum_time(self):
        with netns.NamespacePair() as pair:
            pair.start_chronyd()
            pair.run("controller", ["ip", "addr", "add", pair.controller_address + "/24", "dev",
                                    pair.controller_link])
            out = self.client(pair, "sntp", pair.peer_address)
            self.assertEqual(out[:2], ["STRATUM", "8"])
            self.assertLess(abs(float(out[3])), 5.0)

    def test_the_pair_and_its_peers_are_gone_afterwards(self):
        with netns.NamespacePair() as pair:
            names = (pair.controller_ns, pair.peer_ns)
            daemon = pair.start_dnsmasq()
        self.assertIsNotNone(daemon.poll(), "dnsmasq was ended")
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for name in names:
            self.assertNotIn(name, listed)
        self.assertFalse(os.path.exists(pair.dir))


if __name__ == "__main__":
    unittest.main()
