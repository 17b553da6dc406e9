"""Kest commands on serial port 1 as an independent client on the uart0 pseudo-terminal sees
them: the extended and legacy not-supported replies, repeats, and the login with its protocol
time-out (CONFIG.XML's SCRTY element), with the debug log read from the card with mtools and
from its console echo. The controllers run in virtual time."""
import hashlib
import os
import re
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, partition_start, run  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
NO_REPLY_WAIT = 0.5  # real seconds; the controller runs far faster in virtual time


def debug_log(state):
    """Debug.log from the card (written and flushed line by line)."""
    image = card_image(state)
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::/Debug.log"],
                       capture_output=True, env=MTOOLS_ENV)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


def extended(sub, *rest):
    return bytes([0x80, sub] + list(rest))


class KestPort:
    """A controller on a fresh state folder with the given CONFIG.XML, and a client on uart0."""

    def __init__(self, config):
        self._dir = StateDir()
        self.state = self._dir.__enter__()
        # A first short run makes the folder (card formatted, flash files written).
        r = run(["--state", self.state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
        assert r.returncode == 0, r.stdout + r.stderr
        tfs_image.add_file(self.state, "CONFIG.XML", config.encode("utf-8"), "p")
        self.controller = Controller(self.state, "--time", "virtual")
        self.client = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        self.controller.wait_for("Executing RW7305916")
        self.client = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=2.0)
        # Frames sent while the controller still asks the port for a modem would be taken as
        # the modem's answer.
        assert kest.end_modem_check(self.client.transport), "the modem check never ended"
        for _ in range(10):
            if self.client.ping() is not None:
                break
        self.client.timeout = 1.0

    def close(self):
        if self.client is not None:
            self.client.close()
        self.controller.close()
        self._dir.__exit__(None, None, None)

    def command(self, payload, long=False):
        """The reply's payload (None without one); a NAK is b"NAK"."""
        reply = self.client.data(payload, long)
        if reply is None:
            return None
        return b"NAK" if reply.type == kest.NAK else reply.payload

    def silent(self, payload):
        """True when the request gets no answer at all (tried once)."""
        tries, timeout = self.client.tries, self.client.timeout
        self.client.tries, self.client.timeout = 1, NO_REPLY_WAIT
        try:
            return self.client.data(payload) is None
        finally:
            self.client.tries, self.client.timeout = tries, timeout


OPEN = '<CFG dlog="ON"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
SECURED = '<CFG dlog="ON" dlogserial="ON"><SCRTY user="Admin" pswrd="abc" auth="ON"/></CFG>'


class OpenPort(unittest.TestCase):
    """No login required."""

    @classmethod
    def setUpClass(cls):
        cls.port = KestPort(OPEN)

    @classmethod
    def tearDownClass(cls):
        cls.port.close()

    def test_unsupported_extended_command_answers_once_and_logs_once(self):
        port = self.port
        port.client.tag = 15
        self.assertIsNotNone(port.client.ping())  # tag 0: the worked frame's tag 1 is new
        before = debug_log(port.state).count("UNSUPPORTED cmd=0x40\r\n")
        request = bytes.fromhex("55 AA 01 02 10 EE 80 40 40")
        answer = "55 AA 01 08 11 E7 80 00 40 00 00 00 00 00 40"
        for _ in range(2):  # the second time a repeat: the same frame again, nothing carried out
            port.client.send_raw(request)
            reply = port.client.read_reply()
            self.assertIsNotNone(reply)
            self.assertEqual(reply.raw.hex(" ").upper(), answer)
        port.client.tag = 1
        self.assertEqual(port.command(extended(0x15)), extended(0x00, 0x15) + bytes(5))
        log = debug_log(port.state)
        self.assertEqual(log.count("UNSUPPORTED cmd=0x40\r\n"), before + 1, log)
        self.assertEqual(log.count("UNSUPPORTED cmd=CMND_RETRIEVE_COMPRESSED_FILE\r\n"), 1, log)

    def test_all_call_and_group_commands_are_carried_out_silently(self):
        port = self.port
        log = debug_log(port.state)
        self.assertNotIn("cmd=0x41", log)
        # The first all-call frame since start, with tag 0, is new.
        port.client.send_raw(kest.frame(0, 0, kest.DATA, extended(0x41)))
        self.assertEqual(port.client.request(kest.GROUP_ENABLE, b"\xf2").type, kest.REPLY)
        port.client.send_raw(kest.frame(0xF2, 3, kest.DATA, extended(0x42)))
        self.assertEqual(port.client.request(kest.GROUP_RECEIPT).type, kest.REPLY)
        damaged = bytearray(kest.frame(0xF2, 4, kest.DATA, extended(0x43)))
        damaged[-1] ^= 0xFF
        port.client.send_raw(damaged)
        self.assertEqual(port.client.request(kest.GROUP_RECEIPT).type, kest.NAK)
        self.assertIsNone(port.client.read_reply(NO_REPLY_WAIT), "nothing answers the group and all-call frames")
        log = debug_log(port.state)
        for line, count in (("UNSUPPORTED cmd=0x41\r\n", 1), ("UNSUPPORTED cmd=0x42\r\n", 1),
                            ("UNSUPPORTED cmd=0x43\r\n", 0)):
            self.assertEqual(log.count(line), count, line)

    def test_not_supported_replies(self):
        port = self.port
        cases = [
            # (request, reply)
            (b"\x01", bytes(8)),  # legacy byte without a handler
            (b"\x13\x05\x06", bytes(8)),
            (b"", bytes(8)),  # an empty frame carries no command
            (extended(0x00), extended(0x00, 0x00) + bytes(5)),
            (extended(0x19), extended(0x00, 0x19) + bytes(5)),
            (extended(0xFF, 1, 2, 3), extended(0x00, 0xFF) + bytes(5)),
        ]
        for request, expected in cases:
            with self.subTest(request=request.hex()):
                self.assertEqual(port.command(request), expected)
        port.controller.wait_for("Unsupported command", count=3)
        # A long request gets a long reply (multiplier 1 on a serial port).
        reply = port.client.data(extended(0x40), long=True)
        self.assertEqual((reply.type, reply.payload), (kest.LONG_REPLY, extended(0x00, 0x40) + bytes(5)))

    def test_each_extended_command_writes_its_own_line(self):
        stamp = r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d"
        port = self.port
        # A send-file with an empty name is refused, and says why.
        refused = "\r\n" + stamp + "   " + re.escape("UPLOAD REFUSED: '' on serial port 1: the name is empty")
        cases = [
            # (sub-command, the line it adds to Debug.log; None: no line). A send-file adds
            # the file's name (here empty) in a line of its own.
            (0x01, "FYN_CMND_SEND_FILE\r\n" + stamp + "   " + refused),
            # The block transfers write none of their own; an upload block with none open says so.
            (0x05, re.escape("UPLOAD FAILED on serial port 1: block 0: no upload is open (none was, or a "
                             "time-out, the connection's end or a failure ended it)")),
            (0x06, None),
            (0x14, "FYN_CMND_SEND_COMPRESSED_FILE\r\n" + stamp + "   " + refused),
            (0x17, "FYN_CMND_GET_RUNNING_MSG_NAME"),
            (0x20, "FYN_CMND_SET_CALIBRATION_FACE_NUM"),
            (0x21, "UNSUPPORTED cmd=0x21"),
        ]
        for sub, line in cases:
            with self.subTest(sub=sub):
                before = debug_log(port.state)
                self.assertIsNotNone(port.command(extended(sub)))
                # Only the command's own stamped lines: the network self-test's lines (ping
                # lines unstamped, its verdicts stamped "<port>: ...") may come between them
                # at any moment.
                added = "".join(l for l in debug_log(port.state)[len(before):].splitlines(keepends=True)
                                if re.match(stamp, l) and not re.match(stamp + r"   \d+: ", l))
                if line is None:
                    self.assertEqual(added, "")
                else:
                    self.assertRegex(added, r"^%s   %s\r\n$" % (stamp, line))

    def test_login_and_logout_change_nothing_without_login(self):
        port = self.port
        self.assertEqual(port.client.login("wrong", 5), 0)
        self.assertEqual(port.client.logout(), 0)
        self.assertEqual(port.command(extended(0x40)), extended(0x00, 0x40) + bytes(5))
        self.assertEqual(port.client.query_multiplier().payload, b"\x02\xff\x01")


class SecuredPort(unittest.TestCase):
    """SCRTY auth="ON" pswrd="abc"."""

    def setUp(self):
        self.port = KestPort(SECURED)

    def tearDown(self):
        self.port.close()

    def assertRefused(self, sub):
        self.assertEqual(self.port.command(extended(sub)), extended(0x19, sub) + bytes(5))

    def test_logged_out_host_gets_nothing_but_the_login(self):
        port = self.port
        self.assertTrue(port.silent(b"\x02"), "a legacy command gets no answer")
        self.assertEqual(port.command(extended(0x07, 1, 2, 3, 4, 5, 6)), extended(0x19, 0x07) + bytes(5))
        # The link's own frame types are refused too (pings excepted).
        self.assertEqual(port.client.request(kest.MULTIPLIER).type, kest.NAK)
        self.assertEqual(port.client.ping().payload, b"\x02\xff")
        port.controller.wait_for("Authentication Check")

    def test_login_statuses(self):
        port = self.port
        form = kest.password_form("abc")
        # The client's form for "abc": its three letters as UCS-2, then zeros; the digest is of
        # all 40 bytes.
        self.assertEqual(form, b"a\x00b\x00c\x00" + bytes(34))
        self.assertEqual(hashlib.md5(form).hexdigest(), "a0615aa7a415b8afc15c5342a2a62763")
        cases = [
            # (password, digest, time-out, status)
            ("abd", True, 30, 12),
            ("abd", False, 30, 12),
            ("ab", False, 30, 12),
            ("abc", True, 0, 14),
            ("abc", False, 0, 14),
        ]
        for password, digest, timeout, status in cases:
            with self.subTest(password=password, digest=digest, timeout=timeout):
                self.assertEqual(port.client.login(password, timeout, digest), status)
                self.assertRefused(0x40)
        # A mode-1 log-in written out byte by byte.
        request = bytes.fromhex("80 18 01") + struct.pack("<H", 3600) + bytes.fromhex(
            "a0615aa7a415b8afc15c5342a2a62763")
        self.assertEqual(port.command(request), extended(0x18, 0) + bytes(5))
        port.controller.wait_for("PROTOCOL TIMEOUT set to 3600s")
        self.assertEqual(port.command(extended(0x40)), extended(0x00, 0x40) + bytes(5))
        # Logged in, the link answers its own types again.
        self.assertEqual(port.client.query_multiplier().payload, b"\x02\xff\x01")
        # A wrong password while logged in leaves the host logged in.
        self.assertEqual(port.client.login("xyz", 3600), 12)
        self.assertEqual(port.command(extended(0x40)), extended(0x00, 0x40) + bytes(5))
        # A legacy command is carried out now (not supported: eight zero bytes).
        self.assertEqual(port.command(b"\x01"), bytes(8))

    def test_logout_by_command_and_by_mode_2(self):
        port = self.port
        self.assertEqual(port.client.login("abc", 3600, digest=False), 0)
        self.assertEqual(port.client.logout(), 0)
        self.assertRefused(0x40)
        self.assertEqual(port.client.request(kest.MULTIPLIER).type, kest.NAK)
        self.assertEqual(port.client.login("abc", 3600), 0)
        mode2 = bytes([0x80, 0x18, 2]) + struct.pack("<H", 3600) + kest.password_form("abc")
        self.assertEqual(port.command(mode2), extended(0x18, 12) + bytes(5))
        self.assertRefused(0x40)
        port.controller.wait_for("PROTOCOL TIMEOUT! closing!")

    def test_protocol_timeout_logs_the_host_out(self):
        port = self.port
        self.assertEqual(port.client.login("abc", 3), 0)
        out = port.controller.wait_for("PROTOCOL TIMEOUT! closing!")
        self.assertIn("PROTOCOL TIMEOUT set to 3s", out)
        self.assertRefused(0x40)
        self.assertIn("PROTOCOL TIMEOUT! closing!\r\n", debug_log(port.state))


class LongAndWidePasswords(unittest.TestCase):
    def test_passwords_beyond_the_form_and_beyond_latin(self):
        cases = [
            # (configured, sent, status)
            ("abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst", 0),  # the first 20 count
            ("abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrsu", 12),
            ("p\u00e4ss \u20ac&amp;", "p\u00e4ss \u20ac&", 0),  # UCS-2, low byte first
            ("p\u00e4ss \u20ac&amp;", "pass \u20ac&", 12),
        ]
        ports = {}
        try:
            for configured, sent, status in cases:
                with self.subTest(configured=configured, sent=sent):
                    if configured not in ports:
                        ports[configured] = KestPort(
                            '<CFG><SCRTY user="Admin" pswrd="%s" auth="ON"/></CFG>' % configured)
                    port = ports[configured]
                    self.assertEqual(port.client.login(sent, 3600), status)
                    if status == 0:
                        self.assertEqual(port.client.logout(), 0)
        finally:
            for port in ports.values():
                port.close()


if __name__ == "__main__":
    unittest.main()
