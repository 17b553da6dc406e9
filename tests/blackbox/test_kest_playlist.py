"""Kest commands that control what the sign shows, seen by an independent client on the uart0
pseudo-terminal: a message uploaded and added to the playlist (PLAYLIST.XML read with mtools, the
message seen in frame.png), removal and move, the clock, dimming, real-time data (read back as
RTD.BIN), frame selection, and the full reset with its clean-up of the flash and the card. The
controller runs in virtual time."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, partition_start, run, wait_until  # noqa: E402
from test_boot_sequence import fsck_problems  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
CONFIG = '<CFG dlog="ON"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
NEWS = ('<MS type="RGB32K"><FR ht="3"><WD x="0" y="0" w="256" h="64"><JS h="C"/><JS v="M"/>'
        '<FO clr="31744"/>NEWS</WD></FR></MS>').encode()
# A message kept in the flash only, in green.
FLASH_ONLY = NEWS.replace(b'clr="31744"', b'clr="992"')
# Flash files the full reset with clean-up option 2 must delete (TIMER.XML, fonts) or keep.
FLASH_FILES = {"TIMER.XML": b"<TIMER/>", "X.FNT": b"font", "KEPT.FYM": b"kept message", "KEPT.BIN": b"kept"}
HOST_TIME = 1700000000  # 2023-11-14 22:13:20 UTC
DAY = 86400


def mtools_target(state):
    image = card_image(state)
    return "%s@@%d" % (image, partition_start(image) * 512)


def card_read(state, name):
    r = subprocess.run(["mtype", "-i", mtools_target(state), "::/" + name], capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def card_names(state):
    r = subprocess.run(["mdir", "-b", "-i", mtools_target(state), "::/"], capture_output=True, env=MTOOLS_ENV,
                       text=True)
    return sorted(os.path.basename(line.rstrip("/")) for line in r.stdout.splitlines() if line.strip())


def playlist_entries(state):
    """[(name, id, exp)] of PLAYLIST.XML on the card."""
    text = (card_read(state, "PLAYLIST.XML") or b"").decode("latin-1")
    return [(m.group(1), int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r'<ENT name="([^"]*)"[^>]* id="(\d+)"[^>]* exp="(\d+)"', text)]


def lit_pixels(state, colour):
    """The pixels of frame.png of that colour (0 red, 1 green, 2 blue)."""
    try:
        with Image.open(os.path.join(state, "frame.png")) as loaded:
            return sum(1 for p in loaded.convert("RGB").getdata()
                       if p[colour] >= 200 and all(p[c] < 40 for c in range(3) if c != colour))
    except (OSError, ValueError):
        return 0


def red_pixels(state):
    return lit_pixels(state, 0)


def served_client(state):
    """A Kest client on serial port 1 once the controller serves it: the modem check ended and a
    ping answered. The port is served only after the boot has written its files and flushed the
    card."""
    client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
    assert kest.end_modem_check(client.transport), "the modem check never ended"
    for _ in range(10):
        if client.ping() is not None:
            return client
    client.close()
    raise AssertionError("serial port 1 never answered a ping")


@needs_pillow
class ShowCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        r = run(["--state", cls.state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
        assert r.returncode == 0, r.stdout + r.stderr
        tfs_image.add_file(cls.state, "CONFIG.XML", CONFIG.encode("utf-8"), "p")
        for name, data in FLASH_FILES.items():
            tfs_image.add_file(cls.state, name, data)
        # The volatile message the playlist test adds: the display drops an entry it cannot open.
        tfs_image.add_file(cls.state, "VOLATILE\\V.FYM", NEWS)
        cls.controller = Controller(cls.state, "--time", "virtual")
        cls.controller.wait_for("Executing RW7305916")
        cls.client = served_client(cls.state)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def test_a_playlist_the_host_builds_and_takes_apart(self):
        state, client = self.state, self.client
        self.assertEqual(kest.set_time(client, HOST_TIME, option=1), 6)
        self.assertEqual(kest.set_time(client, HOST_TIME), 0)
        self.assertEqual(set(kest.upload(client, "NEWS.FYM", NEWS)), {0})
        # A day: while the test waits for frame.png and reads the card between its commands, the
        # controller's clock runs on (nothing passes between them), and the entry must stay for
        # the whole test.
        status, news_id = kest.add_to_playlist(client, "NEWS.FYM", mode=1, duration=DAY)
        self.assertEqual(status, 0)
        self.assertNotEqual(news_id, 0)
        entries = playlist_entries(state)
        self.assertEqual([(name, entry) for name, entry, _ in entries], [("NEWS.FYM", news_id)])
        # The entry expires its duration after the clock's time when it was added.
        self.assertTrue(HOST_TIME + DAY <= entries[0][2] < HOST_TIME + DAY + 3600, entries)
        wait_until(lambda: red_pixels(state) > 30, 30, "frame.png never showed the message")
        self.assertEqual(kest.running_message(client)[0], "NEWS.FYM")

        cases = [
            # (fields, reply, names in PLAYLIST.XML afterwards)
            (dict(option=4, mode=1), (0, news_id), ["NEWS.FYM"]),
            (dict(option=0, mode=1), None, ["NEWS.FYM", "NEWS.FYM"]),
            ({"name": "MISSING.FYM", "mode": 1}, (1, 0), ["NEWS.FYM", "NEWS.FYM"]),
            ({"name": "VOLATILE\\V.FYM", "mode": 1}, None, ["NEWS.FYM", "NEWS.FYM", "VOLATILE\\V.FYM"]),
        ]
        ids = [news_id]
        for fields, reply, names in cases:
            fields = dict(fields)
            name = fields.pop("name", "NEWS.FYM")
            with self.subTest(name=name, fields=fields):
                got = kest.add_to_playlist(client, name, **fields)
                if reply is None:
                    self.assertEqual(got[0], 0)
                    self.assertNotIn(got[1], ids + [0])
                    ids.append(got[1])
                else:
                    self.assertEqual(got, reply)
                self.assertEqual([n for n, _, _ in playlist_entries(state)], names)

        self.assertEqual(kest.move_in_playlist(client, "NEWS.FYM", news_id, 2, option=1), 6)
        self.assertEqual(kest.move_in_playlist(client, "NEWS.FYM", ids[2], 2), 1)
        self.assertEqual(kest.move_in_playlist(client, "NEWS.FYM", news_id, 2), 0)
        self.assertEqual([entry for _, entry, _ in playlist_entries(state)], [ids[1], ids[2], news_id])
        removals = [
            # (name, id, option, status, names left)
            ("NEWS.FYM", news_id, 2, 6, ["NEWS.FYM", "VOLATILE\\V.FYM", "NEWS.FYM"]),
            ("NEWS.FYM", 12345, 0, 1, ["NEWS.FYM", "VOLATILE\\V.FYM", "NEWS.FYM"]),
            ("VOLATILE\\V.FYM", ids[2], 0, 0, ["NEWS.FYM", "NEWS.FYM"]),
            ("NEWS.FYM", 0, 0, 0, []),
            ("NEWS.FYM", 0, 0, 1, []),
        ]
        for name, entry, option, status, left in removals:
            with self.subTest(remove=name, entry=entry, option=option):
                self.assertEqual(kest.remove_from_playlist(client, name, entry, option), status)
                self.assertEqual([n for n, _, _ in playlist_entries(state)], left)
        self.assertEqual(card_read(state, "NEWS.FYM"), NEWS)
        # Option 1 deletes the file even when no entry matched.
        self.assertEqual(kest.remove_from_playlist(client, "NEWS.FYM", 0, 1), 1)
        self.assertIsNone(card_read(state, "NEWS.FYM"))

    def test_b_a_name_is_taken_where_the_display_reads_it(self):
        """The playlist add (80 07) and the node firmware load (80 1E) find a name alike: a whole
        name, on the card, else in the flash, and with "_FLASH\\" in the flash. Before, an add
        matched flash names by their first characters ("K", "KE", "CONFIG" and "FM" were added)
        and refused "_FLASH\\" names, which the node load looked for on the card."""
        state, client = self.state, self.client
        self.assertEqual(set(kest.upload(client, "_FLASH\\FM.FYM", FLASH_ONLY)), {0})
        self.assertEqual(set(kest.upload(client, "CARD.FYM", NEWS)), {0})
        # (name, whether a file is found: 80 07 answers 0 and 80 1E 18, not an image; else both 1)
        cases = [("K", False), ("KE", False), ("CONFIG", False), ("FM", False), ("FM.FYM", True),
                 ("_FLASH\\FM.FYM", True), ("_FLASH\\FM", False),
                 ("CARD.FYM", True), ("_FLASH\\CARD.FYM", False), ("NOWHERE.FYM", False)]
        for name, found in cases:
            with self.subTest(name=name):
                status, entry = kest.add_to_playlist(client, name)
                self.assertEqual(status, 0 if found else 1)
                if found:
                    self.assertEqual(kest.remove_from_playlist(client, name, entry), 0)
                self.assertEqual(kest.device_bootload(client, name), 18 if found else 1)
        self.assertEqual(playlist_entries(state), [])
        self.assertEqual(kest.remove_from_playlist(client, "CARD.FYM", 0, 1), 1)

    def test_c_a_message_kept_in_the_flash_only_plays_with_a_card_in(self):
        """A message kept in the flash only plays from there with a card in, listed under its
        name and as "_FLASH\\FM.FYM", and STATUS.XML names it. Before, the display read a listed
        flash-only name from the card: a dark frame, STATUS.XML naming it all the same, and
        LOG.XML code 3. A name both stores hold plays the card's copy (red), and "_FLASH\\" in
        front of it the flash's (green)."""
        state, client = self.state, self.client
        self.assertEqual(set(kest.upload(client, "_FLASH\\FM.FYM", FLASH_ONLY)), {0})
        self.assertEqual(set(kest.upload(client, "_FLASH\\BOTH.FYM", FLASH_ONLY)), {0})
        self.assertEqual(set(kest.upload(client, "BOTH.FYM", NEWS)), {0})
        red, green = 0, 1
        for name, colour in (("FM.FYM", green), ("_FLASH\\FM.FYM", green), ("BOTH.FYM", red),
                             ("_FLASH\\BOTH.FYM", green)):
            with self.subTest(shown=name):
                status, entry = kest.add_to_playlist(client, name, mode=3)
                self.assertEqual(status, 0)
                wait_until(lambda: (kest.running_message(client) or ("",))[:2] == (name, entry), 30,
                           "%s never showed" % name)
                wait_until(lambda: lit_pixels(state, colour) > 30, 30, "frame.png never showed %s's frames" % name)
                opened, status_xml, _ = kest.retrieve(client, "STATUS.XML")
                self.assertEqual(opened.status, 0)
                self.assertEqual(re.search(rb' ms="([^"]*)"', status_xml).group(1).decode(), name)
                self.assertEqual(kest.remove_from_playlist(client, name, entry), 0)
        log = (card_read(state, "LOG.XML") or b"").decode("latin-1")
        self.assertNotIn('ds="FM.FYM"', log, "a message listed and not shown")

    def test_d_a_schedule_is_taken_where_a_message_would_be(self):
        """A schedule kept in the flash only runs with a card in, under its name and as
        "_FLASH\\FS.FYQ"; "_FLASH\\" in front of a schedule only the card holds finds none. Before,
        both runs of the flash's schedule were answered 1 with LOG.XML code 6 ("no such file")."""
        client = self.client
        schedule = b'<SCH><ENT own="0"><OUT/><ALW/></ENT></SCH>'
        self.assertEqual(set(kest.upload(client, "_FLASH\\FS.FYQ", schedule)), {0})
        self.assertEqual(set(kest.upload(client, "CARDS.FYQ", schedule)), {0})
        run = bytes([0x80, 12, 0])
        for name, found in (("FS.FYQ", True), ("_FLASH\\FS.FYQ", True), ("_FLASH\\CARDS.FYQ", False)):
            with self.subTest(name=name):
                self.assertEqual(kest.status_of(client, run + kest.name_field(name)), 0 if found else 1)
                if found:
                    opened, status_xml, _ = kest.retrieve(client, "STATUS.XML")
                    self.assertEqual(opened.status, 0)
                    self.assertEqual(re.search(rb' sch="([^"]*)"', status_xml).group(1).decode(), name)
        self.assertEqual(kest.status_of(client, bytes([0x80, 13])), 0)

    def test_dimming_display_mode_and_an_empty_schedule_stop(self):
        client = self.client
        self.assertEqual(kest.set_dimming(self.client, False, 0), 3)
        self.assertEqual(kest.set_dimming(self.client, False, 40), 0)
        self.assertEqual(kest.set_dimming(self.client, True, 0), 0)
        self.assertEqual(kest.status_of(client, bytes([0x80, 13])), 0)
        self.assertEqual(kest.status_of(client, bytes([0x80, 12, 1]) + kest.name_field("A.FYQ")), 6)
        self.assertEqual(kest.status_of(client, bytes([0x80, 12, 0]) + kest.name_field("MISSING.FYQ")), 1)
        self.assertEqual(kest.status_of(client, bytes([0x80, 10])), 0)
        self.assertEqual(kest.set_display_mode(client, 1), 0)
        # Calibration: a colour kind that is none of the four, a face past the display's.
        self.assertEqual(kest.status_of(client, bytes([0x80, 28, 3, 0, 1, 2, 3])), 3)
        self.assertEqual(kest.status_of(client, bytes([0x80, 32, 0, 200])), 3)
        self.assertEqual(kest.status_of(client, bytes([0x80, 27, 0]) + bytes(12)), 0)

    def test_real_time_data_lands_in_the_buffer_or_is_refused(self):
        client = self.client
        cases = [
            # (offset, data, deferred, length field, status)
            (19990, b"A" * 20, False, None, 2),
            (19980, b"0123456789abcdefghij", False, None, 0),
            (100, b"deferred", True, None, 0),
            (200, b"short", False, 300, 2),  # the count runs past the frame
        ]
        for offset, data, deferred, length, status in cases:
            with self.subTest(offset=offset, deferred=deferred, length=length):
                self.assertEqual(kest.send_rtd(client, offset, data, deferred, length), status)
        opened, rtd, _ = kest.retrieve(client, "RTD.BIN")
        self.assertIsNotNone(rtd, opened)
        self.assertEqual(rtd[19980:20000], b"0123456789abcdefghij")
        self.assertNotEqual(rtd[200:205], b"short")

    def test_select_frame_of_a_missing_message(self):
        self.assertEqual(kest.select_frame(self.client, 0, "NOSUCH.FYM"), 1)

    def test_z_full_reset_cleans_the_flash_and_the_card(self):
        state, client = self.state, self.client
        system_xml = card_read(state, "SYSTEM.XML")
        self.assertIsNotNone(system_xml)
        self.assertEqual(kest.reset_display(client, clean_up=2), 0)
        self.controller.wait_for("Executing RW7305916", count=2, timeout=60)
        # The flash and the card are read once the boot after the reset is over: while it runs it
        # writes its files (a cluster taken, its directory entry not yet written).
        served_client(state).close()
        files = tfs_image.read_files(state)
        self.assertNotIn("TIMER.XML", files)
        self.assertNotIn("X.FNT", files)
        self.assertIn("KEPT.FYM", files)
        self.assertIn("KEPT.BIN", files)
        self.assertEqual(files["SYSTEM.XML"][0], system_xml)
        self.assertEqual(fsck_problems(card_image(state)), [])


if __name__ == "__main__":
    unittest.main()
