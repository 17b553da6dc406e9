"""A timer field (<TMR>) counts on the real signfw in virtual time. A schedule on the card
(named in SYSTEM.XML, copied with mtools) sets counter 2 from 0, starts it and steps it once a
second; the playing message shows that counter as a timer field "%M:%S". Every frame the display
logic received (--frames, read with Pillow) is compared with the frames a second run renders from
a message holding the same times as plain text at the same place, so the digits are checked
against the firmware's own text rendering, not against numbers the code produced."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402

SECONDS = 8
TEXTS = 30  # the plain-text times 00:00 to 00:29
FONT = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}
# The field (or its text) on the left; a fixed "A" on the right tells the message's pictures
# from the start-up pages'.
WINDOW = ('<WD x="0" y="0" w="22" h="8"><FO fc="PROBE.FNT" clr="1"/>%s</WD>'
          '<WD x="24" y="0" w="8" h="8"><FO fc="PROBE.FNT" clr="1"/>A</WD>')
SCHEDULE = ('<SCH>\r\n'
            '<ENT><CSET num="2" srt="0" stp="3000" inc="1"/><ALW/></ENT>\r\n'
            '<ENT><CSRT num="2" opt="0"/><ALW/></ENT>\r\n'
            '<ENT><CINC num="2"/><FRQ val="2"/></ENT>\r\n'
            '</SCH>\r\n')


def message(*contents):
    frames = "".join('<FR ht="0.5">%s</FR>' % (WINDOW % c) for c in contents)
    return ('<MS type="MONO1">%s</MS>' % frames).encode()


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class TimerField(unittest.TestCase):
    def test_a_timer_field_counts_the_seconds_of_its_counter(self):
        card = dict(FONT, **{"TIMER.FYM": message('<TMR num="2" fmt="%M:%S"/>'),
                             "COUNT.FYQ": SCHEDULE.encode(),
                             "SYSTEM.XML": b'<SYS>\r\n<SCH name="COUNT.FYQ" tstamp="0"/>\r\n</SYS>\r\n',
                             "PLAYLIST.XML": play.playlist("TIMER.FYM")})
        timer = play.Play(play.config(8, 32, "MONO1"), card, SECONDS)
        self.assertEqual(timer.returncode, 0, timer.stderr)

        # The same place showing each time up to a minute as plain text.
        texts = ["%02d:%02d" % divmod(s, 60) for s in range(TEXTS)]
        plain_card = dict(FONT, **{"PLAIN.FYM": message(*texts), "PLAYLIST.XML": play.playlist("PLAIN.FYM")})
        plain = play.Play(play.config(8, 32, "MONO1"), plain_card, TEXTS // 2 + 2)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        mark = [row[22:] for row in plain.port(0)[-1].lit()]
        self.assertIn("#", "".join(mark))

        def message_pictures(frames):
            """The message's pictures as they changed, with the tick (10 ms) each came at."""
            out = []
            for f in frames:
                picture = f.lit()
                if [row[22:] for row in picture] == mark and (not out or out[-1][1] != picture):
                    out.append((f.tick, picture))
            return out

        rendered = message_pictures(plain.port(0))
        # One picture per text, in the message's order (then again from the start), all different.
        self.assertGreaterEqual(len(rendered), len(texts))
        by_picture = {tuple(p): text for text, (_, p) in zip(texts, rendered)}
        self.assertEqual(len(by_picture), len(texts))

        changes = message_pictures(timer.port(0))
        self.assertTrue(changes, "the timer field showed nothing")
        seen = [by_picture.get(tuple(p)) for _, p in changes]
        self.assertNotIn(None, seen, "a timer picture matches no time:\n" + play.show([p for _, p in changes]))
        seconds = [int(t[:2]) * 60 + int(t[3:]) for t in seen]
        # The field steps up a second at a time, once a second of virtual time.
        self.assertGreaterEqual(len(seconds), SECONDS - 2, seen)
        self.assertEqual([b - a for a, b in zip(seconds, seconds[1:])], [1] * (len(seconds) - 1), seen)
        elapsed = (changes[-1][0] - changes[0][0]) / 100
        self.assertLessEqual(abs((seconds[-1] - seconds[0]) - elapsed), 1.0, (seen, [t for t, _ in changes]))
        # frame.png holds the newest of them.
        self.assertEqual(timer.frame_png.lit(), changes[-1][1])


if __name__ == "__main__":
    unittest.main()
