"""Which clock each place that shows a time uses (docs/config.md, "Where each time shows"), read
from the real signfw in virtual time. The board's clock starts at 2026-07-15 12:00:00 local
standard time in a zone five hours west of UTC (CONFIG.XML TIME zn="-300"), with the factory
daylight-saving rule, which puts the day in summer time: one moment is then 12:00 on the board's
clock, 13:00 on the wall and 17:00 UTC. Each place's reading is turned back into the board's
standard time by the relation the page gives it, with Python's datetime, and must lie between two
readings of the console's `date` taken before and after it. A schedule window is kept in
wall-clock time, and a message's time field shows the wall clock (its "%Q" the internet time,
counted from UTC). A zone changed by an uploaded CONFIG.XML moves UTC and not the board's clock,
until the clock is set again."""
import calendar
import datetime
import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import SIGNFW, Controller, booted_state, wait_until  # noqa: E402
from test_card_clock import card_stamps  # noqa: E402
from test_clock_lead import console_date  # noqa: E402

START = datetime.datetime(2026, 7, 15, 12, 0, 0)  # the board's clock: local standard time
ZONE = datetime.timedelta(minutes=-300)  # local standard time minus UTC
SUMMER = datetime.timedelta(hours=1)  # the daylight-saving hour, which 15 July has
# The card keeps its stamps in steps of two seconds.
GRAIN = datetime.timedelta(seconds=2)

# The board's standard time of what each clock shows.
STANDARD_OF = {
    "standard": lambda shown: shown,
    "wall": lambda shown: shown - SUMMER,
    "UTC": lambda shown: shown + ZONE,
    "UTC and the summer hour": lambda shown: shown + ZONE - SUMMER,
}


def rtc_starting_at(standard):
    """The monitor's clock file of a state folder whose clock starts at that standard time."""
    return ("offset_ms 0\nrestart_base_ms %d\n" % (calendar.timegm(standard.timetuple()) * 1000)).encode()


def seconds(value):
    """Seconds since 1970 counted as UTC, as the controller's files give them."""
    return datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(value))


def entry_attribute(xml, name, attribute):
    """An attribute of the ENT element with that name."""
    for e in ET.fromstring(xml).iter("ENT"):
        if e.get("name") == name:
            return e.get(attribute)
    raise AssertionError("no ENT %s in\n%s" % (name, xml))


def flash_listing_stamp(state, name):
    """The "Modified (UTC)" column of `signfw flash ls` for a file."""
    out = subprocess.run([SIGNFW, "--state", state, "flash", "ls"], capture_output=True, text=True).stdout
    m = re.search(r"^ %s .* (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)$" % re.escape(name), out, re.M)
    if m is None:
        raise AssertionError("flash ls shows no %s:\n%s" % (name, out))
    return datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")


def time_window(start, stop):
    return ('<TIME srtt="%s" stpt="%s" srtd="01/01/26" stpd="12/31/26" dow="0x7f" dom="0xffffffff"'
            ' moy="0xfff"/>' % (start, stop))


# Two entries, an hour apart: one window in wall-clock time, one in the board's standard time.
WINDOWS = ('<SCH>\r\n<ENT own="0"><MS ms="WALL.FYM" apr="APP"/>%s</ENT>\r\n'
           '<ENT own="0"><MS ms="STANDARD.FYM" apr="APP"/>%s</ENT>\r\n</SCH>\r\n'
           % (time_window("13:00", "13:59"), time_window("12:00", "12:59"))).encode()


class TimePlaces(unittest.TestCase):
    def boot(self, config):
        state = booted_state(self)
        tfs_image.add_file(state, "CONFIG.XML", config, "p")
        with open(os.path.join(state, "monitor.rtc"), "wb") as f:
            f.write(rtc_starting_at(START))
        controller = Controller(state, "--time", "virtual")
        self.addCleanup(controller.close)
        controller.wait_for_network_test()
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001))
        self.addCleanup(client.close)
        return state, controller, client

    def test_each_place_shows_the_clock_its_page_names(self):
        state, controller, client = self.boot(b'<CFG dlog="ON"><TIME zn="-300"/></CFG>')
        before = console_date(controller)
        self.assertTrue(START <= before < START + SUMMER, "the console's date shows no standard time: %s" % before)

        readings = []  # (place, the clock it shows, the time shown)
        status = kest.retrieve(client, "STATUS.XML")
        self.assertEqual(status[0].status, 0)
        clock = ET.fromstring(status[1]).find("TIME")
        self.assertEqual((clock.get("zn"), clock.get("dst"), clock.get("dsta")), ("-300", "1", "1"))
        readings.append(("STATUS.XML TIME sec", "UTC", seconds(clock.get("sec"))))
        readings.append(("a report's retrieval open", "UTC", seconds(status[0].time)))
        legacy = kest.legacy(client, bytes([0x02]) + bytes(7))
        self.assertIsNotNone(legacy, "no answer to the legacy status")
        second, minute, hour, day, month, year = legacy[27:33]
        readings.append(("the legacy status (02)", "wall",
                         datetime.datetime(1900 + year, month + 1, day, hour, minute, second)))

        self.assertEqual(kest.run_schedule(client, "NOT.TXT"), 1)  # an event: code 3, "NOT A SCHEDULE"
        log = kest.retrieve(client, "LOG.XML")[1].decode()
        refused = [e for e in ET.fromstring(log).iter("ENT") if e.get("ds") == "NOT A SCHEDULE NOT.TXT"]
        self.assertTrue(refused, log)
        readings.append(("LOG.XML sec", "standard", seconds(refused[-1].get("sec"))))
        debug = kest.retrieve(client, "Debug.log")[1].decode(errors="replace")
        stamps = re.findall(r"^(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)   FYN_CMND_RUN_SCHEDULE", debug, re.M)
        self.assertTrue(stamps, debug[-2000:])
        readings.append(("Debug.log", "wall", datetime.datetime.strptime(stamps[-1], "%m/%d/%Y %H:%M:%S")))

        # Stamp 0: the time of the upload.
        for name in ("_FLASH\\STAMP.TXT", "STAMP.TXT"):
            self.assertEqual(set(kest.upload(client, name, b"stamped at the upload", stamp=0)), {0}, name)
        flash_file = kest.retrieve(client, "_FLASH\\STAMP.TXT")[0]
        readings.append(("a flash file's retrieval open", "UTC", seconds(flash_file.time)))
        directory = kest.retrieve(client, "DIRECTORY.XML")[1].decode()
        readings.append(("DIRECTORY.XML flash file sec", "UTC",
                         seconds(entry_attribute(directory, "_FLASH\\STAMP.TXT", "sec"))))
        readings.append(("DIRECTORY.XML card file sec", "UTC and the summer hour",
                         seconds(entry_attribute(directory, "STAMP.TXT", "sec"))))

        for name, data in (("WALL.FYM", b"<MS><FR><WD>W</WD></FR></MS>"),
                           ("STANDARD.FYM", b"<MS><FR><WD>S</WD></FR></MS>"), ("WINDOWS.FYQ", WINDOWS)):
            self.assertEqual(set(kest.upload(client, name, data)), {0}, name)
        self.assertEqual(kest.run_schedule(client, "WINDOWS.FYQ"), 0)
        with self.subTest(place="a schedule's TIME window", clock="wall"):
            playlist = wait_until(lambda: (lambda text: text if "FYM" in text else None)(
                kest.retrieve(client, "PLAYLIST.XML")[1].decode()), 30.0,
                failure="neither window put its message into the playlist")
            # Both entries are looked at in the same tick.
            self.assertIn("WALL.FYM", playlist)
            self.assertNotIn("STANDARD.FYM", playlist, "the window in standard time holds")
        status = ET.fromstring(kest.retrieve(client, "STATUS.XML")[1])
        readings.append(("STATUS.XML tstamp", "UTC", seconds(status.get("tstamp"))))
        system = ET.fromstring(kest.retrieve(client, "SYSTEM.XML")[1])
        readings.append(("SYSTEM.XML SCH tstamp", "UTC", seconds(system.find("SCH").get("tstamp"))))

        after = console_date(controller)
        self.assertLess(after, START + SUMMER, "the board's clock ran past the schedule's windows")
        client.close()
        controller.close()
        # Read offline: a peer that keeps quiet for a second lets the controller's clock run free.
        readings.append(("the card's stamp", "UTC", card_stamps(state)["/STAMP.TXT"]))
        readings.append(("flash ls", "UTC", flash_listing_stamp(state, "STAMP.TXT")))

        for place, name, shown in readings:
            with self.subTest(place=place, clock=name):
                standard = STANDARD_OF[name](shown)
                self.assertTrue(before - GRAIN <= standard <= after,
                                "%s shows %s: as %s time that is %s standard, not between %s and %s"
                                % (place, shown, name, standard, before, after))

    @unittest.skipUnless(play.available(), "needs dosfstools and mtools")
    @needs_pillow
    def test_a_time_field_shows_the_wall_clock(self):
        def picture(text):
            return "".join(oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, text)]).rows())

        day = [datetime.datetime(2026, 7, 15) + datetime.timedelta(minutes=m) for m in range(24 * 60)]
        clock_faces = {picture(t.strftime("%H:%M")): t.strftime("%H:%M") for t in day}
        beats = {picture(str(b)): str(b) for b in range(1000)}
        # The run lasts some 18 s of the controller's time from 12:00:00 standard, 17:00:00 UTC.
        fields = [
            ('<TIME fmt="%H:%M"/>', clock_faces, {"13:00"}),
            # A field's own zone is read and changes nothing.
            ('<TIME fmt="%H:%M" zn="0"/>', clock_faces, {"13:00"}),
            # The internet time: beats of 86.4 s from midnight at UTC + 1.
            ('<TIME fmt="%Q"/>', beats, {"750"}),
        ]
        font = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}
        for field, faces, expected in fields:
            with self.subTest(field=field):
                message = ('<MS type="MONO1"><FR ht="30"><WD x="0" y="0" w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>'
                           '%s</WD></FR></MS>' % field).encode()
                p = play.Play(play.config(8, 32, "MONO1", '<TIME zn="-300"/>'),
                              dict(font, **{"CLOCK.FYM": message, "PLAYLIST.XML": play.playlist("CLOCK.FYM")}), 10,
                              state_files={"monitor.rtc": rtc_starting_at(START)})
                self.assertEqual(p.returncode, 0, p.stderr)
                shown = {faces.get("".join(f.lit())) for f in p.port(0)} - {None}
                self.assertEqual(shown, expected)

    def test_a_new_zone_moves_utc_until_the_clock_is_set_again(self):
        _, controller, client = self.boot(b'<CFG><TIME zn="0"/></CFG>')

        def utc_now():
            return seconds(ET.fromstring(kest.retrieve(client, "STATUS.XML")[1]).find("TIME").get("sec"))

        before = console_date(controller)
        utc = utc_now()
        after = console_date(controller)
        self.assertTrue(before <= utc <= after, (before, utc, after))  # zone 0: UTC is the standard time
        config = kest.retrieve(client, "CONFIG.XML")[1].replace(b'zn="0"', b'zn="-300"')
        self.assertEqual(set(kest.upload(client, "CONFIG.XML", config)), {0})
        # The board's clock runs on as it was; UTC moves five hours with the zone at once.
        before = console_date(controller)
        self.assertTrue(START <= before < START + SUMMER, "the board's clock moved with the zone: %s" % before)
        utc = utc_now()
        after = console_date(controller)
        self.assertTrue(before <= utc + ZONE <= after, (before, utc, after))
        # Set again to the UTC time of the moment, the clock shows it in the new zone.
        true_utc = START + datetime.timedelta(minutes=30)
        self.assertEqual(kest.set_time(client, calendar.timegm(true_utc.timetuple())), 0)
        shown = console_date(controller)
        self.assertTrue(true_utc + ZONE <= shown < true_utc + ZONE + SUMMER, shown)


if __name__ == "__main__":
    unittest.main()
