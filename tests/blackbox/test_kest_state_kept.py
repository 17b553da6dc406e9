"""What the Kest commands leave behind, seen by an independent client on the uart0
pseudo-terminal of the real signfw in virtual time: a refused schedule run changes nothing it
does not report, a refused upload (a name the card cannot keep, or a working copy's name) makes
nothing on the card (read with mtools), and the full
reset with its clean-up keeps the saved settings: SYSTEM.XML in flash (read with
`signfw flash cat`) and STATUS.XML keep the dimming level and the display mode across that
restart and the next. The card checks clean with fsck.fat (exit status 0) when new, after the
uploads and after the restarts."""
import os
import shutil
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, fsck_card, run, wait_until  # noqa: E402
from test_kest_playlist import card_names  # noqa: E402

SCHEDULE = b'<SCH><ENT own="0"><OUT/><ALW/></ENT></SCH>'
BROKEN = b"<SCH><ENT own=\"0\"><OUT/><ALW/></ENT>"
LEVEL = 0x21
STANDBY = 1


def flash_file(state, name):
    r = run(["--state", state, "flash", "cat", name])
    return r.stdout if r.returncode == 0 else None


def system_settings(state):
    """(dimming mode, level, display mode, running schedule) of SYSTEM.XML in flash."""
    root = ET.fromstring(flash_file(state, "SYSTEM.XML"))
    return (int(root.find("DIM").get("mod")), int(root.find("DIM").get("val")), int(root.find("DSP").get("mod")),
            root.find("SCH").get("name"))


def serial_client(state):
    client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
    assert kest.end_modem_check(client.transport), "the modem check never ended"
    for _ in range(10):
        if client.ping() is not None:
            return client
    raise AssertionError("the controller never answered a ping")


def status_root(client):
    """STATUS.XML as the controller writes it for a retrieval."""
    opened, data, _ = kest.retrieve(client, "STATUS.XML")
    assert data is not None, opened
    return ET.fromstring(data)


@unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("mdir"), "needs dosfstools and mtools")
class KestStateKept(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        r = run(["--state", cls.state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
        assert r.returncode == 0, r.stdout + r.stderr
        cls.fresh_fsck = fsck_card(card_image(cls.state))
        cls.controller = Controller(cls.state, "--time", "virtual")
        cls.controller.wait_for("Executing RW7305916")
        cls.client = serial_client(cls.state)
        # The start-up's last card write is the controller's identity, once the display and the
        # network are up: the cases below compare the card's root before and after requests.
        wait_until(lambda: "GUID.DAT" in card_names(cls.state), 60, "the start-up never wrote GUID.DAT to the card")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def assertCardClean(self):
        # The controller runs on while the card is read, and a save under way between its write
        # commands leaves what a cut there would (the table's two copies differ until its last
        # command): the card must check clean once no save is under way.
        checks = []
        wait_until(lambda: checks.append(fsck_card(card_image(self.state))) or checks[-1] == ([], 0), 60)
        self.assertEqual(checks[-1], ([], 0))

    def test_1_a_fresh_card_checks_clean(self):
        self.assertEqual(self.fresh_fsck, ([], 0))

    def test_2_a_refused_schedule_run_changes_nothing_it_does_not_report(self):
        client = self.client
        self.assertEqual(set(kest.upload(client, "DAY.FYQ", SCHEDULE)), {0})
        self.assertEqual(set(kest.upload(client, "BROKEN.FYQ", BROKEN)), {0})
        self.assertEqual(kest.status_of(client, bytes([0x80, 12, 0]) + kest.name_field("DAY.FYQ")), 0)
        self.assertEqual(system_settings(self.state)[3], "DAY.FYQ")

        # A file that is not there: refused, the running schedule runs on, no file appears.
        self.assertEqual(kest.status_of(client, bytes([0x80, 12, 0]) + kest.name_field("NOSUCH.FYQ")), 1)
        self.assertEqual(status_root(client).get("sch"), "DAY.FYQ")
        self.assertEqual(system_settings(self.state)[3], "DAY.FYQ")
        self.assertIsNone(flash_file(self.state, "NOSUCH.FYQ"))
        self.assertNotIn("NOSUCH.FYQ", card_names(self.state))

        # A file that is there but does not load changes nothing either: the running schedule runs
        # on, SYSTEM.XML still names it, and the file stays as it was sent.
        self.assertEqual(kest.status_of(client, bytes([0x80, 12, 0]) + kest.name_field("BROKEN.FYQ")), 1)
        self.assertEqual(status_root(client).get("sch"), "DAY.FYQ")
        self.assertEqual(system_settings(self.state)[3], "DAY.FYQ")
        self.assertEqual(kest.retrieve(client, "BROKEN.FYQ")[1], BROKEN)

    def test_3_a_refused_upload_makes_nothing(self):
        client = self.client
        before = card_names(self.state)
        deep = "\\".join("D%02d" % i for i in range(25)) + "\\DEEP.TXT"
        self.assertLessEqual(len(deep), kest.NAME_FIELD)
        # A name ending in ".$$$" is a rewrite's working copy: the file of that name would keep every
        # later rewrite of SYSTEM.XML out (the dimming of the next case among them).
        for name in (deep, "X.", "X ", "X...", "F.\\X.TXT", "F \\X.TXT", "_FLASH\\X.", "SYSTEM.XML.$$$"):
            with self.subTest(name=name):
                self.assertEqual(kest.upload_open(client, name, 4, 4), 2)
        self.assertEqual(card_names(self.state), before)
        self.assertIsNone(flash_file(self.state, "X"))
        # The same names without the trailing dot or blank are taken.
        self.assertEqual(set(kest.upload(client, "X", b"plain")), {0})
        self.assertEqual(set(kest.upload(client, "F\\X.TXT", b"in a folder")), {0})
        self.assertEqual(kest.retrieve(client, "X")[1], b"plain")
        self.assertEqual(kest.retrieve(client, "F\\X.TXT")[1], b"in a folder")
        # The uploads have flushed the card: a folder the refused open made would show now.
        self.assertEqual(card_names(self.state), sorted(before + ["F", "X"]))
        self.assertCardClean()

    def test_4_the_clean_up_reset_keeps_the_saved_settings(self):
        state, controller = self.state, self.controller
        self.assertEqual(kest.set_dimming(self.client, False, LEVEL), 0)
        self.assertEqual(kest.set_display_mode(self.client, STANDBY), 0)
        self.assertEqual(system_settings(state)[:3], (0, LEVEL, STANDBY))
        # The clean-up restart, then a plain one.
        for boots, clean_up in ((2, 2), (3, 0)):
            self.assertEqual(kest.reset_display(self.client, clean_up=clean_up), 0)
            self.client.close()
            controller.wait_for("Executing RW7305916", count=boots, timeout=60)
            type(self).client = serial_client(state)
            status = status_root(self.client)
            self.assertEqual((status.get("dm"), status.get("dim")), ("0", str(LEVEL)))
            # The boot's own saves (the network's, once its address is set, among them) keep
            # them too: the Kest TCP port takes connections once the address is set and saved.
            kest.wait_for_port(controller.address, 3001)
            self.assertEqual(system_settings(state)[:3], (0, LEVEL, STANDBY))
            self.assertCardClean()
        log = kest.retrieve(self.client, "LOG.XML")[1].decode("latin-1")
        self.assertIn('ds="RESET"', log)
        self.assertNotRegex(log, r'code="6" ds="SYSTEM\.XML"')


if __name__ == "__main__":
    unittest.main()
