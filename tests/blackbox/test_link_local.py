"""The controller without a DHCP server on a test namespace's link, in virtual time: once DHCP has
failed it claims a link-local address, as an ARP peer in the peer namespace (written from the
ARP wire format on a raw socket) sees it: three probes with sender address 0, two announcements,
then 169.254.x.y/16 on the link within 169.254.1.0-169.254.245.254. Another host that takes the
address and announces it makes the controller claim a new one. The namespaces are made and
removed by the test; the peer is ended by its pid."""
import os
import re
import signal
import subprocess
import sys
import unittest

import netns
import signfw_runner
import tfs_image

HERE = os.path.dirname(os.path.abspath(__file__))
ARP_PEER = os.path.join(HERE, "..", "unit", "dhcp", "arp_peer.py")
REASON = netns.unavailable()


def link_local(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a == 169 and b == 254 and (1, 0) <= (c, d) <= (245, 254)


@unittest.skipIf(REASON, REASON)
class LinkLocalClaim(unittest.TestCase):
    def test_claims_and_moves_on_after_a_conflict(self):
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            r = signfw_runner.run(["--state", state, "--time", "virtual", "--for", "1"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            tfs_image.add_file(state, "CONFIG.XML", b'<CFG><ADDR ip="0.0.0.0" msk="255.255.0.0"/></CFG>', "p")
            peer_log = open(os.path.join(pair.dir, "arp.out"), "w")
            peer = subprocess.Popen([sys.executable, ARP_PEER, pair.peer_ns, pair.peer_link], stdin=subprocess.PIPE,
                                    stdout=peer_log, stderr=subprocess.STDOUT, text=True)
            peer_log.close()
            try:
                self.claim(pair, state, peer)
            finally:
                peer.stdin.close()
                peer.send_signal(signal.SIGTERM)
                try:
                    peer.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    peer.kill()
                    peer.wait()

    def claim(self, pair, state, peer):
        def arp_lines():
            with open(os.path.join(pair.dir, "arp.out")) as f:
                return [dict(w.split("=", 1) for w in line.split()[1:]) for line in f if line.startswith("ARP ")]

        self.assertTrue(netns.wait_until(lambda: os.path.getsize(os.path.join(pair.dir, "arp.out")) > 0, 60))
        # Virtual time: the DHCP wait and the claim's pauses pass as soon as the controller is
        # idle; frames from the link arrive at the controller's current time.
        pair.start("controller", [signfw_runner.SIGNFW, "--state", state, "--time", "virtual", "--bind", "0.0.0.0"],
                   "signfw.out")

        def console():
            with open(os.path.join(pair.dir, "signfw.out"), errors="replace") as f:
                return f.read()

        def shown():
            out = pair.run("controller", ["ip", "-o", "-4", "addr", "show", "dev", pair.controller_link]).stdout
            m = re.search(r"inet (169\.254\.\d+\.\d+)/(\d+)", out)
            return (m.group(1), int(m.group(2))) if m else None

        # DHCP gets no answer for 20 s; then the claim.
        first = netns.wait_until(shown, 90)
        self.assertIsNotNone(first, console())
        address, prefix = first
        self.assertEqual(prefix, 16)
        self.assertTrue(link_local(address), address)

        mac = pair.run("controller", ["cat", "/sys/class/net/%s/address" % pair.controller_link]).stdout.strip()
        claim = [m for m in arp_lines() if m["tip"] == address]
        self.assertEqual([m["sip"] for m in claim], ["0.0.0.0"] * 3 + [address] * 2, claim)
        for m in claim:
            self.assertEqual((m["op"], m["smac"], m["tmac"], m["dst"]),
                             ("1", mac, "00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"), m)

        # Another host takes the address (it answers probes for it) and announces it.
        peer.stdin.write("defend %s\nannounce %s\n" % (address, address))
        peer.stdin.flush()
        def moved():
            # One look: the address is dropped before the next is bound, so two looks may differ.
            now = shown()
            return now if now and now[0] != address else None

        second = netns.wait_until(moved, 60)
        self.assertIsNotNone(second, console())
        self.assertTrue(link_local(second[0]), second)
        self.assertEqual(second[1], 16)


if __name__ == "__main__":
    unittest.main()
