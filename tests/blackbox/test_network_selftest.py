"""The idle network self-test of the real program on a test namespace's link, in virtual time,
as the debug log on the card (read with mtools) and the link show it. The peer namespace holds
the `pingip` address and the gateway and answers echoes; a packet sniffer (netns.py's) runs in
each namespace.

With `pinginterval` 1 one thread tests right after the boot, pinging its own address, `pingip`
and the gateway in that order (the last two seen on the link), then the documentation address
192.0.2.1, which the outgoing guard refuses (seen on no interface); nothing is renegotiated and
the next test comes 60 idle seconds after the last. A far end that stops answering echoes fails
the test: the link is renegotiated, and again every second until the far end answers. A client
that connects during a test stops the pings and is served at once, without a renegotiation.
With `pinginterval` 0 the wait only sleeps: one "No detected pending connection" line per wait,
no echo on the link, no counter line (`debugnetwork` on), the cable-length line when a client
connects. The namespaces, sniffers and controllers are made and ended by the test.
"""
import datetime
import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

KEST_PING = os.path.join(HERE, "..", "support", "kest_tcp_ping.py")
NETNS = os.path.join(HERE, "netns.py")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
OUTSIDE = "192.0.2.1"
PORT = 3001
REASON = netns.unavailable()
STAMP = re.compile(r"^(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)   (.*)$")
ECHO_REQUEST = 8


def debug_log(state):
    """Debug.log from the card (written and flushed line by line), its lines without line ends."""
    image = signfw_runner.card_image(state)
    start = signfw_runner.partition_start(image)
    if start is None:
        return []
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, start * 512), "::/Debug.log"],
                       capture_output=True, env=MTOOLS_ENV)
    text = r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""
    return [line for line in re.split(r"\r?\n", text) if line.strip()]


def stamped(lines):
    """(time, text) of the time-stamped lines, in order."""
    out = []
    for line in lines:
        m = STAMP.match(line)
        if m:
            out.append((datetime.datetime.strptime(m.group(1), "%m/%d/%Y %H:%M:%S"), m.group(2)))
    return out


def when(lines, text, nth=0):
    """The time stamp of the nth stamped line that contains text."""
    found = [t for t, line in stamped(lines) if text in line]
    return found[nth]


def sections(lines, start):
    """The lines split into runs that each begin with a line containing start (what comes before the
    first is dropped)."""
    out = []
    for line in lines:
        if start in line:
            out.append([])
        if out:
            out[-1].append(line)
    return out


def pinged(section):
    return re.findall(r"^Pinging \[([\d.]+)\]$", "\n".join(section), re.M)


@unittest.skipIf(REASON, REASON)
class NetworkSelfTest(unittest.TestCase):
    def setUp(self):
        # Cleaned up in the reverse order: the pair's processes end before their state folder goes.
        self.state_dir = signfw_runner.StateDir()
        self.state = self.state_dir.__enter__()
        self.addCleanup(self.state_dir.__exit__, None, None, None)
        self.pair = netns.NamespacePair().__enter__()
        self.addCleanup(self.pair.__exit__, None, None, None)
        r = signfw_runner.run(["--state", self.state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Debug.log as the waits look at it: read again only once the card has changed.
        self.watched_log = signfw_runner.WhenChanged(signfw_runner.card_image(self.state),
                                                     lambda: debug_log(self.state))
        self.gateway = self.pair.net + ".3"
        self.pair.run("peer", ["ip", "addr", "add", self.gateway + "/24", "dev", self.pair.peer_link])

    # --- helpers ---------------------------------------------------------------------------------

    def boot(self, attributes, seconds, elements=""):
        pair = self.pair
        tfs_image.add_file(self.state, "CONFIG.XML",
                           ('<CFG dlog="ON" pingip="%s" %s><ADDR ip="%s" msk="255.255.255.0" gtw="%s"/>%s</CFG>'
                            % (pair.peer_address, attributes, pair.controller_address, self.gateway,
                               elements)).encode(), "p")
        self.console_path = os.path.join(pair.dir, "signfw.out")
        self.proc = pair.start("controller", [signfw_runner.SIGNFW, "--state", self.state, "--time", "virtual",
                                              "--bind", "0.0.0.0", "--net-allow", pair.subnet, "--card-mb", "32",
                                              "--for", str(seconds)], "signfw.out")
        # A controller left stopped by a failed step is continued, so that it can be ended.
        self.addCleanup(self._continue)

    def _continue(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)

    @staticmethod
    def read(path):
        with open(path, errors="replace") as f:
            return f.read()

    def console(self):
        path = getattr(self, "console_path", None)
        return self.read(path) if path and os.path.exists(path) else ""

    def wait_until(self, predicate, limit, message):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            value = predicate()
            if value:
                return value
            if self.proc_ended():
                break
            time.sleep(0.1)
        value = predicate()
        if not value:
            self.fail("%s\n--- Debug.log:\n%s\n--- console:\n%s" % (
                message, "\n".join(debug_log(self.state)), self.console()[-4000:]))
        return value

    def proc_ended(self):
        return getattr(self, "proc", None) is not None and self.proc.poll() is not None

    def wait_for_log(self, text, count=1, limit=120.0):
        return self.wait_until(lambda: (lambda lines: lines if sum(text in l for l in lines) >= count else None)(
            self.watched_log()), limit, "Debug.log never showed %r %d times" % (text, count))

    def kest_client(self, port=PORT):
        """A Kest client in the peer namespace, connecting to the controller's server port."""
        client = subprocess.Popen(["ip", "netns", "exec", self.pair.peer_ns, sys.executable, KEST_PING,
                                   self.pair.controller_address, str(port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self._end_client, client)
        return client

    @staticmethod
    def _end_client(client):
        if client.poll() is None:
            client.kill()
        client.communicate()

    def assertServed(self, client):
        out, _ = client.communicate(timeout=60)
        self.assertTrue(out.startswith("reply "), out)

    def check_rounds(self, rounds):
        """The renegotiations after a failed test: each judges the cable, then pings the addresses
        of the link (not the refused one) until one is silent; the last finds the link good."""
        own, pingip, gateway = self.pair.controller_address, self.pair.peer_address, self.gateway
        for i, one in enumerate(rounds):
            texts = [STAMP.match(l).group(2) if STAMP.match(l) else l for l in one]
            # No wait has ended yet in this boot, so no cable length is known good; 10 m is trusted.
            self.assertEqual(texts[:4], ["Auto-negotiation says it succeeded...",
                                         "Estimated Cable Length (resolution 10m) 10m",
                                         "Last Known Good Connection Estimated Cable Length was 0m",
                                         "Attempting to ping something..."], one)
            self.assertNotIn(OUTSIDE, pinged(one))
            if i + 1 < len(rounds):
                self.assertEqual(pinged(one), [own, pingip], one)
                self.assertIn("Ping failed 0x29", one)
                self.assertEqual(texts[-1], "%d: There was an error previously detected. Reconfiguring Ethernet."
                                 % PORT, one)
                # Four unanswered echoes of 5 s, then the next one-second step.
                gap = (stamped(one)[-1][0] - stamped(one)[3][0]).total_seconds()
                self.assertTrue(20 <= gap <= 23, (gap, one))
            else:
                self.assertEqual(pinged(one), [own, pingip, gateway], one)
                self.assertEqual(texts[-1], "Link should be good...", one)

    # --- the tests -------------------------------------------------------------------------------

    def test_interval_one_tests_renegotiates_and_gives_way_to_clients(self):
        pair = self.pair
        own, pingip, gateway = pair.controller_address, pair.peer_address, self.gateway
        on_link = pair.start_sniffer("peer", pair.peer_link)
        anywhere = pair.start_sniffer("controller")
        self.boot('pinginterval="1"', 3000)

        # The first test right after the boot, the second 60 idle seconds after it.
        lines = self.wait_for_log("Network testing completed.", count=2)
        tests = sections(lines, "No activity for")
        self.assertEqual([t[0].split("   ", 1)[1] for t in tests[:2]],
                         ["%d: No activity for 0 mins. Running network testing." % PORT,
                          "%d: No activity for 1 mins. Running network testing." % PORT])
        for test in tests[:2]:
            end = next(i for i, line in enumerate(test) if "Network testing completed." in line)
            test = test[:end + 1]
            self.assertEqual(pinged(test), [own, pingip, gateway, OUTSIDE], test)
            for address in (own, pingip, gateway):
                self.assertIn("Reply from  %s  Time <10ms" % address, test)
            self.assertEqual([line for line in test if "TEST FAILED" in line], [], test)
        gap = (when(lines, "No activity for", 1) - when(lines, "Network testing completed.", 0)).total_seconds()
        self.assertTrue(60 <= gap <= 62, gap)
        self.assertEqual(sum("No activity for 0 mins" in line for line in lines), 1)
        for text in ("Reconfiguring", "Auto-negotiation", "error previously detected"):
            self.assertFalse([line for line in lines if text in line], text)
        self.assertIn("netstack: ping to %s refused" % OUTSIDE, self.console())

        # On the link: pingip, then the gateway, each test; the stack answers its own address
        # itself, and the refused address is on no interface.
        requests = [f.destination for f in pair.sniffed(on_link) if f.icmp_type == ECHO_REQUEST and f.source == own]
        self.assertEqual(requests[:4], [pingip, gateway, pingip, gateway], requests)
        for path in (on_link, anywhere):
            self.assertFalse([f for f in pair.sniffed(path) if OUTSIDE in (f.source, f.destination)], path)

        # The far end stops answering echoes, then goes down altogether: each time a failed
        # test, a renegotiation, and another each second (after the unanswered pings) until the
        # far end answers again.
        far_end = (("echo not answered", ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"],
                    ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"]),
                   ("interface down", ["ip", "link", "set", pair.peer_link, "down"],
                    ["ip", "link", "set", pair.peer_link, "up"]))
        for case, (name, down, up) in enumerate(far_end):
            with self.subTest(far_end=name):
                errors = sum("error previously detected" in line for line in debug_log(self.state))
                pair.run("peer", down)
                self.wait_for_log("There was an error previously detected. Reconfiguring Ethernet.", count=errors + 2)
                pair.run("peer", up)
                lines = self.wait_for_log("Link should be good...", count=case + 1)
                failed = [i for i, line in enumerate(lines) if "TEST FAILED" in line][case]
                self.assertEqual(STAMP.match(lines[failed]).group(2),
                                 "%d: TEST FAILED. Reconfiguring Ethernet." % PORT)
                good = [i for i, line in enumerate(lines) if "Link should be good..." in line][case]
                rounds = sections(lines[failed:good + 1], "Auto-negotiation says it succeeded...")
                self.assertGreaterEqual(len(rounds), 3, lines[failed:good + 1])
                self.check_rounds(rounds)

        # A client connecting during a test: the controller is held (SIGSTOP) while the test
        # pings the refused address, the client's connection is made by the host's stack, then
        # the controller goes on. A test that was over before the hold is let go and the next
        # one tried.
        console_seen = self.console().count("Pinging [%s]" % OUTSIDE)
        caught = False
        for _ in range(8):
            self.wait_until(lambda: self.console().count("Pinging [%s]" % OUTSIDE) > console_seen, 120,
                            "no further test")
            os.kill(self.proc.pid, signal.SIGSTOP)
            time.sleep(0.2)
            console = self.console()
            console_seen = console.count("Pinging [%s]" % OUTSIDE)
            answers = re.findall(r"^(?:Timeout|Ping failed) ", console[console.rindex("Pinging [%s]" % OUTSIDE):],
                                 re.M)
            if len(answers) >= 3:
                os.kill(self.proc.pid, signal.SIGCONT)
                continue
            before = len(debug_log(self.state))
            client = self.kest_client()
            try:
                self.wait_until(lambda: ":%d " % PORT in pair.run("controller", ["ss", "-Htn", "state",
                                                                                 "established"]).stdout,
                                30, "the client's connection was never made")
            finally:
                os.kill(self.proc.pid, signal.SIGCONT)
            self.assertServed(client)
            caught = True
            break
        self.assertTrue(caught, "no test could be caught pinging %s" % OUTSIDE)
        lines = self.wait_for_log("%d: Connection ready to be made." % PORT)
        test = sections(lines, "No activity for")[-1]
        cable = next(i for i, line in enumerate(test) if "Estimated Cable Length" in line)
        test = test[:cable + 1]
        self.assertEqual(pinged(test), [own, pingip, gateway, OUTSIDE], test)
        # The echo under way when the client came is cut short; no further one is sent.
        outside = test[test.index("Pinging [%s]" % OUTSIDE):]
        self.assertLessEqual(len([l for l in outside if re.match(r"(Timeout|Ping failed) ", l)]), len(answers) + 1,
                             (answers, test))
        texts = [t for _, t in stamped(test)]
        self.assertIn("%d: Network testing completed." % PORT, texts)
        for text in ("No answer from outside", "TEST FAILED", "Reconfiguring", "Auto-negotiation"):
            self.assertFalse([t for t in texts if text in t], (text, test))
        self.assertLessEqual((stamped(test)[-1][0] - when(test, "Network testing completed.")).total_seconds(), 1)
        self.assertTrue(any("%d: Connection ready to be made." % PORT in line for line in lines[before:]),
                        lines[before:])

    def test_three_server_threads_test_side_by_side_without_a_renegotiation(self):
        # Kest on 3001 and 3002 and the console on 3017: three server threads (the last two
        # start at their first client), each testing every idle minute. Their tests overlap,
        # each holding its ping of the refused address for 20 s; each still gets its own verdict
        # on the same healthy link, for ten minutes.
        ports = (PORT, 3002, 3017)
        self.boot('pinginterval="1"', 900, '<PORT type="TCPIP" num="3001" protocol="Kest"/>'
                                           '<PORT type="TCPIP" num="3002" protocol="Kest"/>'
                                           '<PORT type="TCPIP" num="3017" protocol="DEBUG"/>')
        # The first test after the boot screens comes at once, for whichever thread waits then:
        # 3001's, before the clients come. Then a console client on 3017, and a Kest client on 3002
        # while the console stays connected: both leave together, so the two threads' idle
        # minutes, and their tests, start at one moment however slowly the host runs the clients.
        self.wait_for_log("%d: No activity for 0 mins" % PORT)
        r = self.pair.run("peer", [sys.executable, NETNS, "console-then-kest", self.pair.controller_address, "3017",
                                   "3002", "xum", "Xum>"])
        self.assertIn("Morvane Xum", r.stdout, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\nreply 55aa", r.stdout + r.stderr)
        try:
            self.proc.wait(timeout=240)
        except subprocess.TimeoutExpired:
            self.fail("the controller ran past its 900 virtual seconds")
        lines = debug_log(self.state)
        for text in ("Couldn't create timer", "TEST FAILED", "Reconfiguring", "Auto-negotiation",
                     "error previously detected"):
            self.assertFalse([line for line in lines if text in line], text)
        self.assertNotIn("Couldn't create timer", self.console())
        spans = []
        for port in ports:
            starts = [t for t, line in stamped(lines) if line.startswith("%d: No activity for" % port)]
            ends = [t for t, line in stamped(lines) if line == "%d: Network testing completed." % port]
            self.assertGreaterEqual(len(ends), 8, (port, lines))
            # Each completed test heard from every address but the refused one.
            self.assertEqual(sum(line.endswith("%d: No answer from outside the local network." % port)
                                 for line in lines), len(ends), port)
            spans += [(port, start, end) for start, end in zip(starts, ends)]
        # The gateway answered every test (a test under way when the run ended may have pinged it too).
        self.assertGreaterEqual(sum(("Reply from  %s " % self.gateway) in line for line in lines), len(spans))
        overlapping = [(a, b) for a in spans for b in spans if a[0] < b[0] and a[1] < b[2] and b[1] < a[2]]
        self.assertTrue(overlapping, "no two tests of different threads overlapped: %s" % spans)

    def test_interval_zero_only_sleeps(self):
        pair = self.pair
        on_link = pair.start_sniffer("peer", pair.peer_link)
        self.boot('pinginterval="0" debugnetwork="ON"', 400)
        self.wait_for_log("No detected pending connection")
        self.assertServed(self.kest_client())
        # The controller ends itself after 400 virtual seconds.
        try:
            self.proc.wait(timeout=180)
        except subprocess.TimeoutExpired:
            self.fail("the controller ran past its 400 virtual seconds")
        lines = debug_log(self.state)
        waits = sections(lines, "No detected pending connection")
        # One line per wait: the one before the client, the one after it, which lasted to the end.
        self.assertEqual(len(waits), 2, lines)
        first = [t for _, t in stamped(waits[0])]
        self.assertEqual(first[0], "%d: No detected pending connection. SLEEPING thread and re-checking. "
                                   "1s intervals." % PORT)
        # The client ends the wait: its sleep is cut short, then the cable-length line.
        woken = first.index("%d: Sleeping thread woken by NetX." % PORT)
        self.assertEqual(first[woken + 1], "Estimated Cable Length (resolution 10m) 10m")
        self.assertIn("%d: Connection ready to be made." % PORT, first[woken:])
        connected = when(lines, "Connection ready to be made.")
        # The second wait lasted two idle minutes at least, after the boot screens.
        self.assertLessEqual((connected - stamped(lines)[0][0]).total_seconds(), 280, lines)
        for text in ("Pinging", "No activity", "Running network testing", "Auto-negotiation", "Reconfiguring"):
            self.assertFalse([line for line in lines if text in line], text)
        counters = [line for line in lines if re.search(r"\d+: (nx_ip_|EMAC |MAL |PHY ERR)", line)]
        self.assertEqual(counters, [])
        echoes = [f for f in pair.sniffed(on_link) if f.icmp_type == ECHO_REQUEST]
        self.assertEqual(echoes, [])


if __name__ == "__main__":
    unittest.main()
