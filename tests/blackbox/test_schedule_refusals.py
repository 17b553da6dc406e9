"""A schedule entry whose date or time cannot be read is refused when the schedule loads, with a
LOG.XML entry (code 3) that names the file, the entry and the value; a run of a schedule none of
whose entries can be read answers its failure (80 0C: 1; legacy 0C of a legacy schedule whose
only record is no date: 2), and one with a good entry beside a bad one runs it: its message goes
into the playlist and shows. A schedule that does not parse names the line where it broke, as
Python's own expat tells it. LOG.XML and PLAYLIST.XML are read over Kest, with ElementTree."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET
import xml.parsers.expat as expat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import wait_until  # noqa: E402
from test_kest_stall import Boot  # noqa: E402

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
BROKEN = b'<SCH>\r\n<ENT own="0"><STB/><ALW/></ENT>\r\n<ENT own="0"><STB/><ALW/></EN>\r\n</SCH>\r\n'
# One legacy record: a message from 13/1 (no month) to 12/31, every weekday.
LEGACY = bytes([1, 0, 13, 1, 0, 0, 12, 31, 23, 59, 0x7F]) + b"GOOD".ljust(21, b"\x00")


def expat_error(document):
    """Where and why Python's expat stops on the document: "line N: text"."""
    parser = expat.ParserCreate()
    try:
        parser.Parse(document, True)
    except expat.ExpatError as e:
        return "line %d: %s" % (e.lineno, expat.ErrorString(e.code))
    raise AssertionError("the document parses")


class ScheduleRefusals(unittest.TestCase):
    def events(self, client):
        """(code, text) of every LOG.XML entry."""
        _, data, _ = kest.retrieve(client, "LOG.XML")
        self.assertIsNotNone(data, "LOG.XML could not be retrieved")
        return [(int(e.get("code")), e.get("ds")) for e in ET.fromstring(data).iter("ENT")]

    def test_values_that_cannot_be_read_are_refused_and_said(self):
        boot = Boot()
        self.addCleanup(boot.close)
        c = boot.tcp
        for name, data in (("GOOD.FYM", MESSAGE), ("NOON.FYQ", NOON), ("MIXED.FYQ", MIXED), ("BROKEN.FYQ", BROKEN)):
            self.assertEqual(kest.upload(c, name, data)[-1], 0, name)

        with self.subTest("an entry that cannot be read"):
            # Its one entry cannot be read: the run fails, and LOG.XML says which entry and why.
            self.assertEqual(kest.run_schedule(c, "NOON.FYQ"), 1)
            self.assertIn((3, "NOON.FYQ entry 1 (line 2) refused: srtt 'noon' is not a time HH:MM"),
                          self.events(c))

        with self.subTest("a good entry beside a refused one"):
            # The good entry runs beside the refused one: its message goes in and shows.
            self.assertEqual(kest.run_schedule(c, "MIXED.FYQ"), 0)
            events = self.events(c)
            self.assertEqual(events[-1], (4, "MIXED.FYQ"), "the schedule started")

            def added():
                _, data, _ = kest.retrieve(c, "PLAYLIST.XML")
                return data is not None and [(e.get("name"), e.get("own")) for e in ET.fromstring(data).iter("ENT")]
            self.assertEqual(wait_until(added), [("GOOD.FYM", "1")])
            wait_until(lambda: (kest.running_message(c) or ("",))[0] == "GOOD.FYM",
                       failure="the schedule's message never showed")
            self.assertIn((3, "MIXED.FYQ entry 2 (line 3) refused: srtd '2024-01-01' is not a date MM/DD/YY"),
                          events)

        with self.subTest("a file that does not parse"):
            # The line where it broke, as expat tells it.
            self.assertEqual(expat_error(BROKEN), "line 3: mismatched tag")
            self.assertEqual(kest.run_schedule(c, "BROKEN.FYQ"), 1)
            events = self.events(c)
            self.assertIn((0, "ParseFile Error"), events)
            self.assertIn((0, "BROKEN.FYQ " + expat_error(BROKEN)), events)

        with self.subTest("a legacy schedule"):
            # Its only record is no date: legacy 0C answers 2.
            self.assertEqual(kest.legacy_upload(c, 11, "BADSCHED", LEGACY), [0, 0])
            self.assertEqual(kest.legacy_status(c, [12]), 2)
            self.assertIn((3, "BADSCHED.OSC record 1 refused: 13/1 0:00 to 12/31 23:59 is not a date and time"),
                          self.events(c))

if __name__ == "__main__":
    unittest.main()
