"""Names beyond ASCII and times beyond 2038 in the real signfw: a message file copied onto the card
by mcopy under a UTF-8 name plays when PLAYLIST.XML names it, and a LOG.XML entry naming such a file
reads back as the same text with ElementTree; with the monitor's clock set to 2040, LOG.XML's
seconds go on counting past 2^31 instead of turning negative."""
import calendar
import os
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

os.environ["LC_ALL"] = "C.UTF-8"  # mtools converts names through the locale's character set

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402
from signfw_runner import StateDir, card_image, partition_start, run  # noqa: E402

PLAYED = "ÄÖÜ é.FYM"
MISSING = "Ωmega ü 日本.FYM"


def log_entries(text):
    return [(int(e.get("code")), int(e.get("sec")), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class NamesBeyondAscii(unittest.TestCase):
    def test_a_utf8_named_message_plays_and_log_names_read_back(self):
        message = b'<MS type="MONO1"><FR ht="1"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>A</WD></FR></MS>'
        card = {"PROBE.FNT": oracle.font_file("PROBE.FNT"), PLAYED: message,
                "PLAYLIST.XML": play.playlist(PLAYED, MISSING)}
        p = play.Play(play.config(8, 32, "MONO1"), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        shown = oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, "A")]).rows()
        self.assertIn(shown, [f.lit() for f in p.port(0)], "the message never showed")
        entries = log_entries(p.log.encode("latin-1"))  # the file's bytes, parsed as the XML they are
        self.assertIn((3, MISSING), [(code, ds) for code, _, ds in entries])
        self.assertNotIn(PLAYED, [ds for _, _, ds in entries])
        self.assertNotIn("&#", p.log)


@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
class TimesBeyond2038(unittest.TestCase):
    def test_log_seconds_go_on_counting_in_2040(self):
        with StateDir() as state:
            self.assertEqual(run(["--state", state, "--time", "virtual", "--for", "10"]).returncode, 0)
            # Typed at the console: the clock to 2040, then a restart, which the log records.
            r = run(["--state", state, "--time", "virtual", "--for", "30"],
                    input="date 2040-01-01 00:00:00\nreset\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            image = card_image(state)
            text = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::/LOG.XML"],
                                  capture_output=True, check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
            resets = [sec for code, sec, ds in log_entries(text) if (code, ds) == (1, "RESET")]
            # The first boot's, maybe the second run's before the console line, then the restart's.
            self.assertGreaterEqual(len(resets), 2, text)
            set_to = calendar.timegm((2040, 1, 1, 0, 0, 0))
            self.assertLess(resets[0], 2 ** 31)
            # The clock was set in local time; the zone is at most a day away.
            self.assertLessEqual(abs(resets[-1] - set_to), 86400, resets)
            self.assertRegex(text.decode(), r'<ENT sec="%d" code="1" ds="RESET"/>' % resets[-1])


if __name__ == "__main__":
    unittest.main()
