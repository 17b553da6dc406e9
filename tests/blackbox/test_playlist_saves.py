"""Playlist changes the card cannot keep say so and are taken back. One controller in virtual
time, its playlist A.FYM, B.FYM and the legacy message X.OMS (CONFIG.XML mode 1, so that
PLAYLIST.XML lists it too); the card is made write-protected (the console's `xum -d sd protect`),
and on the next boot full (a file filling the card's free space, put there with mtools): each time
the Kest commands 80 07 (add), 80 08 (remove), 80 09 (move), 80 0A (blank) on serial port 1, the
legacy commands 06 (run a message), 07 (stop it), 0A (remove it) and 0F (blank), and the ERTD
commands 000 (blank), 002 (run a message; in mode 2 keep it for a 003) and 009 (run, long names)
on serial port 2 answer their failure status (Kest and legacy 2, ERTD 15), PLAYLIST.XML on the
card (read with mtools) stays as it was, the playlist in memory (the console's `playlist`) is the
card's at once, and after a restart too. With room on the card again every command answers 0,
the card's PLAYLIST.XML holds its change as it answers, and the last one's list is the one the
next start plays. Before, every command answered 0 while nothing reached the card, and the change
was gone after a restart; then the changes answered with their failure stayed in memory, so that
a host that sent one again made it twice. An 80 08 that also deletes the entry's file (byte 2 = 1) answers 2
as well, and the entry and its file stay: a removal taken back deletes nothing (on the full card
the deletion alone would succeed).

The retry rule: with the card protected an add (80 07) answers 2 and the entry is not in the
playlist; sent again with the card writable it answers 0 and the playlist holds it once. An ERTD
run in mode 2 answered 15 keeps no message: the next 003 shows a frame of the message that was
playing, not the one the refused run named; sent again with the card writable, the 003 shows it,
and the playlist holds it once."""
import os
import re
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, booted_state, card_image, partition_start  # noqa: E402
from test_ertd import PtyLink, ertd, reply, run_payload  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
# Mirroring off (sdmode 2): a boot would otherwise free the full card of the system files' copies
# it cannot rewrite there. Mode 1: PLAYLIST.XML lists the legacy messages (".OMS") too.
CONFIG = b'<CFG sdmode="2" mode="1"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
MESSAGE = b'<MS type="RGB32K"><FR ht="3"><WD x="0" y="0" w="64" h="16"><FO clr="31744"/>%s</WD></FR></MS>'
FILLER = "FILLER.BIN"
LEGACY_MESSAGE = b"\x0c005\x02X\x03"
ERTD_DONE, ERTD_FAILED = 0, 15


def mtools_target(state):
    image = card_image(state)
    return "%s@@%d" % (image, partition_start(image) * 512)


def card_playlist(state):
    """[(name, id, pr)] of PLAYLIST.XML on the card."""
    r = subprocess.run(["mtype", "-i", mtools_target(state), "::/PLAYLIST.XML"], capture_output=True,
                       env=MTOOLS_ENV)
    if r.returncode != 0:
        return None
    return [(e.get("name"), int(e.get("id")), int(e.get("pr"))) for e in ET.fromstring(r.stdout).iter("ENT")]


def card_file(state, name):
    r = subprocess.run(["mtype", "-i", mtools_target(state), "::/" + name], capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def fill_card(state):
    """A file as large as the card's free space, so that no cluster is left."""
    r = subprocess.run(["mdir", "-i", mtools_target(state), "::/"], capture_output=True, env=MTOOLS_ENV,
                       text=True, check=True)
    free = int(re.search(r"([\d ]+) bytes free", r.stdout).group(1).replace(" ", ""))
    local = os.path.join(state, "filler")
    with open(local, "wb") as f:
        f.truncate(free)
    subprocess.run(["mcopy", "-i", mtools_target(state), local, "::/" + FILLER], check=True, capture_output=True,
                   env=MTOOLS_ENV)
    os.unlink(local)
    after = subprocess.run(["mdir", "-i", mtools_target(state), "::/"], capture_output=True, env=MTOOLS_ENV,
                           text=True).stdout
    assert re.search(r"\b0 bytes free", after), after


class Boot:
    """The controller with Kest on serial port 1 and ERTD on serial port 2."""

    def __init__(self, state):
        self.controller = Controller(state, "--time", "virtual")
        self.controller.wait_for("Executing RW7305916")
        self.kest = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=3.0)
        assert kest.end_modem_check(self.kest.transport), "the modem check never ended"
        for _ in range(10):
            if self.kest.ping() is not None:
                break
        self.ertd = PtyLink(os.path.join(state, "uart1"))
        self.answers = []  # every ERTD reply, checked against the frame built from the wire format
        # Serial port 2 carried the boot monitor's lines before the stack took it.
        while self.ertd.receive(0.5):
            pass

    def ertd_status(self, payload):
        # The boot monitor's console is echoed on serial port 2 too: the reply is found among it.
        while self.ertd.receive(0.3):
            pass
        self.ertd.send(ertd("A", payload))
        got = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = re.search(rb"\x16A0000000\x01900(\d\d)\x04..\x17", got, re.DOTALL)
            if found:
                self.answers.append(found.group(0))
                return int(found.group(1))
            got += self.ertd.receive(0.2)
        return got

    def console(self, line):
        """What the console printed for the line: `xum` follows it, and its banner ends the text."""
        c = self.controller
        c.take_output()
        start = len(c.output)
        done = c.output.count(b"Morvane Xum") + 1
        c.type(line)
        c.type("xum")
        c.wait_for("Morvane Xum", count=done)
        return c.output[start:].decode(errors="replace")

    def playlist(self):
        """[(name, id)] of the playlist in memory, from the console's `playlist`."""
        table = self.console("playlist").split(" Name ", 1)[1]
        return [(m.group(1), int(m.group(2)))
                for m in re.finditer(r"^ (\S+) +(\d+)(?: +\d+){6}\s*$", table, re.MULTILINE)]

    def close(self):
        if self.ertd is not None:
            self.ertd.close()
            self.kest.close()
            self.ertd = None
        self.controller.close()


class PlaylistSaves(unittest.TestCase):
    def setUp(self):
        self.state = booted_state(self)
        tfs_image.add_file(self.state, "CONFIG.XML", CONFIG, "p")

    def boot(self):
        boot = Boot(self.state)
        self.addCleanup(boot.close)
        return boot

    def commands(self, boot, ids):
        """(what, request) of each command; a request answers its status (the add keeps the new
        entry's id in ids["new"])."""
        k = boot.kest

        def add():
            status, ids["new"] = kest.add_to_playlist(k, "A.FYM")
            return status

        def legacy(*payload):
            return lambda: kest.legacy_status(k, b"".join(bytes(p) for p in payload))

        return [
            ("80 07 add", add),
            ("80 08 remove", lambda: kest.remove_from_playlist(k, "B.FYM", ids["B.FYM"])),
            ("80 09 move", lambda: kest.move_in_playlist(k, "A.FYM", ids["A.FYM"], 1)),
            ("legacy 07 stop", legacy([7, 0], kest.legacy_name("A", 21))),
            ("legacy 0A remove", legacy([10, 0], kest.legacy_name("X"))),
            ("legacy 06 run", legacy([6, 0], kest.legacy_name("C"), [0, 1])),
            ("80 0A blank", lambda: kest.status_of(k, bytes([0x80, 10]))),
            ("ERTD 000 blank", lambda: boot.ertd_status(b"\x0100001")),
            ("ERTD 002 run", lambda: boot.ertd_status(run_payload(b"002", "0", 0, "", "A"))),
            ("ERTD 009 run", lambda: boot.ertd_status(run_payload(b"009", "0", 0, "", "B", width=32))),
            ("ERTD 002 mode 2", lambda: boot.ertd_status(run_payload(b"002", "2", 0, "", "A"))),
            ("legacy 0F blank", legacy([15, 0])),
        ]

    def not_kept(self, boot, kept, why):
        for what, request in self.commands(boot, dict((n, i) for n, i, _ in kept)):
            with self.subTest(why=why, command=what):
                status = request()
                self.assertEqual(status, ERTD_FAILED if what.startswith("ERTD") else 2)
                if what.startswith("ERTD"):
                    self.assertEqual(boot.answers[-1], reply("A", status))
                self.assertEqual(card_playlist(self.state), kept)
                self.assertEqual(boot.playlist(), [(n, i) for n, i, _ in kept], "the change was not taken back")
        # 80 08 with byte 2 = 1 deletes the file only with a removal that is kept: one taken back
        # leaves the entry, and its message plays on.
        with self.subTest(why=why, command="80 08 remove with its file"):
            ids = dict((n, i) for n, i, _ in kept)
            self.assertEqual(kest.remove_from_playlist(boot.kest, "B.FYM", ids["B.FYM"], option=1), 2)
            self.assertEqual(card_playlist(self.state), kept)
            self.assertEqual(boot.playlist(), [(n, i) for n, i, _ in kept], "the removal was not taken back")
            self.assertEqual(card_file(self.state, "B.FYM"), MESSAGE % b"B.FYM", "the entry's file is gone")

    def test_a_change_the_card_does_not_take_is_answered_so_and_gone_after_a_restart(self):
        boot = self.boot()
        for name in ("A.FYM", "B.FYM", "C.FYM"):
            self.assertEqual(set(kest.upload(boot.kest, name, MESSAGE % name.encode())), {0})
        for name in ("A.FYM", "B.FYM"):
            self.assertEqual(kest.add_to_playlist(boot.kest, name)[0], 0)
        self.assertEqual(set(kest.legacy_upload(boot.kest, 5, "X", LEGACY_MESSAGE)), {0})
        self.assertEqual(kest.legacy_status(boot.kest, bytes([6, 0]) + kest.legacy_name("X") + bytes([0, 1])), 0)
        kept = card_playlist(self.state)
        self.assertEqual([(n, pr) for n, _, pr in kept], [("A.FYM", 0), ("B.FYM", 0), ("X.OMS", 1)])
        listed = [(n, i) for n, i, _ in kept]
        self.assertEqual(boot.playlist(), listed)

        boot.console("xum -d sd protect")
        self.not_kept(boot, kept, "write-protected")
        boot.close()

        fill_card(self.state)
        boot = self.boot()
        self.assertEqual(boot.playlist(), listed, "the restart brought back another list than the card's")
        self.not_kept(boot, kept, "full")
        boot.close()

        boot = self.boot()
        self.assertEqual(boot.playlist(), listed, "the restart brought back another list than the card's")
        self.assertEqual(kest.delete(boot.kest, FILLER), 0)
        ids = dict((n, i) for n, i, _ in kept)
        a, b, x = ids["A.FYM"], ids["B.FYM"], ids["X.OMS"]
        # The card's list as each command answers, in the order of commands(): (name, id, pr),
        # where id None is the id the run gave its new entry.
        expected = [
            [("A.FYM", a, 0), ("B.FYM", b, 0), ("X.OMS", x, 1), ("A.FYM", "new", 0)],
            [("A.FYM", a, 0), ("X.OMS", x, 1), ("A.FYM", "new", 0)],
            [("X.OMS", x, 1), ("A.FYM", a, 0), ("A.FYM", "new", 0)],
            [("X.OMS", x, 1)],
            [],
            [("C.FYM", None, 1)],
            [],
            [],
            [("A.FYM", None, 1)],
            [("B.FYM", None, 1)],
            [],
            [],
        ]
        for (what, request), card in zip(self.commands(boot, ids), expected):
            with self.subTest(command=what):
                self.assertEqual(request(), 0)
                got = card_playlist(self.state)
                self.assertEqual([(n, ids["new"] if i == "new" else got[0][1] if i is None else i, pr)
                                  for n, i, pr in card], got)
        last = [(n, i) for n, i, _ in card_playlist(self.state)]
        boot.close()

        boot = self.boot()
        self.assertEqual(boot.playlist(), last)

    def test_a_change_answered_with_its_failure_sent_again_is_made_once(self):
        boot = self.boot()
        k = boot.kest
        for name in ("A.FYM", "B.FYM", "C.FYM", "D.FYM"):
            self.assertEqual(set(kest.upload(k, name, MESSAGE % name.encode())), {0})
        for name in ("A.FYM", "B.FYM"):
            self.assertEqual(kest.add_to_playlist(k, name)[0], 0)
        listed = boot.playlist()

        boot.console("xum -d sd protect")
        self.assertEqual(kest.add_to_playlist(k, "C.FYM"), (2, 0))
        self.assertEqual(boot.playlist(), listed)
        boot.console("xum -d sd unprotect")
        status, c = kest.add_to_playlist(k, "C.FYM")
        self.assertEqual(status, 0)
        self.assertEqual(boot.playlist(), listed + [("C.FYM", c)])
        self.assertEqual([(n, i) for n, i, _ in card_playlist(self.state)], listed + [("C.FYM", c)])

        # A refused mode-2 run keeps nothing for the 003 that follows it.
        listed = boot.playlist()
        keep_d = run_payload(b"002", "2", 0, "", "D")
        boot.console("xum -d sd protect")
        self.assertEqual(boot.ertd_status(keep_d), ERTD_FAILED)
        self.assertEqual(boot.playlist(), listed)
        boot.ertd_status(b"\x0100301" + b"0001")
        shown = kest.running_message(k)
        self.assertNotEqual(shown[0] if shown else None, "D.FYM", "the refused run's message showed")
        boot.console("xum -d sd unprotect")
        self.assertEqual(boot.ertd_status(keep_d), ERTD_DONE)
        self.assertEqual(boot.ertd_status(b"\x0100301" + b"0001"), ERTD_DONE)
        self.assertEqual(kest.running_message(k)[0], "D.FYM")
        self.assertEqual([n for n, _ in boot.playlist()], ["D.FYM"])


if __name__ == "__main__":
    unittest.main()
