"""The real-time-data protocol on the real signfw, on its three transports at once: serial port 2
(the uart1 pseudo-terminal, raw), and the TCP and UDP ports given to protocol RTD in CONFIG.XML.
Frames and checksums are built here from the wire format; the effects are read back with
independent tools: PLAYLIST.XML with mtools, RTD.BIN and the running frame through a Kest client,
and the shown picture from frame.png. The controller runs in virtual time."""
import os
import random
import select
import socket
import subprocess
import sys
import time
import tty
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402

TCP_PORT, UDP_PORT = 3002, 3003
RTD_SIZE = 20000
REPLY_SIZE = 19


def own_address():
    """A loopback address of this run's own, so parallel runs do not share ports."""
    return "127.0.%d.%d" % (1 + os.getpid() % 200, 10 + os.getpid() % 240)


def ertd(h1, payload):
    """A command frame: SYN, header, payload, EOT, checksum (sum from the header through EOT, two
    upper-case hexadecimal digits), ETB."""
    body = (h1 + "0000000").encode() + payload + b"\x04"
    return b"\x16" + body + b"%02X" % (sum(body) & 0xFF) + b"\x17"


def reply(h1, code):
    body = (h1 + "0000000").encode() + b"\x01" + b"900%02d" % code + b"\x04"
    return b"\x16" + body + b"%02X" % (sum(body) & 0xFF) + b"\x17"


def run_payload(command, mode, count, folder, name, width=8, address="01"):
    """002 (or 009 with width 32): address, mode, count, one unused byte, folder, name."""
    return (b"\x01" + command + address.encode() + mode.encode() + b"%05d" % count + b"0" +
            folder.ljust(width).encode() + name.ljust(width).encode())


def text_message(frames, last_hold="100"):
    """One frame per text; every frame holds 100 s but the last."""
    holds = ["100"] * (len(frames) - 1) + [last_hold]
    windows = "".join('<FR ht="%s"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>%s</WD></FR>' % (h, t)
                      for h, t in zip(holds, frames))
    return ('<MS type="MONO1">%s</MS>' % windows).encode()


def picture(text):
    return oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, text)]).rows()


FRAMES = ["F%d" % n for n in range(1, 14)]
CARD = {
    "PROBE.FNT": oracle.font_file("PROBE.FNT"),
    "RTDMSG.FYM": b'<MS type="MONO1"><FR ht="1"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>'
                  b'<RTD item="19998" len="2"/></WD></FR></MS>',
}
FLASH = {"flash\\only.fym": text_message(["FL"])}


class PtyLink:
    """Serial port 2 seen from its pseudo-terminal, in raw mode: CR and SYN pass untouched."""

    name = "pty"

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                select.select([], [self.fd], [], 0.05)

    def receive(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return b""
        try:
            return os.read(self.fd, 4096)
        except (BlockingIOError, OSError):
            return b""

    def close(self):
        os.close(self.fd)


class TcpLink:
    """The RTD TCP port; a connection the controller closed for silence is opened again."""

    name = "tcp"

    def __init__(self, address):
        self.address = address
        self.sock = None

    def _connect(self):
        if self.sock is None:
            deadline = time.monotonic() + 15
            while True:
                try:
                    self.sock = socket.create_connection((self.address, TCP_PORT), timeout=5)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)

    def send(self, data):
        if self.sock is not None:
            # A connection the controller has closed reads as ended: open a new one.
            ready, _, _ = select.select([self.sock], [], [], 0)
            if ready:
                try:
                    ended = self.sock.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    ended = True
                if ended:
                    self.close()
        self._connect()
        try:
            self.sock.sendall(data)
        except OSError:
            self.close()
            self._connect()
            self.sock.sendall(data)

    def receive(self, timeout):
        self._connect()
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return b""
        try:
            data = self.sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.close()
        return data

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class UdpLink:
    """The RTD UDP port: one datagram per send; replies come back to the sender."""

    name = "udp"

    def __init__(self, address):
        self.target = (address, UDP_PORT)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))

    def send(self, data):
        for i in range(0, len(data), 1400):
            self.sock.sendto(data[i:i + 1400], self.target)

    def receive(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        return self.sock.recv(4096) if ready else b""

    def close(self):
        self.sock.close()


def read_count(link, count, timeout=5.0):
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        got += link.receive(min(left, 0.2))
    return got


def quiet(link, seconds=0.4):
    """Whatever arrives within a short while (nothing expected)."""
    return read_count(link, 1, seconds)


@needs_pillow
class Ertd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not play.available():
            raise unittest.SkipTest("needs dosfstools and mtools")
        cls._dir = StateDir()
        state = cls.state = cls._dir.__enter__()
        os.makedirs(state)
        ports = ('<SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
                 '<PORT type="TCPIP" num="%d" protocol="RTD"/><PORT type="UDPIP" num="%d" protocol="RTD"/>'
                 % (TCP_PORT, UDP_PORT))
        tfs_image.add_file(state, "CONFIG.XML", play.config(8, 32, "MONO1", ports), flags="p")
        for name, data in FLASH.items():
            tfs_image.add_file(state, name, data)
        cls.drive = play.make_card(os.path.join(state, "sdcard.img"), CARD)
        subprocess.run(["mmd", "-i", cls.drive, "::/MSGS"], check=True, capture_output=True, env=play.MTOOLS_ENV)
        local = os.path.join(state, "hello.tmp")
        with open(local, "wb") as f:
            f.write(text_message(FRAMES, last_hold="1"))
        subprocess.run(["mcopy", "-i", cls.drive, local, "::/MSGS/HELLO.FYM"], check=True, capture_output=True,
                       env=play.MTOOLS_ENV)
        os.unlink(local)
        cls.address = own_address()
        cls.controller = Controller(state, "--time", "virtual", "--bind", cls.address)
        cls.controller.wait_for("Executing RW7305916")
        cls.controller.wait_for_network_test()
        cls.links = [PtyLink(os.path.join(state, "uart1")), TcpLink(cls.address), UdpLink(cls.address)]
        # The UDP port is bound with the TCP ports, once the Ethernet link is up.
        cls.links[1]._connect()
        cls.kest_client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=3.0)
        assert kest.end_modem_check(cls.kest_client.transport), "the modem check never ended"
        for _ in range(10):
            if cls.kest_client.ping() is not None:
                break
        # Serial port 2 carried the boot monitor's lines before the stack took it.
        while cls.links[0].receive(0.5):
            pass

    @classmethod
    def tearDownClass(cls):
        for link in getattr(cls, "links", []):
            link.close()
        if hasattr(cls, "kest_client"):
            cls.kest_client.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def exchange(self, link, frame, timeout=5.0):
        if isinstance(link, TcpLink):
            # The controller closes a connection after its time-out of silence.
            link.close()
        link.send(frame)
        return read_count(link, REPLY_SIZE, timeout)

    def playlist(self):
        r = subprocess.run(["mtype", "-i", self.drive, "::/PLAYLIST.XML"], capture_output=True, env=play.MTOOLS_ENV)
        if r.returncode != 0:
            return None
        return [(e.get("name"), e.get("nrt")) for e in ET.fromstring(r.stdout).iter("ENT")]

    def rtd_bin(self):
        opened, data, lengths = kest.retrieve(self.kest_client, "RTD.BIN")
        self.assertIsNotNone(data, (opened and (opened.status, opened.size, opened.count), lengths))
        self.assertEqual((len(data), opened.time), (RTD_SIZE, 0))
        return data

    def running_frame(self):
        return kest.running_message(self.kest_client)

    def wait_frame(self, number, timeout=10.0):
        deadline = time.monotonic() + timeout
        shown = None
        while time.monotonic() < deadline:
            shown = self.running_frame()
            if shown is not None and shown[2] == number:
                return
            time.sleep(0.2)
        self.assertEqual(shown and shown[2], number)

    def frame_png(self, timeout=10.0):
        path = os.path.join(self.state, "frame.png")
        for _ in range(20):
            try:
                with Image.open(path) as loaded:
                    img = loaded.convert("RGB")
                return play.Frame("frame.png", 0, 0, img.width, img.height, list(img.getdata())).lit()
            except (OSError, SyntaxError):
                time.sleep(0.1)
        return None

    def wait_png(self, rows, timeout=10.0):
        deadline = time.monotonic() + timeout
        shown = None
        while time.monotonic() < deadline:
            shown = self.frame_png()
            if shown == rows:
                return
            time.sleep(0.1)
        self.assertEqual(shown, rows)

    # The tests run in name order on one controller.

    def test_1_nothing_to_select_before_any_message(self):
        for link in self.links:
            with self.subTest(link=link.name):
                self.assertEqual(self.exchange(link, ertd("A", b"\x01003010004")), reply("A", 14))

    def test_2_worked_frames(self):
        blank = ertd("A", b"\x0100001")
        self.assertEqual(blank, b"\x16A0000000\x0100001\x0487\x17")
        bad = blank[:-3] + b"88\x17"
        cases = [
            # (frame, the reply, or None for silence)
            (blank, reply("A", 0)),
            (ertd("0", b"\x0100001"), None),
            (ertd("A", b"\x0100002"), reply("A", 5)),
            (ertd("A", b"\x0100101"), reply("A", 4)),
            (ertd("A", b"\x0100502"), reply("A", 4)),
            (ertd("A", b"\x01 0001"), reply("A", 0)),
            # A command that ends at its number gets one reply: its fields are missing.
            (ertd("A", b"\x01004"), reply("A", 4)),
            (ertd("A", b"\x01008"), reply("A", 4)),
            (ertd("A", b"\x01000"), reply("A", 4)),
            (ertd("A", b"\x0100"), reply("A", 4)),
        ]
        for link in self.links:
            for frame, expected in cases:
                with self.subTest(link=link.name, frame=frame):
                    got = self.exchange(link, frame, 5.0 if expected else 0.4)
                    self.assertEqual(got, expected or b"")
            with self.subTest(link=link.name, case="checksum 88"):
                if isinstance(link, TcpLink):
                    link.close()
                link.send(bad[:-1])
                self.assertEqual(quiet(link), b"", "the error reply waits for the end byte")
                link.send(bad[-1:])
                self.assertEqual(read_count(link, REPLY_SIZE), b"\x16A0000000\x0190003\x0492\x17")
        self.assertEqual(self.playlist(), [])

    def test_3_run_messages(self):
        link_cases = [
            # (payload, reply code, the playlist afterwards)
            (run_payload(b"002", "0", 3, "MSGS", "HELLO"), 0, [("MSGS\\HELLO.FYM", "3")]),
            (run_payload(b"002", "0", 256, "MSGS", "HELLO"), 0, [("MSGS\\HELLO.FYM", "0")]),
            (run_payload(b"009", "0", 3, "msgs", "hello", width=32), 0, [("msgs\\hello.FYM", "3")]),
            (run_payload(b"002", "0", 0, "FLASH", "ONLY"), 0, [("flash\\only.fym", "0")]),
            (run_payload(b"002", "0", 0, "MSGS", "MISSING"), 15, [("flash\\only.fym", "0")]),
            (run_payload(b"002", "0", 0, "", "RTDMSG"), 0, [("RTDMSG.FYM", "0")]),
            (b"\x0100201", 15, [("RTDMSG.FYM", "0")]),
        ]
        for link in self.links:
            for payload, code, after in link_cases:
                with self.subTest(link=link.name, payload=payload):
                    self.assertEqual(self.exchange(link, ertd("C", payload)), reply("C", code))
                    self.assertEqual(self.playlist(), after)

    def test_4_pending_message_and_frame_selection(self):
        for link in self.links:
            with self.subTest(link=link.name):
                self.assertEqual(self.exchange(link, ertd("A", run_payload(b"002", "2", 0, "MSGS", "HELLO"))),
                                 reply("A", 0))
                self.assertEqual(self.playlist(), [])
                self.assertEqual(self.exchange(link, ertd("A", b"\x01003010004")), reply("A", 0))
                name, _, frame = self.running_frame()
                self.assertEqual((name, frame), ("MSGS\\HELLO.FYM", 4))
                self.wait_png(picture("F4"))
                self.assertEqual(self.exchange(link, ertd("A", b"\x01003010099")), reply("A", 10))
                self.assertEqual(self.exchange(link, ertd("A", b"\x01003010002")), reply("A", 0))
                self.wait_frame(2)

    def test_5_real_time_data(self):
        for link in self.links:
            with self.subTest(link=link.name):
                steps = [
                    # (payload, reply code)
                    (b"\x0100801" + b"0000020000" + b"0" * 90, 0),  # blank the whole buffer
                    (b"\x01004x119998\x02QR", 0),
                    (b"\x01004x119998\x02XYZ", 13),  # past the end: nothing written
                    (b"\x01004x100000\x02" + b"#" * 40, 0),
                    # The third range passes the end: ranges one and two are blanked, four is not.
                    (b"\x0100801" + b"0000000003" + b"0001000002" + b"1999900002" + b"0003000005" +
                     b"0" * 60, 13),
                ]
                for payload, code in steps:
                    self.assertEqual(self.exchange(link, ertd("A", payload)), reply("A", code), payload[:12])
                data = self.rtd_bin()
                self.assertEqual(data[:40], b"   #######  " + b"#" * 28)
                self.assertEqual(data[40:], b" " * (RTD_SIZE - 42) + b"QR")
        # A message whose real-time-data field shows the buffer's last two characters.
        self.assertEqual(self.exchange(self.links[0], ertd("A", run_payload(b"002", "0", 0, "", "RTDMSG"))),
                         reply("A", 0))
        self.wait_png(picture("QR"))
        self.assertEqual(self.exchange(self.links[2], ertd("A", b"\x01004x119998\x02OK")), reply("A", 0))
        self.wait_png(picture("OK"))

    def test_6_stream_records(self):
        # A message of 13 frames runs; a record with a new digit selects its frame and writes at
        # once. The frame number reads positions 6, 3 and 4: "512x0yz" is frame 012.
        self.assertEqual(self.exchange(self.links[0], ertd("A", run_payload(b"002", "0", 0, "MSGS", "HELLO"))),
                         reply("A", 0))
        # The message comes on once the one showing has held its second: records before that
        # would select frames of that one.
        deadline = time.monotonic() + 10
        while (self.running_frame() or ("",))[0] != "MSGS\\HELLO.FYM" and time.monotonic() < deadline:
            time.sleep(0.1)
        letters = (b"ABC", b"DEF"), (b"GHI", b"JKL"), (b"MNO", b"PQR")
        for link, number, (shown, kept) in zip(self.links, (b"12", b"11", b"10"), letters):
            with self.subTest(link=link.name):
                if isinstance(link, TcpLink):
                    link.close()
                # A record with digit 4 first, so that digit 5 is a change on this transport.
                link.send(b"\r4001x0yz\x16")
                link.send(b"\r5" + number + b"x0yz" + shown + b"\x16")
                self.assertEqual(quiet(link), b"", "records are never answered")
                self.assertEqual(self.rtd_bin()[:3], shown)
                self.wait_frame(int(number))
                link.send(b"\r5" + number + b"x0yz" + kept + b"\x16")
                self.assertEqual(self.rtd_bin()[:3], shown, "the same digit writes the working copy only")
        # Frame 13 holds for a second; the frame change after it shows what the working copy holds.
        self.links[0].send(b"\r613x0yz\x16")
        deadline = time.monotonic() + 20
        while self.rtd_bin()[:3] != b"PQR" and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.rtd_bin()[:3], b"PQR")
        # A record whose number is the frame a record selected last (13) selects nothing, also
        # with a new digit: frame 3, chosen by command since, stays. The command after the record
        # on the same link is answered once the record has been taken.
        pty = self.links[0]
        self.assertEqual(self.exchange(pty, ertd("A", b"\x01003010003")), reply("A", 0))
        pty.send(b"\r713x0yz\x16")
        self.assertEqual(self.exchange(pty, ertd("A", b"\x01004x119998\x02OK")), reply("A", 0))
        self.assertEqual(self.running_frame()[2], 3)

    def test_7_interleaved_feeders_and_long_payloads(self):
        pty, tcp = self.links[0], self.links[1]
        tcp.close()
        a = ertd("P", b"\x01004x100100\x02pty")
        b = ertd("T", b"\x01004x100200\x02tcp")
        for i in range(max(len(a), len(b))):
            pty.send(a[i:i + 1])
            tcp.send(b[i:i + 1])
            time.sleep(0.002)
        self.assertEqual(read_count(pty, REPLY_SIZE), reply("P", 0))
        self.assertEqual(read_count(tcp, REPLY_SIZE), reply("T", 0))
        data = self.rtd_bin()
        self.assertEqual((data[100:103], data[200:203]), (b"pty", b"tcp"))
        # 20,001 payload bytes: the command layer gets 20,000, so the data's last byte is lost.
        body = bytes(random.Random(7).choice(b"abcdefghij") for _ in range(19989))
        for link in (pty, tcp):
            with self.subTest(link=link.name):
                self.assertEqual(self.exchange(link, ertd("L", b"\x0100801" + b"1998800002" + b"0" * 90)),
                                 reply("L", 0))
                self.assertEqual(self.exchange(link, ertd("L", b"\x01004x100000\x02" + body), 20), reply("L", 0))
                data = self.rtd_bin()
                self.assertEqual(data[:19988], body[:19988])
                self.assertEqual(data[19988:19990], b"  ")
        # A 002 cut after its address never runs a name left by a longer frame.
        for link in self.links:
            with self.subTest(link=link.name, case="cut 002"):
                self.assertEqual(self.exchange(link, ertd("A", b"\x0100201")), reply("A", 15))

    def test_8_random_bytes_on_every_transport(self):
        rng = random.Random(29)
        senders = [UdpLink(self.address) for _ in range(4)]
        try:
            for round_ in range(6):
                for link in self.links:
                    link.send(bytes(rng.randrange(256) for _ in range(2000)))
                # The port serves one connection at a time: the peers below are served once this
                # one has ended.
                self.links[1].close()
                for s in senders:
                    s.send(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600))))
                # A TCP peer gone in the middle of a frame.
                peer = TcpLink(self.address)
                peer.send(b"\x16A0000000\x01004x10")
                peer.close()
            for link in self.links:
                while link.receive(0.3):
                    pass
            for link in self.links:
                with self.subTest(link=link.name):
                    self.assertEqual(self.exchange(link, ertd("Z", b"\x0100001")), reply("Z", 0))
        finally:
            for s in senders:
                s.close()
        self.assertIsNone(self.controller.proc.poll(), "the controller is still running")


if __name__ == "__main__":
    unittest.main()
