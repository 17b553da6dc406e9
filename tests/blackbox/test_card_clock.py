"""The card's clock follows the controller's: after the clock is set, over Kest (80 0F in UTC, the
legacy 10 in local standard time) or with `date` on the console (local standard time), a file
uploaded with stamp 0 ("the time of the upload") and PLAYLIST.XML, which the controller writes
itself, carry the new time on the card, with no restart; a clock set before 1980 stamps the card's
first moment, 1980-01-01 00:00:00. The card keeps UTC: the controller's zone here is an hour east
(CONFIG.XML TIME zn="60", no daylight saving). Stamps are read from the card image by a listing
written from the FAT format (tests/unit/fatfs/fat_listing.py)."""
import datetime
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, booted_state, card_image, partition_start  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAT_LISTING = os.path.join(HERE, "..", "unit", "fatfs", "fat_listing.py")
ZONE = datetime.timedelta(minutes=60)  # local standard time minus UTC
# Controller seconds that may pass between setting the clock and the stamp (virtual time keeps
# the host's pace while the test talks to it); the clock moves by months in each case.
SLACK = datetime.timedelta(minutes=5)


def card_stamps(state):
    """{path: UTC datetime} of the card's files, from the image's directory entries."""
    image = card_image(state)
    out = subprocess.run([sys.executable, FAT_LISTING, image, str(partition_start(image))], check=True,
                         capture_output=True, text=True).stdout
    stamps = {}
    for line in out.splitlines():
        path, _, when, _ = line.split("|")
        stamps[path] = datetime.datetime.strptime(when, "%Y-%m-%d %H:%M:%S")
    return stamps


class CardClock(unittest.TestCase):
    def setUp(self):
        self.state = booted_state(self)
        tfs_image.add_file(self.state, "CONFIG.XML", b'<CFG><TIME dst="0" zn="60"/></CFG>', "p")
        self.controller = Controller(self.state, "--time", "virtual")
        self.addCleanup(self.controller.close)
        self.controller.wait_for("Executing RW7305916")
        self.client = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=2.0)
        self.addCleanup(self.client.close)
        self.assertTrue(kest.end_modem_check(self.client.transport), "the modem check never ended")

    def by_kest(self, utc):
        self.assertEqual(kest.set_time(self.client, int(utc.replace(tzinfo=datetime.timezone.utc).timestamp())), 0)

    def by_legacy(self, utc):
        local = utc + ZONE
        fields = [local.second, local.minute, local.hour, local.day, local.month - 1, local.year - 1900]
        self.assertEqual(kest.legacy_status(self.client, bytes([0x10, 0] + fields)), 0)

    def by_console(self, utc):
        local = (utc + ZONE).strftime("%Y-%m-%d %H:%M:%S")
        self.controller.type("date " + local)
        self.controller.type("date")
        self.controller.wait_for(local)

    def test_files_written_after_the_clock_is_set_carry_its_new_time(self):
        today = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        cases = [
            ("Kest 80 0F", self.by_kest, today + datetime.timedelta(days=365)),
            ("the console's date", self.by_console, today + datetime.timedelta(days=500)),
            ("Kest legacy 10", self.by_legacy, today + datetime.timedelta(days=700)),
        ]
        for i, (how, set_clock, utc) in enumerate(cases):
            with self.subTest(how):
                name = "STAMP%d.TXT" % i
                set_clock(utc)
                self.assertEqual(set(kest.upload(self.client, name, b"stamped by the card's clock", stamp=0)), {0})
                status, _ = kest.add_to_playlist(self.client, name)  # PLAYLIST.XML is written anew
                self.assertEqual(status, 0)
                stamps = card_stamps(self.state)
                for path in ("/" + name, "/PLAYLIST.XML"):
                    # The card keeps stamps in steps of two seconds.
                    self.assertLessEqual(utc - datetime.timedelta(seconds=2), stamps[path], (path, stamps[path], utc))
                    self.assertLessEqual(stamps[path], utc + SLACK, (path, stamps[path], utc))

    def test_a_clock_set_before_the_cards_first_date_stamps_its_first_moment(self):
        # The card's dates begin on 1980-01-01: a clock set earlier stamps that moment, never the
        # card's previous date with the new time of day.
        self.by_kest(datetime.datetime(2030, 6, 15, 12, 0, 0))
        self.by_kest(datetime.datetime(1975, 1, 1, 7, 30, 0))
        self.assertEqual(set(kest.upload(self.client, "EARLY.TXT", b"before the card's dates", stamp=0)), {0})
        self.assertEqual(card_stamps(self.state)["/EARLY.TXT"], datetime.datetime(1980, 1, 1, 0, 0, 0))


if __name__ == "__main__":
    unittest.main()
