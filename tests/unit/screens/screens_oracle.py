#!/usr/bin/env python3
"""Expected pictures and bytes of the sign's own screens, written from their rules (not from the
firmware's code): the test patterns redraw by redraw, the calibration cursor, the start-up pages
and other texts in the built-in system font, and the calibration image a 24-bit BMP becomes.
Pictures are lists of rows of pixel values (0 dark); a font is read from a ".FNT" file.

Command line, for the in-process tests:
  patterns W H DEPTH:PATTERN...
                        the picture of each redraw in turn, the counters shared from a fresh
                        start, as rows of hexadecimal pixel values separated by blanks, each
                        picture followed by an empty line
  cursor W H X Y CW CH  a lit W x H image with the cursor drawn (in dark), rows of "#" and "."
  pages W H TEXT...     the start-up page of each text, rows of "#" and ".", each page followed
                        by an empty line
  centred W H SPEC...   for each SPEC ("X:Y:BW:BH:TEXT", several joined by "|") the texts
                        centred in their boxes on a dark image, rows of "#" and ".", each picture
                        followed by an empty line
  bmp PATH W H SEED [BITS]
                        writes a 24-bit BMP (Pillow) of W x H pseudo-random pixels; with BITS the
                        header's bit count is made to say so
  calbytes PATH         the calibration image a 24-bit BMP becomes, in hexadecimal
  random PATH SIZE SEED writes SIZE pseudo-random bytes
"""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "..", "tools")

FULL_ON = {1: 7, 2: 7, 3: 7, 6: 0x3F, 8: 0xFF, 15: 0xFFFF, 24: 0xFFFFFF}

# --- Fonts ------------------------------------------------------------------------------------


class Font:
    """A ".FNT" file: 432 header bytes (height at 160, separators at 161 and 162, the byte size
    of each of 256 glyphs from 176), then the glyphs column after column, (height + 7) // 8
    bytes a column with row y in bit y % 8 of byte y // 8."""

    def __init__(self, data):
        self.height, self.vsep, self.hsep = data[160], data[161], data[162]
        per_column = (self.height + 7) // 8
        self.glyphs = {}
        at = 432
        for code in range(256):
            size = data[176 + code]
            blob = data[at:at + size]
            at += size
            columns = []
            for c in range(0, size, per_column):
                col = blob[c:c + per_column]
                columns.append({y for y in range(self.height) if col[y // 8] >> (y % 8) & 1})
            self.glyphs[code] = columns

    def advance(self, text):
        return sum(len(self.glyphs.get(ord(ch), [])) + self.hsep for ch in text if self.glyphs.get(ord(ch)))


_SYSTEM_FONT = None


def system_font():
    """Built-in font 0 ("07X04_1.FNT"), which the firmware also names "SYSTEM_FONT", as the
    build's font maker draws it from the misc-fixed bitmap fonts."""
    global _SYSTEM_FONT
    if _SYSTEM_FONT is None:
        with tempfile.TemporaryDirectory(prefix="screens-fonts-") as d:
            subprocess.run([sys.executable, os.path.join(TOOLS, "make_builtin_fonts.py"),
                            os.path.join(d, "fonts.cpp"), "--fnt-dir", d], check=True, capture_output=True)
            with open(os.path.join(d, "07X04_1.FNT"), "rb") as f:
                _SYSTEM_FONT = Font(f.read())
    return _SYSTEM_FONT


# --- Pictures ---------------------------------------------------------------------------------


def blank(w, h, value=0):
    return [[value] * w for _ in range(h)]


def plot(pic, x, y, value):
    if 0 <= y < len(pic) and 0 <= x < len(pic[0]):
        pic[y][x] = value


def draw_text(pic, font, text, x, bottom, box, value):
    """Each glyph with its top row at bottom - height, moving on by its width and the separator;
    cut at the box's right and bottom edges and at the picture."""
    bx, by, bw, bh = box
    a = 0
    for ch in text:
        cols = font.glyphs.get(ord(ch), [])
        for cx, rows in enumerate(cols):
            for cy in rows:
                px, py = x + a + cx, bottom - font.height + cy
                if px < bx + bw and py < by + bh:
                    plot(pic, px, py, value)
        if cols:
            a += len(cols) + font.hsep


def page(w, h, text, font=None):
    """A start-up page: one line 7 high at the top left, in the system font."""
    font = font or system_font()
    pic = blank(w, h)
    draw_text(pic, font, text, 0, 7, (0, 0, w, h), 1)
    return pic


def centred(pic, box, text, value=1, font=None):
    """Text centred across and down the box (a line as high as the font, no spacing); a line
    wider or taller than the box goes to its left or top."""
    font = font or system_font()
    bx, by, bw, bh = box
    width = font.advance(text)
    x = bx + ((bw - width) // 2 if width <= bw else 0)
    bottom = by + font.height + ((bh - font.height) // 2 if font.height <= bh else 0)
    draw_text(pic, font, text, x, bottom, box, value)
    return pic


def lit_rows(pic):
    return ["".join("#" if v else "." for v in row) for row in pic]


# --- Test patterns ----------------------------------------------------------------------------

COLOURS = {2: [1, 2], 8: [0xF0, 0x0F], 3: [1, 2, 4], 15: [0xFC00, 0x3E0, 0x1F], 24: [0xFF0000, 0xFF00, 0xFF]}
TRIADS = [[0x5F, 0xFF, 0x5F], [0x5F00, 0xFF00, 0x5F00], [0x5F0000, 0xFF0000, 0x5F0000]]
GLYPH = {1: (1, 2, 4, 5), 2: (1, 2, 3, 4, 5), 3: (1, 2, 4, 5), 4: (1, 2, 3, 4, 5), 5: (2, 3, 4)}


def glyph_grid(pic, value):
    for y0 in range(0, len(pic), 8):
        for x0 in range(0, len(pic[0]), 6):
            for dx, dys in GLYPH.items():
                for dy in dys:
                    plot(pic, x0 + dx, y0 + dy, value)


def address_map(pic, depth):
    h, w = len(pic), len(pic[0])
    for x0 in range(0, w, 16):
        for y in range(h):
            plot(pic, x0 + 15, y, FULL_ON[depth])
        for y0 in range(0, h, 8):
            centred(pic, (x0 + 1, y0, 15, 8), "%x%x" % (x0 // 16, y0 // 8), FULL_ON[depth])


class Patterns:
    """The test patterns' redraws; their counters (colour index, sub-pattern, movement offset,
    triad colour) start at 0 and are shared by every pattern. At each redraw the colour index
    moves on; it wraps after the depth's number of colours (at depths 1 and 6 at every redraw);
    at a wrap patterns 9 and 10 move their offset and pattern 0 its sub-pattern (9 and 10 stay
    for eight wraps, which the offset counts)."""

    def __init__(self, w, h, mono=False):
        self.w, self.h, self.mono = w, h, mono
        self.index = self.sub = self.offset = self.triad = 0

    def colour(self, depth):
        if depth == 8 and self.mono:
            return 0xF0
        colours = COLOURS.get(depth)
        return colours[self.index % len(colours)] if colours else FULL_ON.get(depth, 7)

    def redraw(self, depth, p):
        count = len(COLOURS.get(depth, [0]))
        self.index += 1
        if 14 <= p <= 16:
            self.index = p - 14
        wrapped = self.index >= count
        if wrapped:
            self.index = 0
        c = self.colour(depth)
        if wrapped and p in (9, 10):
            self.offset = (self.offset + 1) % 8
        elif wrapped and p == 0:
            if self.sub in (9, 10):
                self.offset += 1
                if self.offset >= 8:
                    self.offset = 0
                    self.sub += 1
            else:
                self.sub = 1 if self.sub >= 12 else self.sub + 1
        pic = blank(self.w, self.h)
        if p == 0:
            if self.sub == 11:
                glyph_grid(pic, c)
            elif self.sub == 12:
                if self.index == 0:
                    address_map(pic, depth)
            elif self.sub:
                self.simple(pic, depth, self.sub, c)
        elif p == 19:
            self.triads(pic, depth)
        elif p < 19 and p not in (11, 12, 13, 18):
            self.simple(pic, depth, p, c)
        return pic

    def simple(self, pic, depth, p, c):
        for y in range(self.h):
            for x in range(self.w):
                on = {1: x % 2 == 0, 2: x % 2 == 1, 3: y % 2 == 0, 4: y % 2 == 1, 5: (x + y) % 2 == 0,
                      6: (x + y) % 2 == 1, 7: False, 9: x % 8 == self.offset, 10: y % 8 == self.offset}.get(p, True)
                if on:
                    pic[y][x] = FULL_ON[depth] if p == 17 else c

    def triads(self, pic, depth):
        """Each row: triads 8 columns apart from the offset less the row's phase (y % 8),
        cycling blue, green, red from the band's colour; each band of 8 rows starts one colour
        further; the offset moves on after each redraw and after 7 the starting colour does. The
        values are 24-bit ones: a pixel of fewer bytes keeps their low bytes."""
        keep = {15: 0xFFFF, 24: 0xFFFFFF}.get(depth, 0xFF)
        for y in range(self.h):
            band = (self.triad + y // 8) % 3
            k = 0
            for x0 in range(self.offset - y % 8, self.w, 8):
                for i, v in enumerate(TRIADS[(band + k) % 3]):
                    plot(pic, x0 + i, y, v & keep)
                k += 1
        self.offset += 1
        if self.offset >= 8:
            self.offset = 0
            self.triad = (self.triad + 1) % 3


def cursor(pic, x, y, w, h, value=0):
    """A frame two pixels thick around the rectangle and four arms two pixels thick, each
    n = max(w // 2, 4) long, from 3 pixels off the middle of each side."""
    for i in range(x - 2, x + w + 2):
        plot(pic, i, y - 2, value)
        plot(pic, i, y + h + 1, value)
    for i in range(x - 1, x + w + 1):
        plot(pic, i, y - 1, value)
        plot(pic, i, y + h, value)
    for j in range(y - 1, y + h + 1):
        plot(pic, x - 2, j, value)
        plot(pic, x + w + 1, j, value)
    for j in range(y, y + h):
        plot(pic, x - 1, j, value)
        plot(pic, x + w, j, value)
    n = max(w // 2, 4)
    for k in range(n):
        for t in (0, 1):
            plot(pic, x + w // 2 - 1 + t, y - 3 - k, value)
            plot(pic, x + w // 2 - 1 + t, y + h + 2 + k, value)
            plot(pic, x - 3 - k, y + h // 2 - 1 + t, value)
            plot(pic, x + w + 2 + k, y + h // 2 - 1 + t, value)
    return pic


# --- Calibration images -----------------------------------------------------------------------


def write_bmp(path, w, h, seed, bits=None):
    from PIL import Image

    rng = random.Random(seed)
    img = Image.new("RGB", (w, h))
    img.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(w * h)])
    img.save(path, "BMP")
    if bits is not None:
        with open(path, "r+b") as f:
            f.seek(28)
            f.write(int(bits).to_bytes(2, "little"))


def calibration_bytes(path):
    """A 24-bit BMP's rows in file order (the bottom row of the picture first), each pixel as
    the file holds it: blue, green, red."""
    from PIL import Image

    with Image.open(path) as img:
        img = img.convert("RGB")
        w, h = img.size
        out = bytearray()
        for y in reversed(range(h)):
            for x in range(w):
                r, g, b = img.getpixel((x, y))
                out += bytes((b, g, r))
    return bytes(out)


def random_bytes(size, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


def main(argv):
    cmd = argv[1]
    if cmd == "patterns":
        run = Patterns(int(argv[2]), int(argv[3]))
        for step in argv[4:]:
            depth, p = (int(v) for v in step.split(":"))
            for row in run.redraw(depth, p):
                print(" ".join("%x" % v for v in row))
            print()
    elif cmd == "cursor":
        w, h, x, y, cw, ch = (int(v) for v in argv[2:8])
        print("\n".join(lit_rows(cursor(blank(w, h, 1), x, y, cw, ch))))
    elif cmd == "pages":
        for text in argv[4:]:
            print("\n".join(lit_rows(page(int(argv[2]), int(argv[3]), text))))
            print()
    elif cmd == "centred":
        w, h = int(argv[2]), int(argv[3])
        for spec in argv[4:]:
            pic = blank(w, h)
            for item in spec.split("|"):
                x, y, bw, bh, text = item.split(":", 4)
                centred(pic, (int(x), int(y), int(bw), int(bh)), text)
            print("\n".join(lit_rows(pic)))
            print()
    elif cmd == "bmp":
        write_bmp(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), argv[6] if len(argv) > 6 else None)
    elif cmd == "calbytes":
        print(calibration_bytes(argv[2]).hex())
    elif cmd == "random":
        with open(argv[2], "wb") as f:
            f.write(random_bytes(int(argv[3]), int(argv[4])))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
