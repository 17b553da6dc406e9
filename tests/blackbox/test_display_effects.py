"""Messages with images and effects play on the real signfw: an image in the message's image
section (packed one-bit, packed and zlib-compressed, unpacked 24-bit) as a frame's background,
a window that scrolls in from the right, and text that travels through its window during the
hold. Every frame the display logic received is compared with the oracle's pictures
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
show = play.show


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class Images(unittest.TestCase):
    def test_packed_and_compressed_one_bit_images_fill_the_frame_from_its_corner(self):
        logo = [1 if (x * 3 + y) % 5 == 0 or x == 15 else 0 for y in range(8) for x in range(16)]
        zipped = [1 if (x + 2 * y) % 3 == 0 else 0 for y in range(8) for x in range(12)]
        section = (oracle.image_record("LOGO", 16, 8, 1, oracle.pack_bits(logo, 1)) +
                   oracle.image_record("ZIP", 12, 8, 1, oracle.pack_bits(zipped, 1), compressed=True))
        message = b'<MS type="MONO1"><FR ht="0.5" im="LOGO"></FR><FR ht="0.5" im="ZIP"></FR></MS>' + section
        card = {"IMG.FYM": message, "PLAYLIST.XML": play.playlist("IMG.FYM")}
        p = play.Play(play.config(8, 32, "MONO1"), card, 5)
        self.assertEqual(p.returncode, 0, p.stderr)
        wanted = []
        for values, w in ((logo, 16), (zipped, 12)):
            pic = oracle.Picture(32, 8)
            for y in range(8):
                for x in range(w):
                    pic.px[y][x] = values[y * w + x]
            wanted.append(pic.rows())
        seen = distinct(p.port(0))
        self.assertIn(wanted[0], seen, show(seen[:4]))
        self.assertIn(wanted[1], seen, show(seen[:4]))
        self.assertEqual(seen.index(wanted[1]), seen.index(wanted[0]) + 1)

    def test_an_unpacked_24_bit_image_keeps_its_colours(self):
        values = [((x * 37) << 16) | ((y * 61 + 5) << 8) | (x * y + 17) for y in range(4) for x in range(8)]
        message = (b'<MS type="RGB32K"><FR ht="1" im="PIC"></FR></MS>' +
                   oracle.image_record("PIC", 8, 4, 24, oracle.rgb24_bytes(values)))
        card = {"PIC.FYM": message, "PLAYLIST.XML": play.playlist("PIC.FYM")}
        p = play.Play(play.config(16, 64, "RGB16M"), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        pic = oracle.Picture(64, 16)
        for y in range(4):
            for x in range(8):
                pic.px[y][x] = values[y * 8 + x]
        self.assertEqual(p.frame_png.rgb, pic.rgb(24))


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class Effects(unittest.TestCase):
    def test_a_window_scrolls_in_from_the_right_step_by_step(self):
        message = '<MS type="MONO1"><FR><WD w="32" h="8" en="SLT" enr="120">%sAB</WD></FR></MS>' % MONO_FO
        card = dict(FONT, **{"SLT.FYM": message.encode(), "PLAYLIST.XML": play.playlist("SLT.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        ab = oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, "AB")])
        seen = distinct(p.port(0))
        whole = [i for i, s in enumerate(seen) if s == ab.rows()]
        self.assertGreaterEqual(len(whole), 3, show(seen[:40]))
        # A message without hold time starts again at once: between two whole pictures the old
        # picture moves out to the left while the new one comes in from the right, one column
        # per step at the rate of 120 steps a second.
        between = seen[whole[1] + 1:whole[2]]
        steps = len(between) + 1
        self.assertEqual(32 % steps, 0, show(between))
        d = 32 // steps
        self.assertEqual(between, [oracle.scroll_left(ab, ab, k).rows() for k in range(d, 32, d)])

    def test_after_its_hold_a_window_scrolls_out_to_the_right_before_the_next_message(self):
        out = '<MS type="MONO1"><FR ht="0.3"><WD w="32" h="8" ex="SRT" exr="120">%sAB</WD></FR></MS>' % MONO_FO
        nxt = '<MS type="MONO1"><FR ht="0.3"><WD w="32" h="8">%sBA</WD></FR></MS>' % MONO_FO
        card = dict(FONT, **{"OUT.FYM": out.encode(), "NEXT.FYM": nxt.encode(),
                             "PLAYLIST.XML": play.playlist("OUT.FYM", "NEXT.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 4)
        self.assertEqual(p.returncode, 0, p.stderr)
        ab = oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, "AB")])
        ba = oracle.text_window(oracle.Picture(32, 8), (0, 0, 32, 8), [(0, "BA")]).rows()
        seen = distinct(p.port(0))
        self.assertIn(ab.rows(), seen, show(seen[:4]))
        start = seen.index(ab.rows())
        # The exit brings off in from the left, one column a step, then the next message.
        wanted = [oracle.scroll_right(ab, oracle.Picture(32, 8), k).rows() for k in range(1, 33)] + [ba]
        self.assertEqual(seen[start + 1:start + 1 + len(wanted)], wanted, show(seen[start + 1:start + 4]))

    def test_text_travels_through_its_window_in_the_hold(self):
        message = ('<MS type="MONO1"><FR ht="2"><WD w="32" h="8" hd="TRL" hdr="120">%sAB</WD></FR></MS>'
                   % MONO_FO)
        card = dict(FONT, **{"TRL.FYM": message.encode(), "PLAYLIST.XML": play.playlist("TRL.FYM")})
        p = play.Play(play.config(8, 32, "MONO1"), card, 5)
        self.assertEqual(p.returncode, 0, p.stderr)
        seen = distinct(p.port(0))
        first = oracle.travel_left(32, 8, "AB", 1).rows()
        self.assertIn(first, seen, show(seen[:6]))
        start = seen.index(first)
        # The strip (A, separator, B, separator) travels 32 + 12 columns, one a step at the rate
        # of 120 a second; the window is then clear and the travel starts again while the hold
        # lasts. (The last two steps both show a clear window: the strip ends in a separator.)
        wanted = []
        for pos in range(1, 45):
            rows = oracle.travel_left(32, 8, "AB", pos).rows()
            if not wanted or wanted[-1] != rows:
                wanted.append(rows)
        self.assertEqual(len(wanted), 43)
        travel = seen[start:start + len(wanted)]
        self.assertEqual(travel, wanted, show(travel[:3]))
        self.assertEqual(seen[start + len(wanted)], first)


if __name__ == "__main__":
    unittest.main()
