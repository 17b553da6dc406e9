"""A Kest host that opens an upload on serial port 1 and leaves it: the other ports go on being
served. While the left upload is open, a TCP upload goes through, TCP pings and a discovery Probe
are answered, and a playlist add is answered at once (the upload keeps its data in memory of its
own and holds no lock between its requests); the left upload ends by itself after the TCP
receive time-out (ENET tcp_timeout, 60 s by default) without a request of its own, its working
file deleted, and Debug.log names the upload, its port and its host's silence. The controllers
run in virtual time; controller times are read from the debug log on the card (mtools). A host
that stops taking its replies loses its connection, and its transfer, after the same time-out."""
import datetime
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from test_kest_legacy import status_fields  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, partition_start, run  # noqa: E402
from test_discovery import DISCOVERY_PORT, Listener, probe  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
KEST_TCP_PORT = 3001
STAMP = re.compile(r"^(\d\d)/(\d\d)/(\d+) (\d\d):(\d\d):(\d\d)   (.*)$")


def card_file(state, name):
    image = card_image(state)
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::/" + name],
                       capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def debug_lines(state):
    """(controller time, text) of each time-stamped Debug.log line."""
    out = []
    for line in (card_file(state, "Debug.log") or b"").decode("utf-8", "replace").splitlines():
        m = STAMP.match(line)
        if m:
            month, day, year, hour, minute, second = (int(g) for g in m.groups()[:6])
            out.append((datetime.datetime(year, month, day, hour, minute, second), m.group(7)))
    return out


class Boot:
    """A controller with the debug log on and the given ENET attributes, a Kest client on serial
    port 1 and one on TCP 3001 of its own loopback address."""

    def __init__(self, enet="", cfg=""):
        self._dir = StateDir()
        self.state = self._dir.__enter__()
        self.controller = self.serial = self.tcp = None
        try:
            r = run(["--state", self.state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            assert r.returncode == 0, r.stdout + r.stderr
            tfs_image.add_file(self.state, "CONFIG.XML", ('<CFG dlog="ON" %s><ENET %s/></CFG>' % (cfg, enet)).encode(), "p")
            self.controller = Controller(self.state, "--time", "virtual")
            self.controller.wait_for("Executing RW7305916")
            self.serial = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=2.0)
            assert kest.end_modem_check(self.serial.transport), "the modem check never ended"
            assert any(self.serial.ping() is not None for _ in range(10)), "no ping answer on serial port 1"
            self.tcp = kest.KestClient(self._connect(), timeout=2.0)
        except BaseException:
            self.close()
            raise

    def _connect(self):
        # The network ports open once the Ethernet link is up.
        deadline = time.monotonic() + 30
        while True:
            try:
                return kest.TcpTransport(self.controller.address, KEST_TCP_PORT, timeout=2.0)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def stop(self):
        """Ends the clients and the controller; the state folder stays for reading."""
        for client in (self.tcp, self.serial):
            if client is not None:
                client.close()
        self.tcp = self.serial = None
        if self.controller is not None:
            self.controller.close()

    def close(self):
        self.stop()
        self._dir.__exit__(None, None, None)


class AbandonedSerialUpload(unittest.TestCase):
    def clock(self, client):
        """The controller's clock, from the legacy status reply."""
        reply = kest.legacy(client, [2])
        self.assertIsNotNone(reply, "no answer to the status")
        return status_fields(reply)["time"]

    def let_time_pass(self, client, seconds):
        """Waits until the controller's clock has gone the seconds on. The clock is read a
        second and more apart: in between, with no traffic, the controller's time runs free."""
        start = self.clock(client)
        deadline = time.monotonic() + 300
        while self.clock(client) < start + datetime.timedelta(seconds=seconds):
            self.assertLess(time.monotonic(), deadline, "the controller's clock stood still")
            time.sleep(1.5)

    def tcp_ping(self, boot):
        reply = boot.tcp.ping()
        self.assertIsNotNone(reply, "a TCP ping went unanswered")
        self.assertEqual((reply.type, reply.payload), (kest.PING, b"\x02\xff"))

    def test_other_ports_are_served_while_an_upload_is_left_open(self):
        # A receive time-out of a day keeps the left upload open for the whole test.
        boot = Boot('tcp_timeout="86400"')
        self.addCleanup(boot.close)
        try:
            self.assertEqual(kest.upload_open(boot.serial, "B.TXT", 5, 5), 0)
            self.tcp_ping(boot)
            self.assertEqual(kest.upload(boot.tcp, "C.TXT", b"world"), [0, 0], "a TCP upload beside it")
            self.tcp_ping(boot)
            listener = Listener(boot.controller.address)
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                    sock.bind((boot.controller.address, 0))
                    datagram, _ = probe("http://%s:%d/wsd" % (boot.controller.address, listener.port))
                    for _ in range(30):
                        sock.sendto(datagram, (boot.controller.address, DISCOVERY_PORT))
                        if listener.arrived.wait(0.5):
                            break
                self.assertTrue(listener.arrived.is_set(), "no ProbeMatches while the upload was open")
            finally:
                listener.close()
            self.tcp_ping(boot)
            # A playlist add saves PLAYLIST.XML: it is carried out before the serial host is back.
            boot.tcp.request(kest.DATA, kest.add_request("VOLATILE\\M.FYM"), expect_reply=False)
            added = boot.tcp.read_reply(timeout=60)
            self.assertIsNotNone(added, "the playlist add was never answered while the upload was open")
            self.assertEqual(added.payload[:3], b"\x80\x07\x00")
            # The serial host comes back and finishes.
            self.assertEqual(kest.upload_block(boot.serial, 1, b"hello"), 0)
        finally:
            boot.stop()
        self.assertEqual(card_file(boot.state, "B.TXT"), b"hello")
        self.assertEqual(card_file(boot.state, "C.TXT"), b"world")

    def test_an_abandoned_upload_ends_after_the_receive_time_out(self):
        boot = Boot()
        self.addCleanup(boot.close)
        try:
            self.assertEqual(kest.upload_open(boot.serial, "B.TXT", 5, 5), 0)
            self.assertEqual(kest.upload(boot.tcp, "C.TXT", b"world"), [0, 0])
            # The controller's time goes on, 80 s of it, with the upload's host away.
            self.let_time_pass(boot.serial, 80)
            # The abandoned upload is closed: its late block finds nothing open.
            self.assertEqual(kest.upload_block(boot.serial, 1, b"hello"), 4)
        finally:
            boot.stop()
        lines = debug_lines(boot.state)
        opened = [t for t, text in lines if text == "B.TXT"]
        ended = [t for t, text in lines if text == "FILE TRANSFER TIMEOUT! closing!"]
        self.assertEqual((len(opened), len(ended)), (1, 1), lines)
        # The line after the time-out's says which upload ended, on which port, and why.
        texts = [text for _, text in lines]
        after = texts[texts.index("FILE TRANSFER TIMEOUT! closing!") + 1]
        self.assertEqual(after, "UPLOAD ABANDONED: B.TXT on serial port 1: no request from its host for 60 s")
        waited = (ended[0] - opened[0]).total_seconds()
        self.assertGreaterEqual(waited, 60, "the time-out is the TCP receive time-out")
        self.assertLessEqual(waited, 75, "ended within the time-out and one pass of \"Comm Tasks\"")
        self.assertEqual(card_file(boot.state, "C.TXT"), b"world")
        self.assertIsNone(card_file(boot.state, "B.TXT"))
        self.assertIsNone(card_file(boot.state, "B.TXT.UPL"), "the working file stays after the time-out")

    def test_a_host_that_takes_no_replies_loses_its_transfer(self):
        # Long blocks of 255 x 255 - 9 bytes: a few unread replies fill every buffer on the way.
        boot = Boot('tcp_timeout="10"', 'mult="255"')
        self.addCleanup(boot.close)
        try:
            boot.tcp.query_multiplier()
            self.assertEqual(boot.tcp.multiplier, 255)
            self.assertEqual(kest.upload(boot.tcp, "_FLASH\\R.BIN", b"flash"), [0, 0])
            self.assertEqual(kest.retrieve_open(boot.tcp, "_FLASH\\R.BIN", mode=1).status, 0)
            # Block requests whose long replies the host never reads.
            for _ in range(400):
                boot.tcp.request(kest.DATA, bytes([0x80, 6, 0]) + struct.pack("<I", 0), expect_reply=False)
            # Meanwhile the serial port is served.
            self.assertEqual(kest.upload_open(boot.serial, "B.TXT", 5, 5), 0)
            self.assertEqual(kest.upload_block(boot.serial, 1, b"hello"), 0)
            # The controller gives the connection up after the receive time-out.
            self.let_time_pass(boot.serial, 30)
        finally:
            boot.stop()
        self.assertEqual(card_file(boot.state, "B.TXT"), b"hello")
        self.assertIn("TCP Send Failed! Controller is closing the connection.", [t for _, t in debug_lines(boot.state)])


if __name__ == "__main__":
    unittest.main()
