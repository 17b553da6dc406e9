"""The module link's tables through the TCP service console of the real program, in virtual time:
"xum -d sk4" loads translation and gamma tables from flash and prints what it parsed, hostile
files are refused with their texts and leave the loaded table, and the debug log follows the
console while "xum -d system tcp_redirect 1" is on. The files come from the tests' own writers
(tests/unit/modulelink/link_files.py, python3-intelhex, srec_cat); the references are computed
here from the file formats. One boot serves every check, in order."""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "unit", "modulelink"))

import link_files  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402
from test_console import nothing_more  # noqa: E402

PROMPT = b"Xum>"
CONSOLE_PORT = 3017
KEST_PORT = 3001
M24 = 0xFFFFFF

try:
    import intelhex  # noqa: F401
    HAVE_INTELHEX = True
except ImportError:
    HAVE_INTELHEX = False

# The table's nodes answer, and a command's output carries whatever the firmware prints while it
# runs: the node configuration's verdicts (after a table load) are not the command's own.
DIAGNOSTIC_VERDICTS = re.compile(rb"(?:plc )?Failed Config (?:New|Old) = \d+\n\r")

SK4_MENU_LINE = b"xum -d sk4         (issue debug command for Sarnik4)\r\n"
MENU = (b"\r------ Xum DEBUG MENU ------\r\n"
        b"Debug Menu Commands\r\n"
        b"xum -d sd          (issue debug command to the sd card)\r\n"
        b"xum -d sk4         (issue debug command for Sarnik4)\r\n"
        b"xum -d 2x14        (issue debug command for 2x14)\r\n"
        b"xum -d system      (Displays System Commands\n\r"
        b"xum -d autoup    (Displays Autoupdater Commands\n\r"
        b"xum -d ulvo       (Display ULVO communication Commands\n\r")

# Hostile tables: the lines the loader prints at level 1, in order, and the status GC then shows.
HOSTILE_TABLES = [
    ("checksum", [r"Record Checksum Exp: [0-9a-f]{2} Calc: [0-9a-f]{2}", r"Hex File Error "], "Checksum Error"),
    ("no-colon", [r" : not present", r"Hex File Error "], "Checksum Error"),
    ("lf", [r"No new line at end of record", r"Length: .*", r"Hex File Error "], "Checksum Error"),
    ("header-sum", None, "Checksum Error"),  # exact lines computed from the file
    ("no-eof", [r"No EOF Found"], "No EOF"),
    ("block-too-big", [r"Node Config Error"], "Config Error"),
]
HOSTILE_GAMMAS = [  # the refusal (2: a bad record, 3: no end record) shows as its line
    ("lf", "Hex File Checksum Error"),
    ("checksum", "Hex File Checksum Error"),
    ("overlap", "Gamma Record Outside The Table"),
    ("over", "Gamma Record Outside The Table"),
    ("noeof", "No EOF"),
]
# Gamma files whose records come in another order, at another base or with extended addresses
# load what python3-intelhex reads from them; a table with a record left out, or spread wider
# than the table, is refused.
ARRANGED_GAMMAS = ["descending", "segments", "linear", "odd", "based", "above"]
REFUSED_ARRANGED_GAMMAS = [("gap", "Gamma Table Incomplete"), ("apart", "Gamma Record Outside The Table")]


def read_until(sock, end, timeout=10.0, within=False):
    """Everything received until the data ends with end (or holds it, when within)."""
    data = b""
    deadline = time.monotonic() + timeout
    while not (end in data if within else data.endswith(end)):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("never received %r; got %r" % (end, data))
        sock.settimeout(left)
        piece = sock.recv(65536)
        if not piece:
            raise AssertionError("connection closed after %r" % data)
        data += piece
    return data


def connect(address, port=CONSOLE_PORT):
    deadline = time.monotonic() + 30
    while True:
        try:
            return socket.create_connection((address, port), timeout=5)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def own_address():
    """A loopback address of this run's own (not the one test_console picks for the same pid)."""
    return "127.1.%d.%d" % (1 + os.getpid() % 200, 10 + (os.getpid() // 200) % 240)


def hex_words(line):
    """The 24-bit words of a record in 3-byte units."""
    data = bytes.fromhex(line[9:-2])
    return [int.from_bytes(data[i:i + 3], "big") for i in range(0, len(data), 3)]


def node_entries(block, mlcs):
    """(ISAC count, nodes, pix0, pix1) of the first mlcs entries of a node block."""
    out = []
    for e in range(mlcs):
        base = 2 + 28 * e
        outputs = [block[base + 4 + 3 * o: base + 7 + 3 * o] for o in range(8)]
        out.append((block[base + 3], [o[2] for o in outputs], [o[0] for o in outputs], [o[1] for o in outputs]))
    return out


def expected_config(status, ports, block):
    """The GC listing for the generated 32x16 table on two ports."""
    text = "\rGeneral Config\r\nStatus: %s\n\r" % status
    text += "Revision: %06x\n\rRows: %06x\n\rCols: %06x\n\rNum Sarnik Outputs: %06x \n\r" % (
        2, link_files.HEIGHT - 1, link_files.WIDTH - 1, 1)
    for p, enable, start, end in ports:
        words = link_files.port_words(p, enable, start, end)
        labels = ["Start Addr", "End Addr", "# Logic Cards", "# Repeater Cards", "# Kelvra Drivers",
                  "# Panel Controllers", "# Fan Controllers", "Ouput Enable", "Reverse Enable", "# MLCs", "# Mods",
                  "ISAC Cnt"]
        text += "\n\rSign Config Port %d\n\r" % p
        for label, value in zip(labels, words[2:]):
            text += "%s: %06x\n\r" % (label, value)
        # Port 0's block is in the file; port 1 has none, so its entries read as absent.
        own = block if p == 0 else [M24] * len(block)
        for e, (isac, nodes, pix0, pix1) in enumerate(node_entries(own, words[11] + 1)):
            text += "MLC %x\n\rISAC Cnt: %06x\n\r" % (e, isac)
            text += "Port :" + "".join(" %06x" % v for v in nodes)
            text += "\n\rPix0 :" + "".join(" %06x" % v for v in pix0)
            text += "\n\rPix1 :" + "".join(" %06x" % v for v in pix1) + "\n\r"
    return text.encode()


@unittest.skipUnless(HAVE_INTELHEX and shutil.which("srec_cat"), "needs python3-intelhex and srecord")
class ModuleLinkConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._state = StateDir()
        cls.state = cls._state.__enter__()
        cls._files = tempfile.TemporaryDirectory(prefix="sk4-files-")
        files = cls._files.name
        cls.address = own_address()
        config = ('<CFG type="16x32RGB16M.PLARN.Xum" dlog="ON" dlogserial="ON">'
                  '<PORT type="TCPIP" num="%d" protocol="DEBUG"/>'
                  '<SK4 ttable="TRANSLATIONTABLE.HEX" spd="120"/></CFG>' % CONSOLE_PORT)
        tfs_image.add_file(cls.state, "CONFIG.XML", config.encode(), "p")
        # Port 1 enabled in the table loaded at boot; every hostile table disables it, so a
        # half-loaded one would show.
        text, cls.words, cls.ports = link_files.table("both")
        tfs_image.add_file(cls.state, "TRANSLATIONTABLE.HEX", text.encode())
        cls.header_sum_lines = None
        for variant, _, _ in HOSTILE_TABLES:
            text, _, _ = link_files.table(variant)
            tfs_image.add_file(cls.state, "%s.HEX" % variant.upper(), text.encode())
            if variant == "header-sum":
                cls.header_sum_lines = text.split("\r\n")
        cls.gamma_refs = {}
        for tool, writer in (("IH", link_files.gamma_intelhex), ("SREC", link_files.gamma_srec)):
            path = os.path.join(files, tool + ".hex")
            writer(path, 2.2)
            cls.gamma_refs[tool] = link_files.gamma_read(path)
            with open(path, "rb") as f:
                tfs_image.add_file(cls.state, "G%s.HEX" % tool, f.read())
        for kind, _ in HOSTILE_GAMMAS:
            path = os.path.join(files, kind + ".hex")
            link_files.gamma_hostile(path, kind)
            with open(path, "rb") as f:
                tfs_image.add_file(cls.state, "B%s.HEX" % kind.upper(), f.read())
        for kind in ARRANGED_GAMMAS + [k for k, _ in REFUSED_ARRANGED_GAMMAS]:
            path = os.path.join(files, kind + ".hex")
            link_files.gamma_arranged(path, kind)
            if kind in ARRANGED_GAMMAS:
                cls.gamma_refs[kind] = link_files.gamma_read(path)
            with open(path, "rb") as f:
                tfs_image.add_file(cls.state, "A%s.HEX" % kind.upper(), f.read())
        cls.controller = Controller(cls.state, "--time", "virtual", "--bind", cls.address, "--card-mb", "16")
        cls.controller.wait_for("Executing RW7305916", timeout=60)
        cls.controller.wait_for_network_test()
        cls.console = cls.connect()
        cls.console.sendall(b"\r")
        read_until(cls.console, b"Xum>\n\rXum>")

    @classmethod
    def tearDownClass(cls):
        cls.console.close()
        cls.controller.close()
        cls._files.cleanup()
        cls._state.__exit__(None, None, None)

    @classmethod
    def connect(cls, port=CONSOLE_PORT):
        return connect(cls.address, port)

    def command(self, line, timeout=90):
        """What the command printed between its echo and the prompt."""
        self.console.sendall(line.encode() + b"\r")
        got = DIAGNOSTIC_VERDICTS.sub(b"", read_until(self.console, PROMPT, timeout=timeout))
        echo = line.encode() + b"\n\r"
        self.assertTrue(got.startswith(echo), got)
        return got[len(echo):-len(PROMPT)]

    def controller_output(self):
        """Everything the program printed on its own console so far."""
        try:
            self.controller.wait_for("\0never\0", timeout=0.5)
        except AssertionError:
            pass
        return self.controller.output

    def block(self):
        return link_files.node_block(0)

    def test_1_menu_and_banner_words(self):
        self.assertEqual(self.command("xum -D"), b"")
        self.assertEqual(self.command("xum -d"), MENU)

    def test_2_the_table_named_by_the_configuration_is_parsed(self):
        self.assertEqual(self.command("xum -d sk4 GC"), expected_config("Success", self.ports, self.block()))

    def test_3_hostile_tables_are_refused_and_the_loaded_one_stays(self):
        general = hex_words(self.header_sum_lines[0])
        received = general[10]
        expected = (received - 1) & M24  # the file's sum is 1: its checksum word is 1 too many
        for variant, patterns, status in HOSTILE_TABLES:
            with self.subTest(variant):
                printed = self.command("xum -d sk4 ttable %s.HEX 1" % variant.upper()).decode()
                if patterns is None:
                    self.assertEqual(printed, "Header Checksum Error\n\rExpected: %08x Received: %08x\n\r"
                                     "Difference: %08x \n\r" % (expected, received, (expected - received) & 0xFFFFFFFF))
                else:
                    lines = printed.split("\n\r")
                    self.assertEqual(lines[-1], "", printed)
                    self.assertEqual(len(lines) - 1, len(patterns), printed)
                    for pattern, line in zip(patterns, lines):
                        self.assertRegex(line, "^" + pattern + "$")
                self.assertEqual(self.command("xum -d sk4 GC"), expected_config(status, self.ports, self.block()))
        # Silent at level 0; a missing file at level 1.
        self.assertEqual(self.command("xum -d sk4 ttable HEADER-SUM.HEX 0"), b"")
        self.assertEqual(self.command("xum -d sk4 ttable NOSUCH.HEX 1"), b"Unable To Find File\n\r")
        # The good table loads again by hand.
        self.assertEqual(self.command("xum -d sk4 ttable TRANSLATIONTABLE.HEX 1"), b"")
        self.assertEqual(self.command("xum -d sk4 GC"), expected_config("Success", self.ports, self.block()))
        self.assertNotIn("Watchdog expired", self.controller_output().decode(errors="replace"))
        self.assertTrue(self.controller.alive())

    def test_4_gamma_from_an_exponent(self):
        printed = self.command("xum -d sk4 gammav 2.5 3").decode()
        entries = [int(v, 16) for v in re.findall(r"C\[\d+\]:([0-9a-f]{8})\n\r", printed)]
        self.assertEqual(printed.split("\n\r")[0], "Gamma:2")
        self.assertEqual(re.findall(r"C\[(\d+)\]", printed), [str(i) for i in range(256)])
        self.assertEqual(entries, link_files.gamma_entries(2.5))
        self.assertEqual(entries[128], 11698)
        self.assertEqual(self.command("xum -d sk4 gammav 2.5 0"), b"")
        self.assertEqual(self.command("xum -d sk4 gammav 4.0 1"), b"")
        for value in ("4.0001", "-1", "nan"):
            with self.subTest(value):
                self.assertEqual(self.command("xum -d sk4 gammav %s 1" % value), b"Invalid Gamma Value\n\r")
                # Refused before anything is computed: no entries at the level that lists them.
                self.assertNotIn(b"C[", self.command("xum -d sk4 gammav %s 3" % value))

    def test_5_gamma_files(self):
        for tool in ("IH", "SREC"):
            with self.subTest(tool):
                printed = self.command("xum -d sk4 gammaf G%s.HEX 3" % tool).decode()
                entries = [int(v, 16) for v in re.findall(r"\[\d+\]:0x([0-9a-f]{8}) ", printed)]
                self.assertEqual(entries, self.gamma_refs[tool])
                self.assertIn("EOF Record\n\r", printed)
                self.assertEqual(self.command("xum -d sk4 gammaf G%s.HEX 1" % tool), b"")
        for kind, line in HOSTILE_GAMMAS:
            with self.subTest(kind):
                self.assertEqual(self.command("xum -d sk4 gammaf B%s.HEX 1" % kind.upper()), line.encode() + b"\n\r")
                # Checked whole first: nothing is written, not even at the level that lists entries.
                self.assertNotRegex(self.command("xum -d sk4 gammaf B%s.HEX 3" % kind.upper()).decode(),
                                    r"\[\d+\]:0x")
        self.assertEqual(self.command("xum -d sk4 gammaf NOSUCH.HEX 1"), b"Unable To Find File\n\r")

    def test_5_gamma_files_arranged_otherwise_load_what_intelhex_reads(self):
        for kind in ARRANGED_GAMMAS:
            with self.subTest(kind):
                printed = self.command("xum -d sk4 gammaf A%s.HEX 3" % kind.upper()).decode()
                entries = [int(v, 16) for v in re.findall(r"\[\d+\]:0x([0-9a-f]{8}) ", printed)]
                self.assertEqual(entries, self.gamma_refs[kind])
        for kind, line in REFUSED_ARRANGED_GAMMAS:
            with self.subTest(kind):
                printed = self.command("xum -d sk4 gammaf A%s.HEX 3" % kind.upper()).decode()
                self.assertIn(line + "\n\r", printed)
                self.assertNotRegex(printed, r"\[\d+\]:0x")

    def test_6_tcp_redirect_carries_the_debug_log_between_commands(self):
        def kest_visit():
            with self.connect(KEST_PORT):
                pass

        self.assertEqual(self.command("xum -d system tcp_redirect 1"), b"")
        kest_visit()
        # Between commands, with no command running, the debug log's lines reach the console.
        flowed = read_until(self.console, b"Ready for next connection...\r\n\n", timeout=30, within=True)
        self.assertIn(b"%d: client = " % KEST_PORT, flowed)
        # The log may still be talking; the command's echo and prompt come all the same.
        self.console.sendall(b"xum -d system tcp_redirect 2\r")
        self.assertIn(b"xum -d system tcp_redirect 2\n\r", read_until(self.console, PROMPT, timeout=30))
        nothing_more(self.console)
        before = self.controller_output().count(b"Ready for next connection")
        kest_visit()
        # The lines go back to the program's own console; the TCP console hears nothing.
        self.controller.wait_for("Ready for next connection", timeout=30, count=before + 1)
        self.assertEqual(nothing_more(self.console), b"")
        self.assertEqual(self.command("xum"), b"Morvane Xum\r\n")
        self.assertTrue(self.controller.alive())


class WithoutTheModuleLink(unittest.TestCase):
    """A board without the module-link logic: the menu has no "sk4" line and the group is unknown."""

    def test_menu_and_group(self):
        with StateDir() as state:
            config = ('<CFG><PORT type="TCPIP" num="%d" protocol="DEBUG"/></CFG>'
                      % CONSOLE_PORT)
            tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
            address = own_address().replace("127.1.", "127.2.", 1)
            with Controller(state, "--time", "virtual", "--bind", address, "--module-link", "off") as controller:
                controller.wait_for("Executing RW7305916", timeout=60)
                # The boot's network self-test prints its pings on the console a client is on.
                controller.wait_for_network_test()
                with connect(address) as s:
                    s.sendall(b"\r")
                    read_until(s, b"Xum>\n\rXum>")
                    s.sendall(b"xum -d\r")
                    self.assertEqual(read_until(s, PROMPT), b"xum -d\n\r" + MENU.replace(SK4_MENU_LINE, b"") + PROMPT)
                    for line in (b"xum -d sk4", b"xum -d sk4 GC", b"xum -d sk4 gammav 2.5 3"):
                        s.sendall(line + b"\r")
                        self.assertEqual(read_until(s, PROMPT), line + b"\n\r\tunknown command..\n\r" + PROMPT)


if __name__ == "__main__":
    unittest.main()
