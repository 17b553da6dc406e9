#!/usr/bin/env python3
"""Makes the thirteen built-in fonts that the firmware carries, at build time.

Each font becomes a complete ".FNT" file image (the 432 bytes of headers, then the glyphs),
written as a C++ source of byte arrays behind display/fonts/BuiltinFonts.h. The text fonts are drawn
from the public-domain misc-fixed bitmap fonts of Debian's xfonts-base package (read with
Pillow); the two graphic fonts are drawn here, tile by tile.

Usage: make_builtin_fonts.py OUTPUT.cpp [--fonts DIR] [--fnt-dir DIR]
  --fonts    where the misc-fixed PCF files are (default /usr/share/fonts/X11/misc)
  --fnt-dir  also write each font as NAME in DIR, as a ".FNT" file
"""

import argparse
import gzip
import os
import sys

from PIL import PcfFontFile

HEADER_SIZE = 432
DESC_OFFSET = 80
NAME_OFFSET = 144
HEIGHT_OFFSET = 160
SIZES_OFFSET = 176

# Character codes that carry glyphs in the text fonts: printable ASCII, a few signs and the
# common accented letters of Latin-1 (149 codes). Code 0xF8 is the degree sign, as the
# control-code messages write it for temperatures; 0xB0 (the Latin-1 degree) is one too.
TEXT_CODES = (
    list(range(0x20, 0x7F))
    + [0xA1, 0xA3, 0xB0, 0xBF, 0xF8]
    + [0xC0, 0xC1, 0xC2, 0xC4, 0xC5, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF]
    + [0xD1, 0xD2, 0xD3, 0xD4, 0xD6, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDF]
    + [0xE0, 0xE1, 0xE2, 0xE4, 0xE5, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF]
    + [0xF1, 0xF2, 0xF3, 0xF4, 0xF6, 0xF9, 0xFA, 0xFB, 0xFC, 0xFF]
)
GLYPH_SOURCE = {0xF8: 0xB0}  # codes drawn with another code's glyph

# name, height, vertical/horizontal separators, description, and how it is drawn:
# source PCF, scale, bold (one more column, the glyph ORed one column to the right), fixed
# width (every glyph its full cell) or proportional (blank columns cut, space of the given width).
FONTS = [
    ("07X04_1.FNT", 7, 1, 1, "", dict(source="5x7", space=3)),
    ("07X06_2.FNT", 7, 1, 1, "San Serif Bold 7", dict(source="5x7", bold=True, space=4)),
    ("FW07X5_1.FNT", 7, 1, 1, "Fixed Width 7", dict(source="5x7", fixed=True)),
    ("07GRAPH.FNT", 7, 0, 0, "Graphic 7", dict(graphic=True)),
    ("08X06_2.FNT", 8, 1, 1, "San Serif Bold 8", dict(source="5x8", bold=True, space=4)),
    ("08X04_1.FNT", 8, 1, 1, "San Serif 8", dict(source="5x8", space=3)),
    ("FW08X5_1.FNT", 8, 1, 1, "Fixed Width 8", dict(source="5x8", fixed=True)),
    ("15X08_2.FNT", 15, 1, 1, "San Serif 15", dict(source="9x15", space=5)),
    ("15GRAPH.FNT", 15, 0, 0, "Graphic 15", dict(graphic=True)),
    ("16X08_2.FNT", 16, 1, 1, "San Serif 16", dict(source="9x15B", space=5)),
    ("FUJ23X15.FNT", 23, 2, 2, "Fuji 23", dict(source="10x20", bold=True, space=7)),
    ("FUJ31X13.FNT", 31, 2, 2, "Fuji 31", dict(source="7x14", scale=2, space=8)),
    ("FW15X9_2.FNT", 15, 1, 1, "Fixed Width 15", dict(source="9x15B", fixed=True)),
]


def fail(text):
    sys.stderr.write("make_builtin_fonts: %s\n" % text)
    sys.exit(1)


# A glyph is a list of columns, each a list of booleans from the top row down.


def load_cells(fonts_dir, name):
    """The source font's glyphs as full cells (rows of booleans), keyed by code."""
    path = os.path.join(fonts_dir, name + ".pcf.gz")
    try:
        with gzip.open(path) as f:
            pcf = PcfFontFile.PcfFontFile(f)
    except OSError as e:
        fail("cannot read %s (install xfonts-base): %s" % (path, e))
    top = min(g[1][1] for g in pcf.glyph if g)
    bottom = max(g[1][3] for g in pcf.glyph if g)
    cells = {}
    for code, g in enumerate(pcf.glyph):
        if not g:
            continue
        (advance, _), (x0, y0, x1, y1), _src, im = g
        rows = [[False] * advance for _ in range(bottom - top)]
        for y in range(im.size[1]):
            for x in range(im.size[0]):
                if im.getpixel((x, y)):
                    cx, cy = x0 + x, y0 - top + y
                    if 0 <= cx < advance and 0 <= cy < bottom - top:
                        rows[cy][cx] = True
        cells[code] = rows
    return cells


def to_columns(rows):
    width = len(rows[0]) if rows else 0
    return [[rows[y][x] for y in range(len(rows))] for x in range(width)]


def scale_rows(rows, k):
    out = []
    for row in rows:
        wide = [v for v in row for _ in range(k)]
        out.extend([list(wide) for _ in range(k)])
    return out


def embolden(columns):
    if not columns:
        return columns
    h = len(columns[0])
    out = [list(c) for c in columns] + [[False] * h]
    for x in range(1, len(out)):
        for y in range(h):
            out[x][y] = out[x][y] or columns[x - 1][y]
    return out


def fit_height(columns_by_code, height):
    """Pads every glyph to the height (more blank rows above than below) or cuts blank rows."""
    sample = next(iter(columns_by_code.values()))
    src_h = len(sample[0])
    if src_h <= height:
        top = (height - src_h + 1) // 2
        bottom = height - src_h - top
        return {
            c: [[False] * top + col + [False] * bottom for col in cols] for c, cols in columns_by_code.items()
        }
    inked = [any(col[y] for cols in columns_by_code.values() for col in cols) for y in range(src_h)]
    first = inked.index(True)
    last = src_h - 1 - inked[::-1].index(True)
    if last - first + 1 > height:
        fail("glyphs %d rows high do not fit in %d" % (last - first + 1, height))
    first = max(0, min(first, src_h - height))
    return {c: [col[first : first + height] for col in cols] for c, cols in columns_by_code.items()}


def text_font(fonts_dir, height, source, scale=1, bold=False, fixed=False, space=3):
    cells = load_cells(fonts_dir, source)
    glyphs = {}
    for code in TEXT_CODES:
        src = GLYPH_SOURCE.get(code, code)
        if src not in cells:
            fail("%s has no glyph %#x" % (source, src))
        rows = scale_rows(cells[src], scale) if scale > 1 else cells[src]
        cols = to_columns(rows)
        if bold:
            cols = embolden(cols)
        if not fixed:
            inked = [any(c) for c in cols]
            if code == 0x20 or not any(inked):
                cols = [[False] * len(cols[0]) for _ in range(space)]
            else:
                first = inked.index(True)
                last = len(inked) - 1 - inked[::-1].index(True)
                cols = cols[first : last + 1]
        glyphs[code] = cols
    return fit_height(glyphs, height)


class Tile:
    """A graphic glyph being drawn: w columns of h rows."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[False] * h for _ in range(w)]

    def set(self, x, y):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[x][y] = True

    def rect(self, x0, y0, x1, y1):  # inclusive-exclusive
        for x in range(max(0, x0), min(self.w, x1)):
            for y in range(max(0, y0), min(self.h, y1)):
                self.px[x][y] = True

    def fill(self, inside):
        for x in range(self.w):
            for y in range(self.h):
                if inside(x, y):
                    self.px[x][y] = True


def graphic_font(height):
    """94 tiles (codes 33-126) that join without separators: blocks, bars, arrows, shapes,
    box-drawing lines and blank spacers."""
    h = height
    w = height
    mx, my = w // 2, h // 2
    half_w, half_h = (w + 1) // 2, (h + 1) // 2
    line = max(1, h // 7)
    tiles = []

    def tile(draw, width=w):
        t = Tile(width, h)
        draw(t)
        tiles.append(t.px)

    # Quadrant blocks: bit 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
    for q in range(16):
        def quads(t, q=q):
            if q & 1:
                t.rect(0, 0, half_w, half_h)
            if q & 2:
                t.rect(half_w, 0, w, half_h)
            if q & 4:
                t.rect(0, half_h, half_w, h)
            if q & 8:
                t.rect(half_w, half_h, w, h)
        tile(quads)
    # Bars growing from the bottom, from the left and from the top, in eighths.
    for k in range(1, 9):
        tile(lambda t, k=k: t.rect(0, h - (h * k + 7) // 8, w, h))
    for k in range(1, 9):
        tile(lambda t, k=k: t.rect(0, 0, (w * k + 7) // 8, h))
    for k in range(1, 9):
        tile(lambda t, k=k: t.rect(0, 0, w, (h * k + 7) // 8))
    # Arrows left, up, right, down.
    def arrow(t, dx, dy):
        for i in range(w if dx else h):
            if dx:
                t.rect(0, my - line // 2, w, my - line // 2 + line)
            else:
                t.rect(mx - line // 2, 0, mx - line // 2 + line, h)
        n = min(mx, my)
        for i in range(n + 1):
            if dx < 0:
                t.rect(i, my - i, i + 1, my + i + 1)
            elif dx > 0:
                t.rect(w - 1 - i, my - i, w - i, my + i + 1)
            elif dy < 0:
                t.rect(mx - i, i, mx + i + 1, i + 1)
            else:
                t.rect(mx - i, h - 1 - i, mx + i + 1, h - i)
    for d in ((-1, 0), (0, -1), (1, 0), (0, 1)):
        tile(lambda t, d=d: arrow(t, *d))
    # Filled triangles pointing left, up, right, down.
    tile(lambda t: t.fill(lambda x, y: abs(y - my) * w <= x * h // 2 + (w // 2)))
    tile(lambda t: t.fill(lambda x, y: abs(x - mx) * h <= y * w // 2 + (h // 2)))
    tile(lambda t: t.fill(lambda x, y: abs(y - my) * w <= (w - 1 - x) * h // 2 + (w // 2)))
    tile(lambda t: t.fill(lambda x, y: abs(x - mx) * h <= (h - 1 - y) * w // 2 + (h // 2)))
    # Corner triangles.
    tile(lambda t: t.fill(lambda x, y: x + y >= w - 1))
    tile(lambda t: t.fill(lambda x, y: x <= y))
    tile(lambda t: t.fill(lambda x, y: x + y <= w - 1))
    tile(lambda t: t.fill(lambda x, y: x >= y))
    # Shapes: disc, ring, ring with a dot, diamond, diamond outline, square outline, full block,
    # checker and its inverse.
    r2 = (min(w, h) / 2.0) ** 2
    def dist2(x, y):
        return (x + 0.5 - w / 2.0) ** 2 + (y + 0.5 - h / 2.0) ** 2
    inner2 = (min(w, h) / 2.0 - line - 0.5) ** 2
    tile(lambda t: t.fill(lambda x, y: dist2(x, y) <= r2))
    tile(lambda t: t.fill(lambda x, y: inner2 < dist2(x, y) <= r2))
    tile(lambda t: t.fill(lambda x, y: inner2 < dist2(x, y) <= r2 or dist2(x, y) <= max(1.0, r2 / 9)))
    tile(lambda t: t.fill(lambda x, y: abs(x - mx) + abs(y - my) <= min(mx, my)))
    tile(lambda t: t.fill(lambda x, y: min(mx, my) - line < abs(x - mx) + abs(y - my) <= min(mx, my)))
    tile(lambda t: t.fill(lambda x, y: x < line or y < line or x >= w - line or y >= h - line))
    tile(lambda t: t.rect(0, 0, w, h))
    tile(lambda t: t.fill(lambda x, y: (x + y) % 2 == 0))
    tile(lambda t: t.fill(lambda x, y: (x + y) % 2 == 1))
    # Box drawing, single lines: horizontal, vertical, the four corners, the tees and the cross.
    lx0, ly0 = mx - line // 2, my - line // 2
    def box(t, left, right, up, down):
        if left:
            t.rect(0, ly0, lx0 + line, ly0 + line)
        if right:
            t.rect(lx0, ly0, w, ly0 + line)
        if up:
            t.rect(lx0, 0, lx0 + line, ly0 + line)
        if down:
            t.rect(lx0, ly0, lx0 + line, h)
    for arms in ((1, 1, 0, 0), (0, 0, 1, 1), (0, 1, 0, 1), (1, 0, 0, 1), (0, 1, 1, 0), (1, 0, 1, 0),
                 (0, 1, 1, 1), (1, 0, 1, 1), (1, 1, 0, 1), (1, 1, 1, 0), (1, 1, 1, 1)):
        tile(lambda t, arms=arms: box(t, *arms))
    # Box drawing, double lines: horizontal, vertical and the four corners.
    g = line + 1
    def hseg(t, row, x_from, toward):
        if toward > 0:
            t.rect(x_from, row, w, row + line)
        else:
            t.rect(0, row, x_from + line, row + line)
    def vseg(t, col, y_from, toward):
        if toward > 0:
            t.rect(col, y_from, col + line, h)
        else:
            t.rect(col, 0, col + line, y_from + line)
    tile(lambda t: (t.rect(0, my - g, w, my - g + line), t.rect(0, my + g, w, my + g + line)))
    tile(lambda t: (t.rect(mx - g, 0, mx - g + line, h), t.rect(mx + g, 0, mx + g + line, h)))
    def dcorner(t, hx, vy):
        for ox, oy in ((-hx * g, -vy * g), (hx * g, vy * g)):
            hseg(t, my + oy, mx + ox, hx)
            vseg(t, mx + ox, my + oy, vy)
    for hx, vy in ((1, 1), (-1, 1), (1, -1), (-1, -1)):
        tile(lambda t, hx=hx, vy=vy: dcorner(t, hx, vy))
    # Patterns: horizontal and vertical stripes, the two diagonals, a cross, a plus, a dot and a
    # small square in the middle.
    tile(lambda t: t.fill(lambda x, y: y % 2 == 0))
    tile(lambda t: t.fill(lambda x, y: x % 2 == 0))
    tile(lambda t: t.fill(lambda x, y: abs((w - 1 - x) * h - y * w) < max(w, h)))
    tile(lambda t: t.fill(lambda x, y: abs(x * h - y * w) < max(w, h)))
    tile(lambda t: t.fill(lambda x, y: abs((w - 1 - x) * h - y * w) < max(w, h) or abs(x * h - y * w) < max(w, h)))
    tile(lambda t: (t.rect(lx0, 1, lx0 + line, h - 1), t.rect(1, ly0, w - 1, ly0 + line)))
    tile(lambda t: t.rect(lx0, ly0, lx0 + line, ly0 + line))
    tile(lambda t: t.rect(mx - h // 4, my - h // 4, mx + h // 4 + 1, my + h // 4 + 1))
    # Blank spacers one to eight columns wide, for placing graphics without separators.
    for k in range(1, 9):
        tile(lambda t: None, width=k)
    if len(tiles) != 94:
        fail("graphic font has %d tiles, not 94" % len(tiles))
    return {33 + i: cols for i, cols in enumerate(tiles)}


def fnt_image(name, height, vsep, hsep, desc, glyphs):
    bytes_high = (height + 7) // 8
    header = bytearray(HEADER_SIZE)
    d = desc.encode("ascii")
    header[DESC_OFFSET : DESC_OFFSET + len(d)] = d
    n = name.encode("ascii")
    header[NAME_OFFSET : NAME_OFFSET + len(n)] = n
    header[HEIGHT_OFFSET] = height
    header[HEIGHT_OFFSET + 1] = vsep
    header[HEIGHT_OFFSET + 2] = hsep
    data = bytearray()
    for code in range(256):
        cols = glyphs.get(code, [])
        blob = bytearray()
        for col in cols:
            if len(col) != height:
                fail("%s glyph %#x has %d rows" % (name, code, len(col)))
            column = bytearray(bytes_high)
            for y, on in enumerate(col):
                if on:
                    column[y // 8] |= 1 << (y % 8)
            blob += column
        if len(blob) > 255:
            fail("%s glyph %#x takes %d bytes" % (name, code, len(blob)))
        header[SIZES_OFFSET + code] = len(blob)
        data += blob
    return bytes(header + data)


def main():
    parser = argparse.ArgumentParser(description="Makes the built-in fonts as a C++ source.")
    parser.add_argument("output")
    parser.add_argument("--fonts", default="/usr/share/fonts/X11/misc")
    parser.add_argument("--fnt-dir")
    args = parser.parse_args()

    images = []
    for name, height, vsep, hsep, desc, how in FONTS:
        if how.get("graphic"):
            glyphs = graphic_font(height)
        else:
            glyphs = text_font(args.fonts, height, **how)
        images.append((name, fnt_image(name, height, vsep, hsep, desc, glyphs)))

    out = [
        "// Made by tools/make_builtin_fonts.py at build time from the public-domain misc-fixed fonts\n"
        "// of xfonts-base: the built-in fonts as complete \".FNT\" file images.\n"
        '#include "BuiltinFonts.h"\n\n'
    ]
    for i, (name, image) in enumerate(images):
        out.append("static const uint8_t s_abyFont%d[%d] = {" % (i, len(image)))
        for j, b in enumerate(image):
            if j % 16 == 0:
                out.append("\n   ")
            out.append(" 0x%02X," % b)
        out.append("\n};\n")
    out.append("\nconst BUILTIN_FONT g_BuiltinFonts[BUILTIN_FONT_COUNT] = {\n")
    for i, (name, image) in enumerate(images):
        out.append('    {"%s", s_abyFont%d, %du},\n' % (name, i, len(image)))
    out.append("};\n")
    text = "".join(out)

    # Rewrite the output only when it changes, so the firmware is not rebuilt for nothing.
    try:
        with open(args.output) as f:
            if f.read() == text:
                text = None
    except OSError:
        pass
    if text is not None:
        with open(args.output, "w") as f:
            f.write(text)
    if args.fnt_dir:
        for name, image in images:
            with open(os.path.join(args.fnt_dir, name), "wb") as f:
                f.write(image)


if __name__ == "__main__":
    main()
