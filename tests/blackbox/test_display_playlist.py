"""The playlist on the card drives what the real signfw plays: two messages alternate, each for
its hold time (the ticks at which the display logic received each frame, from frames.txt); a
message whose file is missing is skipped and logged once in LOG.XML; messages with bad content
(a missing font, broken markup, an oversized image, no "</MS>") never stop the display, and the
one that cannot be parsed is removed from PLAYLIST.XML with its log entry; an expired message that
logs its plays records its last play when it ends."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402

FONT = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}


def message(text, hold):
    return ('<MS type="MONO1"><FR ht="%s"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>%s</WD></FR></MS>'
            % (hold, text)).encode()


def picture(text):
    return oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, text)]).rows()


def changes(frames):
    """(tick, picture) of every change of picture."""
    out = []
    for f in frames:
        rows = f.lit()
        if not out or out[-1][1] != rows:
            out.append((f.tick, rows))
    return out


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class Playlist(unittest.TestCase):
    def test_two_messages_alternate_each_for_its_hold_time(self):
        card = dict(FONT, **{"ONE.FYM": message("A", "1"), "TWO.FYM": message("BA", "2.5"),
                             "PLAYLIST.XML": play.playlist("ONE.FYM", "TWO.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 12)
        self.assertEqual(p.returncode, 0, p.stderr)
        one, two = picture("A"), picture("BA")
        shown = [(tick, rows) for tick, rows in changes(p.port(0)) if rows in (one, two)]
        self.assertGreaterEqual(len(shown), 6, [t for t, _ in shown])
        names = ["ONE" if rows == one else "TWO" for _, rows in shown]
        self.assertEqual(names[:6], ["ONE", "TWO"] * 3)
        # Each shows for its hold time in ticks of 10 ms (plus the render tick that starts it).
        for (tick, rows), (next_tick, _) in zip(shown, shown[1:]):
            hold = 100 if rows == one else 250
            self.assertTrue(hold <= next_tick - tick <= hold + 3, (tick, next_tick, hold))

    def test_a_message_missing_on_the_card_is_skipped_and_logged_once(self):
        card = dict(FONT, **{"ONE.FYM": message("A", "0.5"), "TWO.FYM": message("BA", "0.5"),
                             "PLAYLIST.XML": play.playlist("ONE.FYM", "GONE.FYM", "TWO.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 8)
        self.assertEqual(p.returncode, 0, p.stderr)
        shown = [rows for _, rows in changes(p.port(0)) if rows in (picture("A"), picture("BA"))]
        self.assertGreaterEqual(len(shown), 8)
        self.assertEqual(shown[:8], [picture("A"), picture("BA")] * 4)
        self.assertEqual(p.log.count('ds="GONE.FYM"'), 1, p.log)
        self.assertTrue(p.logged(3, "GONE.FYM"))

    def test_an_expired_logged_message_records_its_last_play_when_it_ends(self):
        # ONE expired long ago: it plays once more and leaves the playlist at once; TWO stays.
        # Both log their plays (opt bit 1).
        entries = "".join('<ENT name="%s" pr="0" nrt="0" own="0" ctr="0" opt="2" id="%d" rot="0" exp="%d"/>\r\n'
                          % (name, 101 + i, exp) for i, (name, exp) in enumerate((("ONE.FYM", 1), ("TWO.FYM", 0))))
        # (A run time is written when both its seconds and its milliseconds are non-zero.)
        card = dict(FONT, **{"ONE.FYM": message("A", "1.5"), "TWO.FYM": message("BA", "1.5"),
                             "PLAYLIST.XML": ("<PL>\r\n" + entries + "</PL>").encode()})
        p = play.Play(play.config(8, 32, "MONO1"), card, 6)
        self.assertEqual(p.returncode, 0, p.stderr)
        shown = [rows for _, rows in changes(p.port(0)) if rows in (picture("A"), picture("BA"))]
        self.assertEqual(shown[:2], [picture("A"), picture("BA")])
        self.assertEqual(shown.count(picture("A")), 1, "the expired message plays once")
        self.assertNotIn("ONE.FYM", p.playlist)
        # LOG.XML as mtype gives it: ONE's removal, then the record of its last play, once, when
        # that play ends (the display moves on from a message that left the playlist at once, so
        # that play is too short for a run time); TWO's plays are recorded with their hold time.
        entries = [(e.get("code"), e.get("ds"), e.get("dur")) for e in ET.fromstring(p.log).iter("ENT")]
        self.assertEqual([code for code, ds, _ in entries if ds == "ONE.FYM"], ["5", "4"], entries)
        two = [dur for code, ds, dur in entries if code == "4" and ds == "TWO.FYM"]
        self.assertGreaterEqual(len(two), 2, entries)
        self.assertTrue(all(dur == "1.5" for dur in two), entries)
        first_two = next(i for i, (code, ds, _) in enumerate(entries) if ds == "TWO.FYM")
        self.assertLess(entries.index(("4", "ONE.FYM", None)), first_two, "recorded when its play ended")


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class BadContent(unittest.TestCase):
    def test_bad_messages_never_stop_the_display(self):
        big = b'<IM h="300" w="500" bc="24" id="BIG" len="450000"/>' + bytes(450000)
        card = dict(FONT, **{
            "GOOD.FYM": message("A", "0.5"),
            "NOEND.FYM": b'<MS type="MONO1"><FR ht="0.5"><WD w="32" h="8">B</WD></FR>',
            "NOFONT.FYM": b'<MS type="MONO1"><FR ht="0.5"><WD w="32" h="8"><FO fc="NOSUCH.FNT" clr="1"/>'
                          b'BB</WD></FR></MS>',
            "BIG.FYM": b'<MS type="MONO1"><FR ht="0.5" im="BIG"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>'
                       b'D</WD></FR></MS>' + big,
            "BROKEN.FYM": b'<MS type="MONO1"><FR ht="0.5"><WD w="32" h="8" <FO fc="PROBE.FNT"<<>B</WD'
                          b'<FR ht=<WD x="">C</MS>',
            "PLAYLIST.XML": play.playlist("GOOD.FYM", "NOEND.FYM", "NOFONT.FYM", "BIG.FYM", "BROKEN.FYM"),
        })
        p = play.Play(play.config(8, 32, "MONO1"), card, 12)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("ERROR: AddressSanitizer", p.stderr)
        pictures = [rows for _, rows in changes(p.port(0))]
        # The good message comes round again and again; the one with the big image shows its
        # text without the image; the one without its font shows its text in a font of the
        # controller's own.
        self.assertGreaterEqual(pictures.count(picture("A")), 4)
        self.assertIn(picture("D"), pictures)
        self.assertTrue(any(rows not in (picture("A"), picture("D")) and "#" in "".join(rows) for rows in pictures))
        # The message without "</MS>" is dropped from the playlist and logged.
        self.assertTrue(p.logged(3, "NOEND.FYM"), p.log)
        self.assertEqual(p.log.count('ds="NOEND.FYM"'), 1)
        self.assertNotIn("NOEND.FYM", p.playlist)
        for kept in ("GOOD.FYM", "NOFONT.FYM", "BIG.FYM"):
            self.assertIn(kept, p.playlist)


if __name__ == "__main__":
    unittest.main()
