"""The controller with IPADD 0.0.0.0 on a test namespace's link, leasing its address from dnsmasq
in the peer namespace (real daemons in real time, the controller in virtual time): dnsmasq's lease
file holds the controller's MAC address, the lease and the "morv..." host name; `ip -n` shows the
lease on the controller's interface; Kest answers on TCP 3001 at the lease; a name only dnsmasq
knows resolves through the DNS server of the lease (option 6) for the console's ping; and
SYSTEM.XML on the card records the lease and the host name. dumpcap captures the link, and the
DHCP messages are decoded here from the BOOTP/DHCP wire format: the first DISCOVER, sent without
an address, is a broadcast with the broadcast flag, option 51 = 0xFFFFFFFF, the host name and a
parameter request list 1, 3, 6. Namespaces, dnsmasq, dumpcap and the controller are made and
ended by the test."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)

import kest_client as kest  # noqa: E402
import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

MAC = "02:5a:10:22:33:44"
HOST_NAME = "morv223344"  # "morv" and the last three octets of ETHERADD
PEER_NAME = "signpeer.example"  # known only to dnsmasq
CONSOLE_PORT = 3017
COOKIE = b"\x63\x82\x53\x63"
REASON = netns.unavailable() or ("" if shutil.which("dumpcap") and shutil.which("mtype")
                                 else "needs dumpcap (tshark) and mtools")

# --- Clients run in the peer namespace (this file as a script) ----------------------------------

def kest_ping(address):
    """One Kest ping over TCP 3001: prints the reply's type and tag."""
    client = kest.KestClient(kest.TcpTransport(address, 3001, timeout=5.0), timeout=2.0)
    try:
        reply = client.ping()
        print("NONE" if reply is None else "REPLY type=%d tag=%d" % (reply.type, reply.tag))
    finally:
        client.close()


def pcap_frames(path):
    """The frames of a classic pcap file (either byte order, micro- or nanosecond stamps)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise ValueError("not a pcap file: %s" % magic.hex())
    frames, at = [], 24
    while at + 16 <= len(data):
        _sec, _frac, incl, _orig = struct.unpack(order + "IIII", data[at:at + 16])
        at += 16
        frames.append(data[at:at + incl])
        at += incl
    return frames


def dhcp_options(payload):
    """The options after the cookie as (code order, code -> value), bounded by the payload."""
    order, values, at = [], {}, 240
    while at < len(payload):
        code = payload[at]
        if code == 255:
            break
        if code == 0:
            at += 1
            continue
        if at + 1 >= len(payload) or at + 2 + payload[at + 1] > len(payload):
            break
        n = payload[at + 1]
        order.append(code)
        values[code] = payload[at + 2:at + 2 + n]
        at += 2 + n
    return order, values


def client_messages(frames):
    """The DHCP messages that went to port 67, decoded from Ethernet, IPv4 and UDP."""
    out = []
    for frame in frames:
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        if ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        udp = ip[header:]
        sport, dport, length = struct.unpack("!HHH", udp[:6])
        payload = udp[8:length]
        if dport != 67 or len(payload) < 240 or payload[236:240] != COOKIE:
            continue
        order, values = dhcp_options(payload)
        out.append({
            "eth_dst": frame[0:6].hex(":"), "ip_src": socket.inet_ntoa(ip[12:16]),
            "ip_dst": socket.inet_ntoa(ip[16:20]), "sport": sport, "size": len(payload),
            "op": payload[0], "xid": payload[4:8].hex(), "flags": struct.unpack("!H", payload[10:12])[0],
            "ciaddr": socket.inet_ntoa(payload[12:16]), "chaddr": payload[28:34].hex(":"),
            "order": order, "options": values, "type": values.get(53, b"\0")[0],
        })
    return out


@unittest.skipIf(REASON, REASON)
class DhcpLease(unittest.TestCase):
    def test_boot_leases_from_dnsmasq(self):
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            # No network self-test (pinginterval 0): the console's ping is the only one.
            config = ('<CFG pinginterval="0"><ADDR ip="0.0.0.0" msk="255.255.255.0"/>'
                      '<PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>' % CONSOLE_PORT)
            tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
            tfs_image.add_file(state, "monrc", ("set ETHERADD %s\nset IPADD 0.0.0.0\nset NETMASK 255.255.255.0\n"
                                                % MAC).encode(), flags="e")
            capture = os.path.join(pair.dir, "link.pcap")
            dumpcap = pair.start("peer", ["dumpcap", "-q", "-P", "-i", pair.peer_link,
                                          "-f", "udp port 67 or udp port 68", "-w", capture], "dumpcap.out")
            self.assertTrue(netns.wait_until(lambda: os.path.exists(capture) and os.path.getsize(capture) >= 24, 20),
                            "dumpcap did not start")
            # dnsmasq offers at once (--no-ping): its usual check that the address is free takes
            # seconds of real time, in which the controller's 20 s of virtual time for a lease pass.
            pair.start_dnsmasq(names=(PEER_NAME,), extra=("--dhcp-authoritative", "--no-ping", "--log-queries"))
            controller = pair.start("controller", [signfw_runner.SIGNFW, "--state", state, "--time", "virtual",
                                                   "--bind", "0.0.0.0", "--net-allow", pair.subnet],
                                    "signfw.out")
            try:
                self.leased(pair, state, controller, os.path.join(pair.dir, "signfw.out"))
            finally:
                for proc, sig in ((controller, signal.SIGTERM), (dumpcap, signal.SIGINT)):
                    if proc.poll() is None:
                        proc.send_signal(sig)
                        proc.wait(timeout=30)
            self.first_discover(capture)

    def leased(self, pair, state, controller, log_path):
        def console():
            with open(log_path, errors="replace") as f:
                return f.read()

        def lease_line():
            path = os.path.join(pair.dir, "leases")
            if not os.path.exists(path):
                return None
            with open(path) as f:
                for line in f:
                    words = line.split()
                    if len(words) >= 4 and words[1] == MAC:
                        return words
            return None

        words = netns.wait_until(lease_line, 60)
        self.assertIsNotNone(words, console())
        lease, name = words[2], words[3]
        self.assertEqual(name, HOST_NAME)
        self.assertTrue(lease.startswith(pair.net + "."), lease)

        def shown():
            out = pair.run("controller", ["ip", "-o", "-4", "addr", "show", "dev", pair.controller_link]).stdout
            return re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/(\d+)", out)

        self.assertTrue(netns.wait_until(lambda: (lease, "24") in shown(), 60), (shown(), console()))
        mac = pair.run("controller", ["cat", "/sys/class/net/%s/address" % pair.controller_link]).stdout.strip()
        self.assertEqual(mac, MAC)

        # Kest on TCP 3001 at the lease, from the peer namespace.
        def kest_reply():
            r = pair.run("peer", [sys.executable, os.path.abspath(__file__), "kest", lease])
            return r.stdout.strip() if r.returncode == 0 and r.stdout.startswith("REPLY") else None

        self.assertEqual(netns.wait_until(kest_reply, 60), "REPLY type=3 tag=0", console())

        # A name only dnsmasq knows, which the lease names as DNS server, pinged from the TCP
        # service console.
        r = pair.run("peer", [sys.executable, os.path.join(HERE, "netns.py"), "console", lease, str(CONSOLE_PORT),
                              "xum -d system ping " + PEER_NAME, "Reply from"], timeout=60)
        self.assertIn("Pinging %s [%s]" % (PEER_NAME, pair.peer_address), r.stdout, r.stdout + r.stderr)
        self.assertIn("Reply from  %s " % pair.peer_address, r.stdout, r.stdout + r.stderr)
        with open(os.path.join(pair.dir, "dnsmasq.log")) as f:
            self.assertIn("query[A] %s from %s" % (PEER_NAME, lease), f.read())

        controller.send_signal(signal.SIGTERM)
        controller.wait(timeout=30)
        image = signfw_runner.card_image(state)
        r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, signfw_runner.partition_start(image) * 512),
                            "::SYSTEM.XML"], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        address = ET.fromstring(r.stdout).find("ADDR")
        self.assertEqual((address.get("ip"), address.get("dhcp")), (lease, HOST_NAME), r.stdout)

    def test_a_dhcp_boot_after_a_static_one_on_the_same_link(self):
        """A static boot leaves its address on the link when it ends, as a board keeps what it
        set; the same controller, switched to DHCP, takes it off again, leases from dnsmasq and
        has that one address on the link."""
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            def shown():
                out = pair.run("controller", ["ip", "-o", "-4", "addr", "show", "dev", pair.controller_link]).stdout
                return re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/(\d+)", out)

            r = pair.run("controller", [signfw_runner.SIGNFW, "--state", state, "--time", "virtual", "--bind", "0.0.0.0",
                                        "--net-allow", pair.subnet, "--for", "20"], timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(shown(), [("172.16.192.25", "16")])

            tfs_image.add_file(state, "CONFIG.XML", b'<CFG><ADDR ip="0.0.0.0" msk="255.255.255.0"/></CFG>', "p")
            tfs_image.add_file(state, "monrc", ("set ETHERADD %s\nset IPADD 0.0.0.0\nset NETMASK 255.255.255.0\n"
                                                % MAC).encode(), flags="e")
            pair.start_dnsmasq(extra=("--dhcp-authoritative", "--no-ping"))
            log_path = os.path.join(pair.dir, "signfw.out")
            controller = pair.start("controller", [signfw_runner.SIGNFW, "--state", state, "--time", "virtual",
                                                   "--bind", "0.0.0.0", "--net-allow", pair.subnet],
                                    "signfw.out")

            def console():
                with open(log_path, errors="replace") as f:
                    return f.read()

            def lease():
                path = os.path.join(pair.dir, "leases")
                if os.path.exists(path):
                    with open(path) as f:
                        for line in f:
                            words = line.split()
                            if len(words) >= 3 and words[1] == MAC:
                                return words[2]
                return None

            address = netns.wait_until(lease, 60)
            self.assertIsNotNone(address, console())
            self.assertTrue(netns.wait_until(lambda: shown() == [(address, "24")], 60), (shown(), console()))
            self.assertNotIn("UDP datagram to 255.255.255.255 refused", console())
            controller.send_signal(signal.SIGTERM)
            controller.wait(timeout=30)

    def first_discover(self, capture):
        messages = client_messages(pcap_frames(capture))
        self.assertTrue(messages, "no DHCP message captured")
        first = messages[0]
        self.assertEqual(first["type"], 1, first)  # DISCOVER
        self.assertEqual((first["eth_dst"], first["ip_src"], first["ip_dst"], first["sport"]),
                         ("ff:ff:ff:ff:ff:ff", "0.0.0.0", "255.255.255.255", 68), first)
        self.assertEqual((first["op"], first["flags"], first["ciaddr"], first["chaddr"], first["size"]),
                         (1, 0x8000, "0.0.0.0", MAC, 576), first)
        self.assertEqual(first["order"], [53, 51, 12, 55], first)
        self.assertEqual(first["options"][51], b"\xff\xff\xff\xff")
        self.assertEqual(first["options"][12], HOST_NAME.encode())
        self.assertEqual(first["options"][55], bytes([1, 3, 6]))
        # Every message of the exchange keeps the transaction id and the MAC address.
        self.assertEqual({(m["xid"], m["chaddr"]) for m in messages}, {(first["xid"], MAC)})
        self.assertIn(3, [m["type"] for m in messages])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "kest":
        kest_ping(sys.argv[2])
    else:
        unittest.main()
