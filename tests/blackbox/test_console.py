"""The service console as a technician meets it: a controller at address 0 with a TCP console port,
talked to with Python sockets, a device on serial port 2's pseudo-terminal behind the tunnel, and
the serial console on serial port 1's pseudo-terminal. Exact bytes throughout; one boot serves
every check, in order. The tunnel ends with the client that opened it, and a long paste into it is
cut rather than served for hours."""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, partition_start, run, wait_until  # noqa: E402

PROMPT = b"Xum>"
CONSOLE_PORT = 3017
RECALL = b"\r\n" + b" " * 44 + b"\rXum>"
BIG_LINE = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
BIG_OUTPUT = len(BIG_LINE) * 8000
MESSAGE = b'<MS type="MONO1"><FR ht="20"><WD w="32" h="8"></WD></FR></MS>'


def own_address():
    """A loopback address of this run's own, so parallel runs do not share ports."""
    return "127.0.%d.%d" % (1 + os.getpid() % 200, 10 + (os.getpid() // 200) % 240)


def mtools_target(image, name):
    return ["-i", "%s@@%d" % (image, partition_start(image) * 512), "::" + name]


def read_until(sock, end, timeout=10.0):
    """Everything received until the data ends with end."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(end):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("never received %r; got %r" % (end, data))
        sock.settimeout(left)
        piece = sock.recv(65536)
        if not piece:
            raise AssertionError("connection closed after %r" % data)
        data += piece
    return data


def read_exactly(sock, count, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("received %r of %d bytes" % (data, count))
        sock.settimeout(left)
        piece = sock.recv(count - len(data))
        if not piece:
            break
        data += piece
    return data


def nothing_more(sock, wait=0.5):
    sock.settimeout(wait)
    try:
        return sock.recv(4096)
    except socket.timeout:
        return b""


class Device:
    """A device on serial port 2: answers CR with "DEV>" and 'a' with "A!"; silent otherwise.
    Records every byte it receives."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B19200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.received = b""
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        # A device answers at once; the console gives it 100 ms of real time. Ahead of the
        # builds and tests that may share the machine, this thread answers in time whatever
        # they do (where raising its priority is allowed: CI runs as root).
        try:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), -10)
        except OSError:
            pass
        while not self._stop:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 256)
            except OSError:
                return
            for b in data:
                self.received += bytes([b])
                if b == 0x0D:
                    os.write(self.fd, b"DEV>")
                elif b == ord("a"):
                    os.write(self.fd, b"A!")

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        os.close(self.fd)


@unittest.skipUnless(shutil.which("mcopy") and shutil.which("mtype"), "needs mtools")
class ServiceConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._state = StateDir()
        cls.state = cls._state.__enter__()
        cls.address = own_address()
        config = '<CFG><PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>' % CONSOLE_PORT
        tfs_image.add_file(cls.state, "CONFIG.XML", config.encode(), "p")
        # A big flash file gives a command with a lot of output ("tfs cat BIG").
        tfs_image.add_file(cls.state, "BIG", BIG_LINE * (BIG_OUTPUT // len(BIG_LINE)))
        # A first short run makes the card; the message files go on it before the real run.
        r = run(["--state", cls.state, "--time", "virtual", "--for", "2"], timeout=120)
        if r.returncode != 0:
            raise AssertionError("first run failed:\n%s%s" % (r.stdout, r.stderr))
        with tempfile.NamedTemporaryFile() as f:
            f.write(MESSAGE)
            f.flush()
            for name in ("A", "ALL"):
                target = mtools_target(card_image(cls.state), name)
                subprocess.run(["mcopy", "-o"] + target[:2] + [f.name, target[2]], check=True, capture_output=True)
        # Real time: the device behind the tunnel answers within the console's 10-tick wait only
        # when ticks follow the clock.
        cls.controller = Controller(cls.state, "--bind", cls.address, "--address", "0")
        cls.controller.wait_for("Executing RW7305916")
        # The link's bring-up prints on every console, a client's too: the tests read the
        # console's output whole, so they start once that line is out.
        cls.controller.wait_for("link enabled")
        cls.device = Device(os.path.join(cls.state, "uart1"))

    @classmethod
    def tearDownClass(cls):
        cls.device.close()
        cls.controller.close()
        cls._state.__exit__(None, None, None)

    def connect(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                return socket.create_connection((self.address, CONSOLE_PORT), timeout=5)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def command(self, sock, line):
        sock.sendall(line.encode() + b"\r")
        return read_until(sock, PROMPT)

    def test_1_first_data_ever_is_greeted_and_a_second_connection_is_not(self):
        with self.connect() as first:
            first.sendall(b"xum\r")
            self.assertEqual(read_until(first, b"Morvane Xum\r\nXum>"), b"Xum>xum\n\rMorvane Xum\r\nXum>")
        with self.connect() as second:
            second.sendall(b"xum\r")
            self.assertEqual(read_until(second, b"Xum>"), b"xum\n\rMorvane Xum\r\nXum>")

    def test_2_editing_history_and_an_overlong_line(self):
        with self.connect() as s:
            s.sendall(b"\b")  # an empty line: nothing to rub out, nothing sent
            s.sendall(b"ab\b")
            self.assertEqual(read_exactly(s, 5), b"ab\b \b")
            s.sendall(b"\b\b")
            self.assertEqual(read_exactly(s, 3), b"\b \b")
            self.assertEqual(nothing_more(s), b"")

            for n in range(1, 7):
                self.command(s, "c%d" % n)
            recalled = []
            for _ in range(6):
                s.sendall(b"\x1b[A")
                got = read_exactly(s, 3 + len(RECALL) + 2)
                self.assertEqual(got[:3 + len(RECALL)], b"\x1b[A" + RECALL)
                recalled.append(got[-2:].decode())
            self.assertEqual(recalled, ["c6", "c5", "c4", "c3", "c2", "c6"])
            s.sendall(b"\b\b")
            self.assertEqual(read_exactly(s, 6), b"\b \b" * 2)

            s.sendall(b"y" * 300)
            self.assertEqual(read_exactly(s, 127), b"y" * 127)
            self.assertEqual(nothing_more(s), b"", "the characters past 127 are not echoed")
            s.sendall(b"\r")
            read_until(s, PROMPT)
            # The console goes on working.
            self.assertEqual(self.command(s, "xum"), b"xum\n\rMorvane Xum\r\nXum>")

    def test_3_playlist_add_and_rm(self):
        with self.connect() as s:
            summary = self.command(s, "playlist").decode()
            self.assertIn("Display:\t", summary)
            self.assertIn(" Name                          ID   PR  NRT  OWN  OPT  FRQ  CNT\r\n", summary)
            # An add says what it did: the new entry's id, or why there is none.
            added = {}
            for name in ("A", "ALL"):
                answer = self.command(s, "playlist add " + name)
                word = name.encode()
                found = re.fullmatch(rb"playlist add %s\n\radd %s\r\nadded, id (\d+)\r\nXum>" % (word, word), answer)
                self.assertIsNotNone(found, answer)
                added[name] = int(found.group(1))
            self.assertEqual(self.command(s, "playlist add NONE"), b"playlist add NONE\n\radd NONE\r\n"
                             b"not added: no such file on the card or in the flash\r\nXum>")
            self.assertEqual(self.command(s, "playlist add A B"), b"playlist add A B\n\rXum>")
            overlong = self.command(s, "playlist add " + "N" * 111)
            self.assertFalse(overlong.split(b"\n\r", 1)[1].startswith(b"add"), overlong)
            # A card that takes no file: the entry is in the playlist until the next restart, and
            # the event log, which the card does not take either, says so once.
            self.command(s, "xum -d sd protect")
            unsaved = self.command(s, "playlist add ALL")
            self.command(s, "xum -d sd unprotect")
            self.assertRegex(unsaved, rb"^playlist add ALL\n\radd ALL\r\n"
                                      rb"LOG.XML could not be written on the card \(status 35\): entries are left out\n"
                                      rb"added, id \d+, but PLAYLIST.XML could not be saved: gone after a restart\r\nXum>$")
            self.assertEqual(self.command(s, "playlist rm ALL"), b"playlist rm ALL\n\rremove ALL\r\nXum>")
            listing = self.command(s, "playlist").decode()
            self.assertRegex(listing, r"\n A +%d " % added["A"])
            self.assertNotIn(" ALL ", listing)
        playlist = subprocess.run(["mtype"] + mtools_target(card_image(self.state), "PLAYLIST.XML"),
                                  capture_output=True, check=True).stdout.decode()
        names = [e.get("name") for e in ET.fromstring(playlist).iter("ENT")]
        self.assertEqual(names, ["A"])

    def test_4_tunnel_to_the_device_on_serial_port_2(self):
        with self.connect() as s:
            before = len(self.device.received)
            s.sendall(b"DD\r")
            self.assertEqual(read_until(s, PROMPT), b"DD\n\rXum>")
            wait_until(lambda: len(self.device.received) > before, 10)
            self.assertEqual(self.device.received[before:], b"\r", "the device is asked for its prompt")
            # The device's prompt waits in serial port 2's ring (the tunnel reads the port only
            # after a typed character) and comes with the first answer.
            s.sendall(b"a")
            self.assertEqual(read_exactly(s, 6), b"DEV>A!")
            s.sendall(b"z")
            self.assertEqual(read_exactly(s, 2), b"z*", "a silent device")
            s.sendall(b"QUIT")
            self.assertEqual(read_exactly(s, 8), b"Q*U*I*T*")
            s.sendall(b"\r")
            self.assertEqual(read_until(s, PROMPT), b"\n\rXum>")
            # The device's thread may read a little after the console answered.
            wait_until(lambda: len(self.device.received) >= before + 7, 10)
            self.assertEqual(self.device.received[before:], b"\razQUIT", "the final Enter stays with the console")
            # Normal mode again.
            self.assertEqual(self.command(s, "xum"), b"xum\n\rMorvane Xum\r\nXum>")

    def test_5_a_peer_that_stops_reading_stalls_nothing(self):
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A failed step must not leave the console to this peer for the later tests.
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect((self.address, CONSOLE_PORT))
        # Two commands of 296 KB each: far more than the host's buffers hold for a peer that
        # reads nothing (each also takes the controller a while on a busy host, and the next
        # client waits for what is left of them).
        stalled.sendall(b"tfs cat BIG\r" * 2)
        # The serial console on serial port 1 still runs its commands meanwhile (while a TCP
        # command runs, the monitor's output may go to the TCP console: only the echo and the
        # prompt are the serial console's own).
        fd = os.open(os.path.join(self.state, "uart0"), os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            os.write(fd, b"xum\r")
            seen = b""
            # The commands' output, dropped for the stalled peer, takes the controller a fraction
            # of a second of this host's time when it is quiet, many times that when it is busy.
            deadline = time.monotonic() + 90
            while not seen.endswith(PROMPT) and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    seen += os.read(fd, 4096)
            self.assertTrue(seen.startswith(b"xum\n\r") and seen.endswith(PROMPT), seen)
        finally:
            os.close(fd)
        # The peer vanishes; the next one gets a working console.
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        stalled.close()
        with self.connect() as s:
            s.sendall(b"xum\r")
            self.assertTrue(read_until(s, b"Morvane Xum\r\nXum>", timeout=90).endswith(b"xum\n\rMorvane Xum\r\nXum>"))
        self.assertTrue(self.controller.alive())

    def version(self, sock, limit):
        """Runs "version" and asserts its answer came within the limit (seconds)."""
        start = time.monotonic()
        sock.sendall(b"version\r")
        got = read_until(sock, PROMPT, timeout=60)
        self.assertTrue(got.startswith(b"version\n\r") and len(got) > len(b"version\n\rXum>"), got)
        self.assertLess(time.monotonic() - start, limit, got)

    def test_6_the_tunnel_ends_with_the_client_that_opened_it(self):
        before = len(self.device.received)
        with self.connect() as s:
            self.assertEqual(self.command(s, "DD"), b"DD\n\rXum>")
        with self.connect() as s:
            self.version(s, 1.0)
        # A new tunnel asks the device for its prompt again: whatever the session between the two
        # sent to the device would reach it before that second request.
        with self.connect() as s:
            self.assertEqual(self.command(s, "DD"), b"DD\n\rXum>")
        wait_until(lambda: len(self.device.received) >= before + 2, 10)
        self.assertEqual(self.device.received[before:], b"\r\r", "only the prompt requests reached the device")

    def test_7_a_long_paste_into_the_tunnel_is_cut(self):
        paste = b"z" * (1 << 20)
        before = len(self.device.received)
        # A client that pastes and leaves keeps no later one waiting.
        with self.connect() as s:
            self.assertEqual(self.command(s, "DD"), b"DD\n\rXum>")
            s.sendall(paste)
        with self.connect() as s:
            self.version(s, 5.0)
            # While the client stays, "quit" after a paste still gets through, soon.
            self.assertEqual(self.command(s, "DD"), b"DD\n\rXum>")
            start = time.monotonic()
            s.sendall(paste + b"\rquit\r")
            read_until(s, b"\n\rXum>", timeout=60)
            self.assertLess(time.monotonic() - start, 10.0)
            self.version(s, 1.0)
        passed = self.device.received[before:]
        self.assertLess(len(passed), 1000, "the device got %d bytes of the pastes" % len(passed))


if __name__ == "__main__":
    unittest.main()
