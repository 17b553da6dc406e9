"""Messages copied onto the card with mtools play on the real signfw: text in one and in several
lines with each justification, colours of a one-bit and of a 24-bit sign, and a control-code
message from the flash. Every frame the display logic received (--frames) is read with Pillow
and compared pixel by pixel with the picture an independent oracle draws from the layout rules
(tests/unit/display_core/display_oracle.py)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
from ci import needs_pillow  # noqa: E402

FONT = {"PROBE.FNT": oracle.font_file("PROBE.FNT")}
MONO_FO = '<FO fc="PROBE.FNT" clr="1"/>'
distinct = play.distinct
in_order = play.in_order


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class TextLayout(unittest.TestCase):
    def test_one_line_left_centre_and_right(self):
        frames = "".join('<FR ht="0.5"><WD x="0" y="0" w="32" h="8">%s<JS h="%s"/>AB</WD></FR>' % (MONO_FO, j)
                         for j in "LCR")
        card = dict(FONT, **{"AB.FYM": ('<MS type="MONO1">%s</MS>' % frames).encode(),
                             "PLAYLIST.XML": play.playlist("AB.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 6)
        self.assertEqual(p.returncode, 0, p.stderr)
        wanted = [oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(j, "AB")]).rows() for j in (0, 1, 2)]
        # Right: the line gives its last separator back, so "AB" (12 columns) ends at column 31.
        self.assertEqual(wanted[2][0][21:], "####......#")
        seen = distinct(p.port(0))
        self.assertTrue(in_order(seen, wanted * 2), "\n\n".join("\n".join(s) for s in seen[:8]))

    def test_lines_of_a_window_top_middle_bottom_and_too_tall(self):
        def frame(v, h, js):
            return ('<FR ht="0.5"><WD w="32" h="%d" ls="1">%s<JS v="%s"/><JS h="%s"/>A<BR/><JS h="C"/>BA</WD></FR>'
                    % (h, MONO_FO, v, js))
        body = frame("T", 20, "L") + frame("M", 20, "R") + frame("B", 20, "C") + frame("B", 12, "R")
        card = dict(FONT, **{"LINES.FYM": ('<MS type="MONO1">%s</MS>' % body).encode(),
                             "PLAYLIST.XML": play.playlist("LINES.FYM")})
        p = play.Play(play.config(20, 32, "MONO1"), card, 6)
        self.assertEqual(p.returncode, 0, p.stderr)
        wanted = []
        for vj, h, js in ((0, 20, 0), (1, 20, 2), (2, 20, 1), (2, 12, 2)):
            pic = oracle.text_window(oracle.Picture(32, 20), (0, 0, 32, h), [(js, "A"), (1, "BA")], vjust=vj)
            wanted.append(pic.rows())
        # Lines of 7 with spacing 1 take 16 of 20 rows: bottom leaves 4 empty rows above; a window
        # 12 high cannot hold them, so its text starts at the top whatever it asks.
        self.assertNotIn("#", "".join(wanted[2][:4]))
        self.assertIn("#", wanted[2][4])
        self.assertEqual(wanted[3], oracle.text_window(oracle.Picture(32, 20), (0, 0, 32, 12),
                                                       [(2, "A"), (1, "BA")], vjust=0).rows())
        seen = distinct(p.port(0))
        self.assertTrue(in_order(seen, wanted), "\n\n".join("\n".join(s) for s in seen[:6]))


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class Colours(unittest.TestCase):
    def test_a_24_bit_sign_shows_the_message_colours(self):
        # Frame background as written (green), window background and text in the message's
        # 15-bit colours (blue, red), the text centred in the window.
        message = ('<MS type="RGB32K"><FR ht="1" bg="65280"><WD x="8" y="2" w="40" h="12" bg="31">'
                   '<FO fc="PROBE.FNT" clr="31744"/><JS h="C"/>AB</WD></FR></MS>')
        card = dict(FONT, **{"RGB.FYM": message.encode(), "PLAYLIST.XML": play.playlist("RGB.FYM")})
        p = play.Play(play.config(16, 64, "RGB16M"), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        pic = oracle.Picture(64, 16, 0x00FF00)
        pic.fill(8, 2, 40, 12, oracle.pixel(oracle.RGB32K | 31, 24))
        oracle.text_window(pic, (8, 2, 40, 12), [(1, "AB")], value=oracle.pixel(oracle.RGB32K | 31744, 24))
        expected = pic.rgb(24)
        self.assertEqual(oracle.shown_rgb(oracle.pixel(oracle.RGB32K | 31744, 24), 24), (248, 0, 0))
        frames = [f for f in p.port(0) if f.rgb == expected]
        self.assertTrue(frames, "no frame showed the message")
        self.assertEqual(p.frame_png.rgb, expected, "frame.png holds the newest frame")

    def test_a_one_bit_sign_lights_the_message_colour_and_nothing_else(self):
        message = ('<MS type="MONO1"><FR ht="1"><WD x="3" y="1" w="20" h="7" bg="0">'
                   '<FO fc="PROBE.FNT" clr="1"/><JS h="R"/>BA</WD><WD x="24" y="0" w="8" h="8" bg="1"></WD>'
                   '</FR></MS>')
        card = dict(FONT, **{"ONE.FYM": message.encode(), "PLAYLIST.XML": play.playlist("ONE.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        pic = oracle.Picture(32, 8)
        pic.fill(24, 0, 8, 8, 1)
        oracle.text_window(pic, (3, 1, 20, 7), [(2, "BA")])
        self.assertEqual(p.frame_png.lit(), pic.rows())
        self.assertEqual({px for px in p.frame_png.rgb}, {(0, 0, 0), (255, 0, 0)})


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class ControlCode(unittest.TestCase):
    def test_a_control_code_message_plays_from_the_flash(self):
        # On a sign 8 high the control-code form writes with "08X04_1.FNT": the card's probe
        # font takes that name. Row 1 at the top, its text from column 0.
        oms = oracle.oms_frame(20, [(1, 0, b"AB")])
        card = {"08X04_1.FNT": oracle.font_file("08X04_1.FNT"), "PLAYLIST.XML": play.playlist("T.OMS")}
        p = play.Play(play.config(8, 32, "MONO1"), card, 4, flash_files={"T.OMS": oms})
        self.assertEqual(p.returncode, 0, p.stderr)
        pic = oracle.Picture(32, 8)
        oracle.draw_text(pic, "AB", 0, oracle.FONT_HEIGHT, (0, 0, 32, 8), 1)
        self.assertIn(pic.rows(), distinct(p.port(0)))
        self.assertFalse(p.logged(3, "T.OMS"))


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class Sections(unittest.TestCase):
    def test_two_sign_sections_get_their_parts_and_the_whole_display_its_frame(self):
        # Section 0 is the left half, section 1 the 16 columns from column 40; the display logic
        # tells the two ports' frames from the whole display's by their lengths.
        sections = ('<STYPE ct="MONO1" w="32" h="8" x="0" y="0"/><STYPE ct="MONO1" w="16" h="8" x="40" y="0"/>')
        message = ('<MS type="MONO1"><FR ht="1"><WD x="0" y="0" w="32" h="8">%sAB</WD>'
                   '<WD x="32" y="0" w="24" h="8">%s<JS h="R"/>BA</WD></FR></MS>' % (MONO_FO, MONO_FO))
        card = dict(FONT, **{"TWO.FYM": message.encode(), "PLAYLIST.XML": play.playlist("TWO.FYM")})
        p = play.Play(play.config(8, 64, "MONO1", sections), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        whole = oracle.Picture(64, 8)
        oracle.text_window(whole, (0, 0, 32, 8), [(0, "AB")])
        oracle.text_window(whole, (32, 0, 24, 8), [(2, "BA")])
        rows = whole.rows()
        self.assertIn("#", "".join(r[40:56] for r in rows))
        self.assertIn(rows, distinct(p.port(0)))
        self.assertEqual(p.frame_png.lit(), rows)
        self.assertIn([r[:32] for r in rows], distinct(p.port(1)))
        self.assertIn([r[40:56] for r in rows], distinct(p.port(2)))
        self.assertEqual({(f.width, f.height) for f in p.port(1)}, {(32, 8)})
        self.assertEqual({(f.width, f.height) for f in p.port(2)}, {(16, 8)})


if __name__ == "__main__":
    unittest.main()
