"""The discovery responder on the Ethernet link of a test namespace pair: a Probe multicast to
239.255.255.250:3702 from the peer namespace is answered by a POST to the listener the Probe names,
also when the ReplyTo host is a name that dnsmasq resolves; a name dnsmasq does not know ends the
reply with "Error getting server IP  <host>" and nothing is sent. With "multicast" "OFF" in
CONFIG.XML the controller answers unicast Probes and not multicast ones. The namespaces, dnsmasq
and the controller are made and ended by the test.

Run as a script inside the peer namespace, this file is the prober:
  probe LISTEN_ADDRESS STEP...
with an HTTP/1.1 listener on LISTEN_ADDRESS:<port>, each STEP "TARGET,REPLY_HOST,PATH,MODE" sends
a Probe to TARGET:3702 whose ReplyTo is http://REPLY_HOST:<port>/PATH. MODE "answer" sends again
every half second until a POST to PATH came (30 s at most); "once" sends three times at once.
It prints one line "POST <path> <body length>" per POST received, then "DONE".
"""
import http.server
import os
import socket
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import shutil  # noqa: E402
import subprocess  # noqa: E402

import ci  # noqa: E402
import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402
from test_discovery import Listener, probe  # noqa: E402

GROUP = "239.255.255.250"
PORT = 3702
REASON = netns.unavailable()
# One UDP broadcast out of the interface named on the command line.
MARKER = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
          " s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1);"
          " s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode());"
          " s.sendto(b'end', ('255.255.255.255', 9))")
# The npm package onvif's discovery probe (for network video transmitters), run under node.
ONVIF_PROBE = ("const onvif = require('onvif');"
               "onvif.Discovery.probe({timeout: 2000, resolve: false, device: process.argv[1]}, (err, found) =>"
               " console.log(err ? 'ERROR ' + err.message : 'FOUND ' + found.length));")


def onvif_root():
    """Where npm installed onvif ("" when it did not)."""
    if shutil.which("node") is None or shutil.which("npm") is None:
        return ""
    root = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
    return root if os.path.isdir(os.path.join(root, "onvif")) else ""


def prober(listen_address, *steps):
    listener = Listener(listen_address)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen_address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(listen_address))
    try:
        for step in steps:
            target, reply_host, path, mode = step.split(",")
            datagram, _ = probe("http://%s:%d/%s" % (reply_host, listener.port, path))
            if mode == "once":
                for _ in range(3):
                    s.sendto(datagram, (target, PORT))
                continue
            deadline = time.monotonic() + 30.0
            while time.monotonic() < deadline:
                s.sendto(datagram, (target, PORT))
                listener.arrived.wait(0.5)
                listener.arrived.clear()
                if any(line.split()[1] == "/" + path for line, _, _ in listener.posts):
                    break
        # Late answers to repeated Probes are not waited for.
    finally:
        listener.close()
        s.close()
    for requestline, _, body in list(listener.posts):
        print("POST %s %d" % (requestline.split()[1], len(body)))
        ET.fromstring(body)
    print("DONE", flush=True)


@unittest.skipIf(REASON, REASON)
class DiscoveryOnANamespaceLink(unittest.TestCase):
    def boot(self, pair, state, cfg_attributes, log_name):
        """Starts the controller on the link with a static address, the peer as its DNS server. It
        runs until the test ends it."""
        tfs_image.add_file(state, "CONFIG.XML",
                           ('<CFG%s><ADDR ip="%s" msk="255.255.255.0" gtw="%s"/><DNS pri="%s"/></CFG>'
                            % (cfg_attributes, pair.controller_address, pair.peer_address,
                               pair.peer_address)).encode(), "p")
        proc = pair.start("controller", [signfw_runner.SIGNFW, "--state", state, "--time", "virtual",
                                         "--bind", "0.0.0.0", "--net-allow", pair.subnet], log_name)
        return proc, os.path.join(pair.dir, log_name)

    def ask(self, pair, *steps):
        """The paths of the POSTs the prober's listener received while it ran the steps."""
        r = pair.run("peer", [sys.executable, os.path.abspath(__file__), "probe", pair.peer_address,
                              *[",".join(step) for step in steps]], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("DONE\n"), r.stdout + r.stderr)
        return [line.split()[1] for line in r.stdout.splitlines() if line.startswith("POST ")]

    @staticmethod
    def console(log):
        with open(log, errors="replace") as f:
            return f.read()

    def wait_for(self, log, text, limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with open(log, errors="replace") as f:
                shown = f.read()
            if text in shown:
                return shown
            time.sleep(0.2)
        self.fail("the console never showed %r:\n%s" % (text, shown))

    def test_multicast_names_and_the_multicast_switch(self):
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            r = signfw_runner.run(["--state", state, "--time", "virtual", "--for", "1"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            pair.start_dnsmasq(names=("listener.example",))
            # Multicast leaves the peer by its link.
            pair.run("peer", ["ip", "route", "add", "224.0.0.0/4", "dev", pair.peer_link])

            controller, peer = pair.controller_address, pair.peer_address
            proc, log = self.boot(pair, state, "", "signfw.out")
            posts = self.ask(pair, (GROUP, peer, "by-group", "answer"),
                             (controller, "nowhere.example", "unknown", "once"))
            self.assertIn("/by-group", posts, self.console(log))
            # onvif's Probe, for another kind of device and with no ReplyTo, gets nothing.
            root = onvif_root()
            if ci.have(self, root, "needs node and the npm package onvif (scripts/install-deps)"):
                r = pair.run("peer", ["env", "NODE_PATH=" + root, "node", "-e", ONVIF_PROBE, pair.peer_link],
                             timeout=60)
                self.assertEqual(r.stdout.strip(), "FOUND 0", r.stdout + r.stderr)
            posts = self.ask(pair, (GROUP, "listener.example", "by-name", "answer"))
            self.assertIn("/by-name", posts, self.console(log))
            self.assertNotIn("/unknown", posts)
            self.wait_for(log, "Error getting server IP  nowhere.example\n")
            proc.terminate()
            proc.wait(timeout=30)

            # Multicast off: the group is not joined; a unicast Probe sent after the multicast ones
            # is answered, and they are not (datagrams are taken in order).
            proc, log = self.boot(pair, state, ' multicast="OFF"', "signfw-off.out")
            posts = self.ask(pair, (controller, peer, "warm-up", "answer"), (GROUP, peer, "by-group", "once"),
                             (controller, peer, "unicast", "answer"))
            self.assertIn("/unicast", posts, self.console(log))
            self.assertNotIn("/by-group", posts)
            maddr = pair.run("controller", ["ip", "maddr", "show", "dev", pair.controller_link]).stdout
            self.assertNotIn(GROUP, maddr)
            proc.terminate()
            proc.wait(timeout=30)

    def test_with_default_options_nothing_leaves_the_namespace(self):
        # Bound to loopback (the default) and allowed no network, in a namespace whose only route
        # leaves through its veth: the group is joined on loopback, so no membership report goes
        # out, and in 60 virtual seconds the far side sees no frame at all.
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            pair.run("controller", ["ip", "addr", "add", pair.controller_address + "/24", "dev", pair.controller_link])
            pair.run("controller", ["ip", "route", "add", "default", "via", pair.peer_address])
            far_side = pair.start_sniffer("peer", pair.peer_link)
            proc = pair.start("controller", [signfw_runner.SIGNFW, "--state", state, "--time", "virtual",
                                             "--for", "60"], "signfw.out")
            proc.wait(timeout=120)
            log = os.path.join(pair.dir, "signfw.out")
            self.assertEqual(proc.returncode, 0, self.console(log))
            self.assertNotIn("error joining multicast", self.console(log))
            # A broadcast from the namespace afterwards (no ARP before it) marks the end: once the
            # sniffer has seen it, it has seen every frame before it.
            r = pair.run("controller", [sys.executable, "-c", MARKER, pair.controller_link])
            self.assertEqual(r.returncode, 0, r.stderr)

            def marker(frames):
                return next((i for i, f in enumerate(frames) if f.destination == "255.255.255.255"), None)

            self.assertTrue(netns.wait_until(lambda: marker(pair.sniffed(far_side)) is not None, 60))
            frames = pair.sniffed(far_side)
            self.assertEqual([f for f in frames[:marker(frames)] if not f.outgoing], [], self.console(log))

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        prober(*sys.argv[2:])
    else:
        unittest.main()
