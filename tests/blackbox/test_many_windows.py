"""Messages with many windows on the real signfw: a message with more windows than the display
keeps effect states for still plays its entry and exit and gives way to the next message (the
windows past the limit show without effects, logged once in LOG.XML)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402

FONT = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}
PLAIN = oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, "A")]).rows()


def windows_message(count):
    """count one-pixel windows, each lit and entering from the right."""
    windows = "".join('<WD x="%d" y="%d" w="1" h="1" bg="16777215" en="SLT" enr="40" ex="SLT" exr="40"></WD>'
                      % (i % 32, i // 32) for i in range(count))
    return ('<MS type="MONO1"><FR ht="1">%s</FR></MS>' % windows).encode()


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class ManyWindows(unittest.TestCase):
    def test_messages_past_the_window_limit_keep_alternating(self):
        for count in (130,):
            with self.subTest(windows=count):
                plain = '<MS type="MONO1"><FR ht="1"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>A</WD></FR></MS>'
                card = dict(FONT, **{"MANY.FYM": windows_message(count), "PLAIN.FYM": plain.encode(),
                                     "PLAYLIST.XML": play.playlist("MANY.FYM", "PLAIN.FYM")})
                p = play.Play(play.config(8, 32, "MONO1"), card, 60)
                self.assertEqual(p.returncode, 0, p.stderr)
                # The plain message comes back again and again, to the end of the run.
                pictures = [(f.tick, f.lit()) for f in p.port(0)]
                plain_ticks = [tick for i, (tick, rows) in enumerate(pictures)
                               if rows == PLAIN and (i == 0 or pictures[i - 1][1] != PLAIN)]
                self.assertGreaterEqual(len(plain_ticks), 10, plain_ticks)
                last_tick = pictures[-1][0]
                self.assertGreater(plain_ticks[-1], last_tick - 1000, (plain_ticks, last_tick))
                # The many windows all light up between them.
                full = sum(1 for _, rows in pictures if "".join(rows).count("#") >= count)
                self.assertGreater(full, 0)
                limited = 'WINDOWS PAST 128 WITHOUT EFFECTS MANY.FYM'
                self.assertEqual(p.log.count(limited), 1 if count > 128 else 0, p.log)


if __name__ == "__main__":
    unittest.main()
