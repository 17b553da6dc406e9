"""A schedule entry whose date or time cannot be read is refused when the schedule loads, with a
LOG.XML entry (code 3) that names the file, the entry and the value (a long one cut, and marked
"..."); a run of a schedule none of whose entries can be read answers its failure (80 0C: 1;
legacy 0C of a legacy schedule whose only record is no date: 2), and one with a good entry beside
a bad one runs it: its message goes into the playlist and shows. A schedule that does not parse names the line where it broke, as
Python's own expat tells it, and one with a value past the 1,024 characters a value may have says
so. LOG.XML and PLAYLIST.XML are read over Kest, with ElementTree.

A host's schedule that does not load (a broken tag, a value of 5,000 digits, a file over 1.5 MB)
is kept as it was sent, on the card or, without one, in the flash, and a run of it changes
nothing: each run answers 1 and LOG.XML says why, the file reads back over Kest byte for byte,
DIRECTORY.XML lists it once and nothing else under its name (the flash image, read after the
controller has stopped, holds no other copy), SYSTEM.XML still names the schedule that runs, and
that schedule's next window opens on time: the message it adds then comes into the playlist and
shows."""
import calendar
import os
import sys
import unittest
import xml.etree.ElementTree as ET
import xml.parsers.expat as expat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import wait_until  # noqa: E402
from test_kest_large_uploads import MULTIPLIER, upload as long_upload  # noqa: E402
from test_kest_stall import Boot, card_file  # noqa: E402

MESSAGE = b'<MS type="RGB32K"><FR ht="3"><WD><FO clr="992"/>GOOD</WD></FR></MS>'
MASKS = 'dow="0x7f" dom="0xffffffff" moy="0xfff"'
ALL_DAY = 'srtt="00:00" stpt="23:59" srtd="01/01/00" stpd="12/31/99" ' + MASKS


def schedule(*entries):
    return ("<SCH>\r\n" + "".join('<ENT own="0">%s</ENT>\r\n' % e for e in entries) + "</SCH>\r\n").encode()


NOON = schedule('<MS ms="GOOD.FYM" apr="APP"/><TIME srtt="noon" stpt="1pm" srtd="2024-01-01" stpd="12/31/30" %s/>'
                % MASKS)
MIXED = schedule('<MS ms="GOOD.FYM" apr="APP"/><TIME %s/>' % ALL_DAY,
                 '<DIM mod="MAN" val="40"/><TIME srtt="22:00" stpt="23:59" srtd="2024-01-01" stpd="12/31/30" %s/>'
                 % MASKS)
# A day-of-month mask of 200 digits: the value it names is shown cut, and marked so.
WIDE = schedule('<MS ms="GOOD.FYM" apr="APP"/><TIME srtt="00:00" stpt="23:59" srtd="01/01/00" stpd="12/31/99" '
                'dow="0x7f" dom="0x%s" moy="0xfff"/>' % ("f" * 198))
BROKEN = b'<SCH>\r\n<ENT own="0"><STB/><ALW/></ENT>\r\n<ENT own="0"><STB/><ALW/></EN>\r\n</SCH>\r\n'
# One legacy record: a message from 13/1 (no month) to 12/31, every weekday.
LEGACY = bytes([1, 0, 13, 1, 0, 0, 12, 31, 23, 59, 0x7F]) + b"GOOD".ljust(21, b"\x00")
# A running schedule: GOOD.FYM all day, LATER.FYM from 12:00 on 15 January 2026, shown at once.
LATER = b'<MS type="RGB32K"><FR ht="3"><WD><FO clr="992"/>LATER</WD></FR></MS>'
RUNNING = schedule('<MS ms="GOOD.FYM" apr="APP"/><ALW/>',
                   '<MS ms="LATER.FYM" apr="IMM"/><TIME srtt="12:00" stpt="23:59" srtd="01/15/26" stpd="01/15/26" %s/>'
                   % MASKS)
# Schedules that do not load: a broken tag, a value too long to read, a file over 1,572,864 bytes.
S28 = b'<SCH>\r\n<ENT own="0"><DIM mod="MAN" val="40"/><ALW/></ENT>\r\n<ENT own="0"><STB/><ALW/></EN>\r\n</SCH>\r\n'
LONG = schedule('<MS ms="GOOD.FYM" apr="APP" exp="%s"/><ALW/>' % ("9" * 5000))
BIG = schedule(*["<STB/><ALW/>"] * 47700)


def expat_error(document):
    """Where and why Python's expat stops on the document: "line N: text"."""
    parser = expat.ParserCreate()
    try:
        parser.Parse(document, True)
    except expat.ExpatError as e:
        return "line %d: %s" % (e.lineno, expat.ErrorString(e.code))
    raise AssertionError("the document parses")


def events(client):
    """(code, text) of every LOG.XML entry."""
    _, data, _ = kest.retrieve(client, "LOG.XML")
    assert data is not None, "LOG.XML could not be retrieved"
    return [(int(e.get("code")), e.get("ds")) for e in ET.fromstring(data).iter("ENT")]


def playlist(client):
    """(name, own) of each PLAYLIST.XML entry; None when it cannot be retrieved."""
    _, data, _ = kest.retrieve(client, "PLAYLIST.XML")
    return data is not None and [(e.get("name"), e.get("own")) for e in ET.fromstring(data).iter("ENT")]


class ScheduleRefusals(unittest.TestCase):
    def test_values_that_cannot_be_read_are_refused_and_said(self):
        boot = Boot()
        self.addCleanup(boot.close)
        c = boot.tcp
        for name, data in (("GOOD.FYM", MESSAGE), ("NOON.FYQ", NOON), ("MIXED.FYQ", MIXED), ("BROKEN.FYQ", BROKEN),
                           ("WIDE.FYQ", WIDE)):
            self.assertEqual(kest.upload(c, name, data)[-1], 0, name)

        with self.subTest("an entry that cannot be read"):
            # Its one entry cannot be read: the run fails, and LOG.XML says which entry and why.
            self.assertEqual(kest.run_schedule(c, "NOON.FYQ"), 1)
            self.assertIn((3, "NOON.FYQ entry 1 (line 2) refused: srtt 'noon' is not a time HH:MM"),
                          events(c))

        with self.subTest("a value shown cut"):
            self.assertEqual(kest.run_schedule(c, "WIDE.FYQ"), 1)
            self.assertIn((3, "WIDE.FYQ entry 1 (line 2) refused: dom '0xffffffffffffff...' is not a mask "
                              "0x0-0xffffffff"), events(c))

        with self.subTest("a good entry beside a refused one"):
            # The good entry runs beside the refused one: its message goes in and shows.
            self.assertEqual(kest.run_schedule(c, "MIXED.FYQ"), 0)
            logged = events(c)
            self.assertEqual(logged[-1], (4, "MIXED.FYQ"), "the schedule started")
            self.assertEqual(wait_until(lambda: playlist(c)), [("GOOD.FYM", "1")])
            wait_until(lambda: (kest.running_message(c) or ("",))[0] == "GOOD.FYM",
                       failure="the schedule's message never showed")
            self.assertIn((3, "MIXED.FYQ entry 2 (line 3) refused: srtd '2024-01-01' is not a date MM/DD/YY"),
                          logged)

        with self.subTest("a file that does not parse"):
            # The line where it broke, as expat tells it.
            self.assertEqual(expat_error(BROKEN), "line 3: mismatched tag")
            self.assertEqual(kest.run_schedule(c, "BROKEN.FYQ"), 1)
            logged = events(c)
            self.assertIn((0, "ParseFile Error"), logged)
            self.assertIn((0, "BROKEN.FYQ " + expat_error(BROKEN)), logged)

        with self.subTest("a legacy schedule"):
            # Its only record is no date: legacy 0C answers 2.
            self.assertEqual(kest.legacy_upload(c, 11, "BADSCHED", LEGACY), [0, 0])
            self.assertEqual(kest.legacy_status(c, [12]), 2)
            self.assertIn((3, "BADSCHED.OSC record 1 refused: 13/1 0:00 to 12/31 23:59 is not a date and time"),
                          events(c))


class KeptSchedules(unittest.TestCase):
    """Each store in a controller of its own: the card, and the flash of one without a card."""

    def test_a_schedule_that_does_not_load_is_kept_as_sent_and_its_run_changes_nothing(self):
        self.assertGreater(len(BIG), 1572864)
        for store, cfg in (("card", ""), ("flash", 'sdmode="10"')):
            with self.subTest(store=store):
                boot = Boot(cfg='mult="%d" %s' % (MULTIPLIER, cfg))
                try:
                    self.kept(boot, store)
                finally:
                    boot.close()

    def kept(self, boot, store):
        # The one connection (the port serves one client at a time), with long frames for the large file.
        c = boot.tcp
        c.multiplier, c.timeout = MULTIPLIER, 30.0
        # 08:00 on the wall (zone 0, no daylight saving in January): LATER.FYM's window is hours away.
        self.assertEqual(kest.set_time(c, calendar.timegm((2026, 1, 15, 8, 0, 0))), 0)
        for name, data in (("GOOD.FYM", MESSAGE), ("LATER.FYM", LATER), ("GOOD.FYQ", RUNNING)):
            self.assertEqual(kest.upload(c, name, data)[-1], 0, name)
        self.assertEqual(kest.run_schedule(c, "GOOD.FYQ"), 0)
        wait_until(lambda: playlist(c) == [("GOOD.FYM", "1")], failure="GOOD.FYQ never added its message")

        bad = (
            ("S28.FYQ", S28, [(3, "S28.FYQ"), (0, "S28.FYQ " + expat_error(S28))]),
            ("LONG.FYQ", LONG, [(3, "LONG.FYQ"), (0, "ParseFile Error"),
                                (0, "LONG.FYQ line 2: a value longer than 1024 characters")]),
            ("BIG.FYQ", BIG, [(3, "BIG.FYQ too large"), (0, "ParseFile Error")]),
        )
        for name, data, why in bad:
            with self.subTest(store=store, name=name):
                self.assertEqual(set(long_upload(c, name, data, False)), {0}, name + " was not uploaded")
                for attempt in (1, 2):
                    # Each run says why, again: the file is as it was sent.
                    before = events(c)
                    self.assertEqual(kest.run_schedule(c, name), 1, "run %d" % attempt)
                    after = events(c)
                    for event in why:
                        self.assertEqual(after.count(event), before.count(event) + 1, "run %d: %r" % (attempt, event))
                    _, back, _ = kest.retrieve(c, name, mode=1)
                    self.assertEqual(back, data, "run %d: %s does not read back as sent" % (attempt, name))
                # One file of the name, where it was sent; nothing of it in the other store.
                _, listing, _ = kest.retrieve(c, "DIRECTORY.XML")
                names = [e.get("name") for e in ET.fromstring(listing).iter("ENT")]
                self.assertEqual([n for n in names if n.endswith(name)], [name])
                # The schedule that ran runs on.
                _, system, _ = kest.retrieve(c, "SYSTEM.XML")
                self.assertEqual(ET.fromstring(system).find("SCH").get("name"), "GOOD.FYQ")
                self.assertEqual(playlist(c), [("GOOD.FYM", "1")])

        # Its next window opens: LATER.FYM comes into the playlist and shows.
        self.assertEqual(kest.set_time(c, calendar.timegm((2026, 1, 15, 11, 59, 55))), 0)
        wait_until(lambda: ("LATER.FYM", "1") in playlist(c), failure="the running schedule's window never opened")
        wait_until(lambda: (kest.running_message(c) or ("",))[0] == "LATER.FYM", failure="LATER.FYM never showed")

        # Read where they are kept, the controller stopped: the files as sent, written once.
        boot.stop()
        for name, data, _ in bad:
            if store == "card":
                self.assertEqual(card_file(boot.state, name), data, name)
                self.assertEqual(tfs_image.copies(boot.state, name), 0, name + " has a copy in the flash")
            else:
                self.assertEqual(tfs_image.read_files(boot.state)[name][0], data, name)
                self.assertEqual(tfs_image.copies(boot.state, name), 1, name + " was written again in the flash")


if __name__ == "__main__":
    unittest.main()
