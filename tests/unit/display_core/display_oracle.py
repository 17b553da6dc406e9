#!/usr/bin/env python3
"""Expected frames of message play, written from the rules of the sign's text layout, colour
codes, images in messages and transition effects (not from the firmware's code). The tests
put messages on a card, let the controller play them and compare what the display logic
received, pixel by pixel, with the pictures made here.

Command line, for the in-process tests:
  font PATH NAME             writes the probe font under that name
  text W H TEXT [HJ VJ [WX WY WW WH]]
                             a one-bit display W x H with the text (lines split at "|") in a
                             window (the whole display unless given), as rows of "#" (lit) and
                             "." (dark)
"""
import struct
import sys
import zlib

FONT_HEIGHT = 7
SEPARATOR = 1

# The probe font: each glyph a list of columns, each column a set of lit rows (row 0 at the
# top). Glyphs are asymmetric so that a mirrored, flipped or shifted glyph shows.
GLYPHS = {
    "A": [{0, 1, 2, 3, 4, 5, 6}, {0}, {0, 3}, {0}, {6}],
    "B": [{6}, {5}, {4}, {3}, {0, 1, 2}],
    " ": [set(), set(), set()],
    "0": [{0, 1, 2, 3, 4, 5, 6}, {0, 6}, {0, 1, 2, 3, 4, 5, 6}],
    "1": [{1}, {0, 1, 2, 3, 4, 5, 6}],
    "2": [{0, 4, 5, 6}, {0, 3, 6}, {0, 1, 2, 6}],
    "3": [{0, 6}, {0, 3, 6}, {0, 1, 2, 3, 4, 5, 6}],
    "4": [{0, 1, 2, 3}, {3}, {0, 1, 2, 3, 4, 5, 6}],
    "5": [{0, 1, 2, 3, 6}, {0, 3, 6}, {0, 4, 5, 6}],
    "6": [{0, 1, 2, 3, 4, 5, 6}, {0, 3, 6}, {0, 4, 5, 6}],
    "7": [{0}, {0}, {0, 1, 2, 3, 4, 5, 6}],
    "8": [{0, 1, 2, 4, 5, 6}, {0, 3, 6}, {0, 1, 2, 4, 5, 6}],
    "9": [{0, 1, 2, 3}, {0, 3}, {0, 1, 2, 3, 4, 5, 6}],
    ":": [{2, 5}],
    "C": [{1, 2, 3, 4, 5}, {0, 6}, {0, 6}, {1, 5}],
    "D": [{0, 1, 2, 3, 4, 5, 6}, {0, 6}, {1, 2, 3, 4, 5}],
}


def font_file(name, glyphs=None, height=FONT_HEIGHT, vsep=1, hsep=SEPARATOR, desc=b"Probe"):
    """A font file: a 144-byte header with the description at 80, the name at 144, height and
    separators at 160-162, the byte size of each of 256 glyphs from 176, then the glyphs from
    432, column after column, each column (height + 7) // 8 bytes with row y in bit y % 8 of
    byte y // 8."""
    glyphs = GLYPHS if glyphs is None else glyphs
    high = (height + 7) // 8
    header = bytearray(432)
    header[80:80 + len(desc)] = desc
    header[144:144 + len(name)] = name.encode()
    header[160], header[161], header[162] = height, vsep, hsep
    data = bytearray()
    for code in range(256):
        columns = glyphs.get(chr(code), [])
        blob = bytearray()
        for rows in columns:
            column = bytearray(high)
            for y in rows:
                column[y // 8] |= 1 << (y % 8)
            blob += column
        header[176 + code] = len(blob)
        data += blob
    return bytes(header + data)


# --- Colour codes -----------------------------------------------------------------------------

OFF, FULL_ON = 0x0FFFFFE0, 0x0FFFFFE7
RGB32K, TRI256, MONO64, RGB8, TRI3, MONO1, MONO256 = (0x10000000, 0x20000000, 0x30000000, 0x40000000,
                                                      0x50000000, 0x60000000, 0x80000000)


def pixel(code, depth):
    """The pixel value of a colour code at a depth."""
    if code == OFF:
        return 0
    if code == FULL_ON:
        return {6: 0x3F, 8: 0xFF, 15: 0xFFFF, 24: 0xFFFFFF}.get(depth, 7)
    if depth <= 3:
        return code & 0xFF
    tag = code & 0xF0000000
    c = code
    if depth == 24:
        if tag == RGB32K:
            return ((c & 0x7C00) << 9) | ((c & 0x03E0) << 6) | ((c & 0x001F) << 3)
        if tag in (RGB8, TRI3, MONO1):
            return (0xFF0000 if c & 1 else 0) | (0xFF00 if c & 2 else 0) | (0xFF if c & 4 else 0)
        if tag == MONO256:
            return (c & 0xFF) << 16
        return c & 0xFFFFFFF if tag == 0 else c
    raise ValueError("depth %d not covered by the oracle" % depth)


def shown_rgb(value, depth):
    """What the display logic makes of a pixel in the linear layout: at 1-3 bits the driver sends
    any lit pixel as full red (its colour assignment), at 24 bits the value as it is."""
    if depth <= 3:
        return (255, 0, 0) if value else (0, 0, 0)
    if depth == 24:
        return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)
    raise ValueError("depth %d not covered by the oracle" % depth)


# --- Pictures ---------------------------------------------------------------------------------

class Picture:
    def __init__(self, w, h, value=0):
        self.w, self.h = w, h
        self.px = [[value] * w for _ in range(h)]

    def copy(self):
        p = Picture(self.w, self.h)
        p.px = [row[:] for row in self.px]
        return p

    def fill(self, x, y, w, h, value):
        for yy in range(max(0, y), min(self.h, y + h)):
            for xx in range(max(0, x), min(self.w, x + w)):
                self.px[yy][xx] = value

    def rgb(self, depth):
        return [shown_rgb(v, depth) for row in self.px for v in row]

    def rows(self):
        return ["".join("#" if v else "." for v in row) for row in self.px]


def glyph_width(ch):
    return len(GLYPHS.get(ch, []))


def advance(text):
    """A run's advance: width plus separator for every character that has a glyph."""
    return sum(glyph_width(c) + SEPARATOR for c in text if glyph_width(c))


def draw_text(pic, text, x, bottom, window, value):
    """Each glyph's lit pixels with its top-left at (x + advance so far, bottom - height), cut at
    the window's right and bottom edges and at the picture."""
    wx, wy, ww, wh = window
    a = 0
    for ch in text:
        cols = GLYPHS.get(ch, [])
        for cx, rows in enumerate(cols):
            for cy in rows:
                px, py = x + a + cx, bottom - FONT_HEIGHT + cy
                if 0 <= px < min(pic.w, wx + ww) and 0 <= py < min(pic.h, wy + wh):
                    pic.px[py][px] = value
        if cols:
            a += len(cols) + SEPARATOR


def text_window(pic, window, lines, vjust=1, spacing=1, value=1):
    """Lays out lines (each (justification 0 left / 1 centre / 2 right, text)) in the window.
    A right-justified line gives its last separator back. Vertically: the lines with their
    spacing, top, middle (half the rest, rounded down) or bottom; lines taller than the window
    go to the top. Horizontally the same in the window's width; a wider line goes left."""
    wx, wy, ww, wh = window
    widths = []
    for j, text in lines:
        width = advance(text)
        if j == 2 and width > SEPARATOR:
            width -= SEPARATOR
        widths.append(width)
    total = len(lines) * (FONT_HEIGHT + spacing)
    bottom = wy + FONT_HEIGHT
    if total <= wh:
        d = wh - total
        bottom += d // 2 if vjust == 1 else d if vjust == 2 else 0
    for k, ((j, text), width) in enumerate(zip(lines, widths)):
        if k:
            bottom += FONT_HEIGHT + spacing
        x = wx
        if width <= ww:
            x += (ww - width) // 2 if j == 1 else (ww - width) if j == 2 else 0
        draw_text(pic, text, x, bottom, window, value)
    return pic


def strip(text):
    """The columns a right-to-left travelling text feeds in: each glyph's columns and a
    separator."""
    cols = []
    for ch in text:
        g = GLYPHS.get(ch, [])
        if g:
            cols += g + [set()] * SEPARATOR
    return cols


def travel_left(w, h, text, position, value=1):
    """A window over the whole display travelling text right to left: after `position` steps the
    strip's first `position` columns end at the window's right edge; the line is centred."""
    pic = Picture(w, h)
    cols = strip(text)
    bottom = (h - (FONT_HEIGHT + 1)) // 2 + FONT_HEIGHT
    if position >= w + len(cols):
        return pic
    for j in range(position):
        x = w - position + j
        if 0 <= x < w and j < len(cols):
            for cy in cols[j]:
                y = bottom - FONT_HEIGHT + cy
                if 0 <= y < h:
                    pic.px[y][x] = value
    return pic


def scroll_left(old, new, step):
    """One step of the scroll to the left over the whole picture: the old content moved left by
    `step` columns, the new content's first `step` columns at the right edge."""
    pic = Picture(old.w, old.h)
    for y in range(old.h):
        for x in range(old.w):
            pic.px[y][x] = old.px[y][x + step] if x + step < old.w else new.px[y][x - (old.w - step)]
    return pic


def scroll_right(old, new, step):
    """One step of the scroll to the right: the old content moved right by `step` columns, the
    new content's last `step` columns at the left edge."""
    pic = Picture(old.w, old.h)
    for y in range(old.h):
        for x in range(old.w):
            pic.px[y][x] = old.px[y][x - step] if x >= step else new.px[y][old.w - step + x]
    return pic


# --- Images in messages -----------------------------------------------------------------------

def pack_bits(values, bits):
    """Pixels packed over the whole stream, most significant bits first: 8 one-bit, 4 two-bit
    or 2 three-bit pixels (bits 6-4, then 2-0) a byte."""
    out = bytearray()
    if bits == 3:
        for i in range(0, len(values), 2):
            hi = values[i] & 7
            lo = values[i + 1] & 7 if i + 1 < len(values) else 0
            out.append(hi << 4 | lo)
        return bytes(out)
    per = 8 // bits
    for i in range(0, len(values), per):
        b = 0
        for k in range(per):
            v = values[i + k] if i + k < len(values) else 0
            b |= (v & ((1 << bits) - 1)) << (8 - bits * (k + 1))
        out.append(b)
    return bytes(out)


def image_record(ident, w, h, bits, data, compressed=False):
    """An image record of the message's image section: its descriptor, then its bytes."""
    if compressed:
        data = zlib.compress(data)
        head = '<IM h="%d" w="%d" bc="%d" opt="1" id="%s" len="%d"/>' % (h, w, bits, ident, len(data))
    else:
        head = '<IM h="%d" w="%d" bc="%d" id="%s" len="%d"/>' % (h, w, bits, ident, len(data))
    return head.encode() + data


def rgb24_bytes(values):
    """24-bit pixels as stored: blue, green, red."""
    return b"".join(struct.pack("<I", v)[:3] for v in values)


# --- Control-code messages --------------------------------------------------------------------

def oms_frame(hold_tenths, rows):
    """A control-code frame: 0x0C with the hold in three digits of tenths, then each row as 0x02,
    the row number and effect code in two digits each, its text, and 0x03; 0x03 0x03 ends the
    frame."""
    out = b"\x0c" + b"%03d" % hold_tenths
    for number, effect, text in rows:
        out += b"\x02" + b"%02d%02d" % (number, effect) + text + b"\x03"
    return out + b"\x03"


def main(argv):
    if argv[:1] == ["font"]:
        with open(argv[1], "wb") as f:
            f.write(font_file(argv[2]))
        return 0
    if argv[:1] == ["text"]:
        w, h = int(argv[1]), int(argv[2])
        hj = int(argv[4]) if len(argv) > 4 else 0
        vj = int(argv[5]) if len(argv) > 5 else 1
        window = tuple(int(v) for v in argv[6:10]) if len(argv) > 9 else (0, 0, w, h)
        pic = text_window(Picture(w, h), window, [(hj, t) for t in argv[3].split("|")], vjust=vj)
        print("\n".join(pic.rows()))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
