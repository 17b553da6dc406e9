"""The real signfw across restarts: the clock runs on through them (a daily automatic reboot
comes once a day, LOG.XML times never go back), a new state folder's clock starts at the host's
local standard time, --frames keeps every frame of every run, and the restarted process keeps
its name."""
import calendar
import datetime
import math
import os
import re
import shutil
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import tfs_image
from signfw_runner import SIGNFW, Controller, StateDir, card_image, run
from test_boot_sequence import boot, flash_times, mtype

STAMP = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")


def seconds(text):
    return calendar.timegm(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").timetuple())


def console_date(c):
    """The monitor's clock, read with the console's "date" command (UTC rules: seconds of the
    local standard time it shows)."""
    before = len(c.output)
    c.type("date")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            c.wait_for("\n", count=c.output.count(b"\n") + 1, timeout=0.5)
        except AssertionError:
            pass
        m = STAMP.search(c.output[before:].decode(errors="replace"))
        if m:
            return seconds(m.group(1))
    raise AssertionError("no answer to date:\n" + c.output.decode(errors="replace"))


class WithZone:
    """TZ set for the programs started inside."""

    def __init__(self, zone):
        self.zone = zone

    def __enter__(self):
        self.saved = os.environ.get("TZ")
        os.environ["TZ"] = self.zone

    def __exit__(self, *exc):
        if self.saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = self.saved


class Clock(unittest.TestCase):
    def test_a_new_clock_starts_at_the_hosts_local_standard_time(self):
        # One hour east of UTC; and a zone in daylight saving time most of the year (its standard
        # time is ten hours east of UTC whatever the season).
        for zone, standard in (("<+01>-1", 3600), ("AEST-10AEDT,M1.1.0,M12.5.0", 36000)):
            with self.subTest(zone=zone), WithZone(zone), StateDir() as state:
                # The clock keeps the host's pace for a minute from the console's start: with
                # the default second of grace, a test held off the processors for a second or
                # two between the boot and "date" found the clock hundreds of seconds ahead of
                # the host's (an idle controller runs free), where the zone's hours are the point.
                with Controller(state, "--time", "virtual", "--peer-grace", "60") as c:
                    c.wait_for("Executing RW7305916")
                    shown = console_date(c)
                    now = time.time()
                self.assertLessEqual(abs(shown - (now + standard)), 60, (shown, now))

    def test_file_times_are_utc_with_the_configured_zone(self):
        with WithZone("<+01>-1"), StateDir() as state:
            boot(state, 3)
            tfs_image.add_file(state, "CONFIG.XML", b'<CFG><TIME dst="0" zn="60"/></CFG>', "p")
            before = time.time()
            boot(state, 10)
            after = time.time()
            times = flash_times(state)
            # The controller writes its configuration back: stamped in UTC (virtual time runs a
            # little ahead of the host clock).
            self.assertLessEqual(before - 5, times["CONFIG.XML"], times)
            self.assertLessEqual(times["CONFIG.XML"], after + 30, times)


@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
class DailyReboot(unittest.TestCase):
    def test_a_daily_reboot_comes_once_a_day_and_log_times_never_go_back(self):
        with WithZone("UTC0"), StateDir() as state:
            boot(state, 3)
            start = time.time()
            reset = math.ceil((start + 120) / 60) * 60
            when = datetime.datetime.fromtimestamp(reset, datetime.timezone.utc)
            config = ('<CFG><TIME dst="0" zn="0"/><AUTORESET startdate="%d/%d/%02d" resettime="%d:%02d" '
                      'frequencydays="1"/></CFG>' % (when.month, when.day, when.year % 100, when.hour, when.minute))
            tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
            # The first day: the run goes on for minutes after the reboot.
            out = boot(state, reset - start + 420)
            self.assertEqual(out.count("Executing RW7305916"), 2, "one restart:\n" + out)
            # The next two days: the clock set to half a minute before the reboot time, and the
            # controller restarted to read it.
            # The run goes on until the test switches the controller off after the fifth boot.
            with Controller(state, "--time", "virtual") as c:
                for day in (1, 2):
                    c.wait_for("Executing RW7305916", count=2 * day - 1)
                    c.type("date " + datetime.datetime.fromtimestamp(reset + day * 86400 - 30, datetime.timezone.utc)
                           .strftime("%Y-%m-%d %H:%M:%S"))
                    c.type("reset")
                    c.wait_for("Executing RW7305916", count=2 * day + 1, timeout=60)
                out = c.wait_for("")
            self.assertEqual(out.count("Executing RW7305916"), 5, out)
            entries = [(int(e.get("code")), int(e.get("sec")), e.get("ds"))
                       for e in ET.fromstring(mtype(card_image(state), "LOG.XML")).iter("ENT")]
            triggered = [sec for code, sec, ds in entries if code == 2 and ds == "AUTO RESET TRIGGERED"]
            self.assertEqual(len(triggered), 3, entries)
            for day, sec in enumerate(triggered):
                self.assertTrue(reset + day * 86400 <= sec <= reset + day * 86400 + 60, (day, sec, reset))
            times = [sec for _, sec, _ in entries]
            self.assertEqual(times, sorted(times), entries)


class Frames(unittest.TestCase):
    def test_frames_of_every_run_are_kept(self):
        with StateDir() as state:
            frames = os.path.join(os.path.dirname(state), "frames")
            with Controller(state, "--time", "virtual", "--frames", frames) as c:
                c.wait_for("Executing RW7305916")
                deadline = time.monotonic() + 20
                while not os.path.exists(os.path.join(frames, "frames.txt")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                c.type("reset")
                c.wait_for("Executing RW7305916", count=2)
                # The second run's first frames, then the controller is switched off.
                seen = os.path.getsize(os.path.join(frames, "frames.txt"))
                deadline = time.monotonic() + 20
                while os.path.getsize(os.path.join(frames, "frames.txt")) == seen and time.monotonic() < deadline:
                    time.sleep(0.05)
            with open(os.path.join(frames, "frames.txt")) as f:
                lines = [line.split() for line in f]
            names = [line[0] for line in lines]
            self.assertEqual(len(names), len(set(names)), names)
            pictures = sorted(n for n in os.listdir(frames) if n.endswith(".png"))
            self.assertEqual(sorted(names), pictures)
            ticks = [int(line[1].split("=")[1]) for line in lines]
            # Both runs left frames: the second one's ticks start again.
            self.assertTrue(any(b < a for a, b in zip(ticks, ticks[1:])), ticks)


class ProcessName(unittest.TestCase):
    def test_a_restarted_controller_keeps_its_name(self):
        # The kernel's name of a program is its file name, cut to 15 characters.
        name = os.path.basename(SIGNFW)[:15]
        with StateDir() as state, Controller(state, "--time", "virtual") as c:
            c.wait_for("Executing RW7305916")
            c.type("reset")
            c.wait_for("Executing RW7305916", count=2)
            with open("/proc/%d/comm" % c.proc.pid) as f:
                self.assertEqual(f.read().strip(), name)
            if shutil.which("pgrep"):
                found = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True).stdout.split()
                self.assertIn(str(c.proc.pid), found)


if __name__ == "__main__":
    unittest.main()
