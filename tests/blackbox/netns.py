"""Network namespace pairs for black-box tests, and small clients to run inside them.

A pair is the controller's namespace and a peer namespace joined by a veth pair on a private
/24; dnsmasq (DHCP, DNS) and chronyd (local-stratum NTP) run in the peer namespace, the
program under test in the controller's (`ip netns exec`). Everything started is ended by its
pid and the namespaces are removed when the pair is left, also after a failure; pairs left by a
test process that died are removed by the next one.

Run as a script inside a namespace, it is one of the clients:
  dhcp-client IFNAME       leases an address over DHCP and prints "LEASE a.b.c.d ROUTER r.s.t.u"
  sntp SERVER              asks SERVER for the time and prints "STRATUM n OFFSET seconds"
  sniff [IFNAME]           prints "READY", then one line per frame seen on IFNAME (every interface
                           without one): "<ifname> <in|out> <ethertype> <protocol> <source>
                           <destination> <ttl> <icmp type>", the IPv4 fields "-" for other frames
                           and the ICMP type "-" for other protocols
  console ADDRESS PORT COMMAND UNTIL
                           types COMMAND on the TCP service console at ADDRESS:PORT and prints what
                           came back until UNTIL showed after its echo (or 30 s passed)
  console-then-kest ADDRESS CONSOLE_PORT KEST_PORT COMMAND UNTIL
                           the same, then a Kest ping on KEST_PORT while the console stays
                           connected; both connections end together; prints the console's text,
                           then the ping's "reply HEX" (or "none", "error TEXT")
"""
import collections
import ctypes
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from signfw_runner import wait_until  # the namespace tests call it as netns.wait_until too

PREFIX = "sfwns-"
_count = 0
# One frame a sniffer saw; the IPv4 fields are None for other frames, icmp_type for other protocols.
Frame = collections.namedtuple("Frame", "ifname outgoing ethertype protocol source destination ttl icmp_type")


def unavailable():
    """Why namespace tests cannot run here ("" when they can)."""
    if os.geteuid() != 0:
        return "network namespace tests need root (CI runs them as root)"
    if shutil.which("ip") is None:
        return "network namespace tests need iproute2"
    return ""


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def _remove_stale_pairs():
    for line in _ip("netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-")[0])
            os.kill(pid, 0)
        except ProcessLookupError:
            _ip("netns", "delete", name, check=False)
        except (ValueError, PermissionError):
            pass


class NamespacePair:
    """`with NamespacePair() as pair:` makes the pair; leaving the block removes it."""

    controller_link = "sfw0"
    peer_link = "sfw1"

    def __init__(self):
        global _count
        pid = os.getpid()
        ident = "%d-%d" % (pid, _count)
        _count += 1
        self.controller_ns = PREFIX + ident + "-c"
        self.peer_ns = PREFIX + ident + "-p"
        self.net = "10.%d.%d" % (200 + pid % 50, pid // 50 % 250 + 1)
        self.peer_address = self.net + ".1"
        self.controller_address = self.net + ".2"
        self.subnet = self.net + ".0/24"
        self.dir = None
        self._procs = []

    def __enter__(self):
        _remove_stale_pairs()
        self.dir = tempfile.mkdtemp(prefix="sfwns-")
        try:
            c, p = self.controller_ns, self.peer_ns
            _ip("netns", "add", c)
            _ip("netns", "add", p)
            for ns in (c, p):
                # No IPv6 chatter on the link: every packet counted there is the test's own.
                subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw",
                                "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
                               check=True, capture_output=True)
                _ip("-n", ns, "link", "set", "lo", "up")
            _ip("link", "add", self.controller_link, "netns", c, "type", "veth",
                "peer", "name", self.peer_link, "netns", p)
            _ip("-n", p, "addr", "add", self.peer_address + "/24", "dev", self.peer_link)
            _ip("-n", c, "link", "set", self.controller_link, "up")
            _ip("-n", p, "link", "set", self.peer_link, "up")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for proc in self._procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self._procs = []
        for ns in (self.controller_ns, self.peer_ns):
            _ip("netns", "delete", ns, check=False)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def run(self, side, args, timeout=30):
        """Runs a command in one namespace ("controller" or "peer") to its end."""
        ns = self.controller_ns if side == "controller" else self.peer_ns
        return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True,
                              timeout=timeout)

    def start(self, side, args, log_name):
        """Starts a command in one namespace in the foreground; it is ended when the pair goes."""
        ns = self.controller_ns if side == "controller" else self.peer_ns
        log = open(os.path.join(self.dir, log_name), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self._procs.append(proc)
        return proc

    def call(self, side, fn):
        """Runs fn() on a thread that has entered one namespace ("controller" or "peer") and returns
        its result: sockets it makes belong to that namespace for good (a server bound there, a
        client connected there), whichever thread uses them later."""
        ns = self.controller_ns if side == "controller" else self.peer_ns
        out = {}

        def enter_and_run():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open("/var/run/netns/" + ns) as f:
                    if libc.setns(f.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
                        raise OSError(ctypes.get_errno(), "setns " + ns)
                out["value"] = fn()
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                out["error"] = e

        thread = threading.Thread(target=enter_and_run)
        thread.start()
        thread.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def start_dnsmasq(self, names=(), extra=()):
        """DHCP leases .50-.99 with the peer as router and DNS server; DNS answers `names`; `extra`
        are further dnsmasq options."""
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--interface=" + self.peer_link, "--bind-interfaces",
                "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid"),
                "--dhcp-leasefile=" + os.path.join(self.dir, "leases"),
                "--dhcp-range=%s.50,%s.99,255.255.255.0,1h" % (self.net, self.net),
                "--dhcp-option=option:router," + self.peer_address,
                "--dhcp-option=option:dns-server," + self.peer_address,
                "--log-facility=" + os.path.join(self.dir, "dnsmasq.log")]
        args += ["--address=/%s/%s" % (n, self.peer_address) for n in names]
        args += list(extra)
        proc = self.start("peer", args, "dnsmasq.out")
        self._wait_for_port("udp", 67)
        return proc

    def start_chronyd(self):
        """Local-stratum NTP on the peer's address; the host's clock is left alone (-x)."""
        conf = os.path.join(self.dir, "chrony.conf")
        with open(conf, "w") as f:
            f.write("local stratum 8\nallow all\nbindaddress %s\ncmdport 0\nbindcmdaddress /\n"
                    "pidfile %s\ndriftfile %s\n" % (self.peer_address, os.path.join(self.dir, "chronyd.pid"),
                                                    os.path.join(self.dir, "chrony.drift")))
        proc = self.start("peer", ["chronyd", "-d", "-x", "-f", conf], "chronyd.out")
        self._wait_for_port("udp", 123)
        return proc

    def start_sniffer(self, side, ifname=None, log_name=None):
        """Starts the sniffer (this file's "sniff" client) in one namespace, on one interface or on
        all of them, and waits until it listens; the path of its output, for `sniffed`."""
        log_name = log_name or "sniff-%s-%s.out" % (side, ifname or "all")
        self.start(side, [sys.executable, os.path.abspath(__file__), "sniff"] + ([ifname] if ifname else []), log_name)
        path = os.path.join(self.dir, log_name)

        def ready():
            with open(path, errors="replace") as f:
                return f.read().startswith("READY")

        if not wait_until(ready, 60):
            raise RuntimeError("the %s sniffer never started" % side)
        return path

    @staticmethod
    def sniffed(path):
        """The frames a sniffer has seen so far."""
        frames = []
        with open(path, errors="replace") as f:
            for line in f.read().splitlines()[1:]:
                words = line.split()
                if len(words) != 8:
                    continue  # a line still being written
                ifname, direction, ethertype, *rest = words
                protocol, source, destination, ttl, icmp_type = [None if w == "-" else w for w in rest]
                frames.append(Frame(ifname, direction == "out", int(ethertype, 16),
                                    None if protocol is None else int(protocol), source, destination,
                                    None if ttl is None else int(ttl),
                                    None if icmp_type is None else int(icmp_type)))
        return frames

    def tx_packets(self):
        """Packets the controller's side of the veth has sent."""
        out = _ip("-n", self.controller_ns, "-s", "-o", "link", "show", self.controller_link).stdout.split()
        at = out.index("TX:")
        values = out[out.index("\\", at) + 1:]
        return int(values[1])

    def _wait_for_port(self, proto, port, limit=60.0):
        end = time.time() + limit
        while time.time() < end:
            out = self.run("peer", ["ss", "-lnu" if proto == "udp" else "-lnt"]).stdout
            if (":%d " % port) in out:
                return
            time.sleep(0.05)
        raise RuntimeError("nothing listens on %s port %d in the peer namespace" % (proto, port))


# --- Clients run inside a namespace -------------------------------------------------------------

def _dhcp_message(kind, xid, mac, options):
    head = struct.pack("!BBBBIHHIIII", 1, 1, 6, 0, xid, 0, 0x8000, 0, 0, 0, 0)
    body = mac + bytes(10) + bytes(64) + bytes(128) + bytes([99, 130, 83, 99])
    opts = bytes([53, 1, kind])
    for code, value in options:
        opts += bytes([code, len(value)]) + value
    return head + body + opts + bytes([255])


def _dhcp_options(data):
    opts, i = {}, 240
    while i < len(data) and data[i] != 255:
        if data[i] == 0:
            i += 1
            continue
        opts[data[i]] = data[i + 2:i + 2 + data[i + 1]]
        i += 2 + data[i + 1]
    return opts


def dhcp_client(ifname):
    with open("/sys/class/net/%s/address" % ifname) as f:
        mac = bytes(int(x, 16) for x in f.read().strip().split(":"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.bind(("0.0.0.0", 68))
    s.settimeout(10)
    xid = random.getrandbits(32)

    def exchange(kind, options, want):
        s.sendto(_dhcp_message(kind, xid, mac, options), ("255.255.255.255", 67))
        while True:
            data, _ = s.recvfrom(2048)
            if len(data) > 240 and struct.unpack("!I", data[4:8])[0] == xid:
                opts = _dhcp_options(data)
                if opts.get(53) == bytes([want]):
                    return data, opts

    offer, opts = exchange(1, [], 2)
    offered = offer[16:20]
    ack, opts = exchange(3, [(50, offered), (54, opts[54])], 5)
    print("LEASE %s ROUTER %s" % (socket.inet_ntoa(ack[16:20]), socket.inet_ntoa(opts.get(3, bytes(4))[:4])))


def sniff(ifname=None):
    """Every frame of the namespace's interfaces, or of one, without its link header."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))  # ETH_P_ALL
    if ifname:
        s.bind((ifname, 0x0003))
    print("READY", flush=True)
    while True:
        data, where = s.recvfrom(65536)
        name, ethertype, pkttype = where[0], where[1], where[2]
        fields = ["-"] * 5
        if ethertype == 0x0800 and len(data) >= 20 and data[0] >> 4 == 4:
            ihl = (data[0] & 0x0F) * 4
            fields = [str(data[9]), socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20]), str(data[8]),
                      str(data[ihl]) if data[9] == 1 and len(data) > ihl else "-"]
        print("%s %s %04x %s" % (name, "out" if pkttype == socket.PACKET_OUTGOING else "in", ethertype,
                                 " ".join(fields)), flush=True)


def console(address, port, command, until, limit=30.0):
    """Types a command on the TCP service console once it prompts; everything that came back until
    `until` showed after the command's echo (a prompt "Xum>": the command's end)."""
    sock = socket.create_connection((address, int(port)), timeout=10)
    try:
        return console_exchange(sock, command, until, limit)
    finally:
        sock.close()


def console_exchange(sock, command, until, limit=30.0):
    """The exchange of console() on a connected socket, which it leaves open."""
    data = b""
    deadline = time.monotonic() + float(limit)
    sent = None

    def done():
        echo = -1 if sent is None else data.find(command.encode(), sent)
        return echo >= 0 and until.encode() in data[echo:]

    sock.sendall(b"\r")
    while not done() and time.monotonic() < deadline:
        if sent is None and b"Xum>" in data:
            sock.sendall(command.encode() + b"\r")
            sent = len(data)
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            piece = sock.recv(4096)
        except socket.timeout:
            break
        if not piece:
            break
        data += piece
    return data.decode(errors="replace")


def console_then_kest(address, console_port, kest_port, command, until):
    """console(), then a Kest ping on another port while the console stays connected; both
    connections end together, so the controller's two server threads go idle at one moment
    however slowly this host runs the exchanges. Prints the console's text, then the ping
    client's line ("reply HEX", "none" or "error TEXT")."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    from kest_tcp_ping import ping

    sock = socket.create_connection((address, int(console_port)), timeout=10)
    try:
        return console_exchange(sock, command, until) + "\n" + ping(address, kest_port) + "\n"
    finally:
        sock.close()


def sntp(server):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    s.sendto(bytes([0x23]) + bytes(47), (server, 123))
    data, _ = s.recvfrom(512)
    seconds = struct.unpack("!I", data[40:44])[0] - 2208988800
    print("STRATUM %d OFFSET %.3f" % (data[1], seconds - time.time()))


if __name__ == "__main__":
    if sys.argv[1] == "dhcp-client":
        dhcp_client(sys.argv[2])
    elif sys.argv[1] == "sntp":
        sntp(sys.argv[2])
    elif sys.argv[1] == "sniff":
        sniff(*sys.argv[2:3])
    elif sys.argv[1] == "console":
        sys.stdout.write(console(*sys.argv[2:6]))
    elif sys.argv[1] == "console-then-kest":
        sys.stdout.write(console_then_kest(*sys.argv[2:7]))
    else:
        sys.exit("unknown client " + sys.argv[1])
