#!/usr/bin/env python3
"""Reference for text rendering, written from the rules of the font file and of text layout
(not from the firmware's code).

  probe PATH HEIGHT [NAME]   writes a probe font: asymmetric glyphs that show bit-order,
                             column-order and separator mistakes
  fntinfo PATH               a font file as parsed here: "font h vsep hsep name|desc" then
                             "glyph code width glyph-bytes pixels" for each glyph
  layout HEIGHT              cases of laid-out windows with their expected pixels
  travel                     travelling text ("TRL") at chosen ticks with expected pixels
  utf8                       code points with their UTF-8 bytes, as Python encodes them
"""
import struct
import sys


def probe_glyphs(h):
    """code -> list of columns, each a set of lit rows."""
    g = {
        ord("A"): [set(range(h)), {h - 1}, {h - 1}, {h - 1}, {0, h - 1}],
        ord("B"): [{0}, {1}, {2}, {3}, {0, h - 1}],
        ord("C"): [set(range(h))],
        ord("D"): [],
        ord(" "): [set(), set(), set()],
        ord("I"): [set(range(h // 2)), set(range(h // 2, h))],
        ord("W"): [{y for y in range(h) if (x + y) % 3 == 0} for x in range(9)],
        ord("1"): [{1}, set(range(h)), {h - 1}],
        ord("7"): [{0}, {0}, {0, h // 2}, set(range(h))],
        0xE9: [{0}, {h - 1}],
        ord("&"): [{h - 1}, {0}, {h // 2}],
        ord("<"): [{h // 2}, {0, h - 1}],
        0xAC: [{h // 2}, {h // 2}, {h // 2}],
    }
    if h >= 10:
        g[ord("x")] = [set(), set(), set(), {9}, set()]
    return g


def write_font(path, h, name, vsep=1, hsep=1, desc=b"Probe", glyphs=None):
    glyphs = probe_glyphs(h) if glyphs is None else glyphs
    bytes_high = (h + 7) // 8
    header = bytearray(432)
    header[80 : 80 + len(desc)] = desc
    header[144 : 144 + len(name)] = name.encode()
    header[160], header[161], header[162] = h, vsep, hsep
    data = bytearray()
    for code in range(256):
        blob = bytearray()
        for col in glyphs.get(code, []):
            column = bytearray(bytes_high)
            for y in col:
                column[y // 8] |= 1 << (y % 8)
            blob += column
        header[176 + code] = len(blob)
        data += blob
    with open(path, "wb") as f:
        f.write(header + data)


def read_font(path):
    data = open(path, "rb").read()
    h, vsep, hsep = struct.unpack_from("BBB", data, 160)
    desc = data[80:144].split(b"\0")[0].decode("latin-1")
    name = data[144:160].split(b"\0")[0].decode("latin-1")
    sizes = data[176:432]
    bytes_high = (h + 7) // 8
    glyphs, offset = {}, 432
    for code in range(256):
        blob = data[offset : offset + sizes[code]]
        offset += sizes[code]
        if sizes[code]:
            glyphs[code] = blob
    return h, vsep, hsep, name, desc, bytes_high, glyphs


def cmd_fntinfo(path):
    h, vsep, hsep, name, desc, bytes_high, glyphs = read_font(path)
    print("font", h, vsep, hsep, name + "|" + desc)
    for code, blob in sorted(glyphs.items()):
        width = len(blob) // bytes_high
        # Lit pixels, column after column from the top: byte y // 8 of a column holds row y in
        # bit y % 8.
        bits = "".join(
            "1" if blob[x * bytes_high + y // 8] >> (y % 8) & 1 else "0" for x in range(width) for y in range(h)
        )
        print("glyph", code, width, blob.hex(), bits or "-")


def decode(text):
    """Message text to glyph codes: entities, then UTF-8; the glyph is the code's low byte."""
    codes, i = [], 0
    entities = [(b"&amp;", 38), (b"&quot;", 34), (b"&lt;", 60), (b"&gt;", 62)]
    while i < len(text):
        for ent, code in entities:
            if text.startswith(ent, i):
                codes.append(code)
                i += len(ent)
                break
        else:
            n = 1
            b = text[i]
            if b >= 0xC0:
                n = 2 if b < 0xE0 else 3 if b < 0xF0 else 4
                codes.append(ord(text[i : i + n].decode("utf-8")) & 0xFF)
            else:
                codes.append(b)
            i += n
    return codes


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [["."] * w for _ in range(h)]

    def rows(self):
        return ["".join(r) for r in self.px]


def draw_run(canvas, glyphs, fh, codes, x, bottom, window, sep):
    """Plain text: each glyph's lit pixels from its top-left (x + advance, bottom - height),
    cut at the image and at the window's right and bottom edges."""
    wx, wy, ww, wh = window
    a = 0
    for c in codes:
        cols = glyphs.get(c, [])
        for cx, col in enumerate(cols):
            for cy in col:
                px, py = x + a + cx, bottom - fh + cy
                if 0 <= px < min(canvas.w, wx + ww) and 0 <= py < min(canvas.h, wy + wh):
                    canvas.px[py][px] = "#"
        if cols:
            a += len(cols) + sep


def advance(glyphs, codes, sep):
    return sum(len(glyphs.get(c, [])) + sep for c in codes if glyphs.get(c))


LAYOUT_CASES = [
    # image w h, window x y w h, line spacing, vertical justification, lines (justification, text)
    ((32, 8), (0, 0, 32, 8), 1, 1, [(0, b"AB")]),
    ((32, 8), (0, 0, 32, 8), 1, 1, [(1, b"AB")]),
    ((32, 8), (0, 0, 32, 8), 1, 1, [(2, b"AB")]),
    ((32, 20), (0, 0, 32, 20), 1, 0, [(0, b"A"), (0, b"B")]),
    ((32, 20), (0, 0, 32, 20), 1, 1, [(0, b"A"), (0, b"B")]),
    ((32, 20), (0, 0, 32, 20), 1, 2, [(0, b"A"), (0, b"B")]),
    ((32, 20), (0, 0, 32, 12), 1, 2, [(2, b"A"), (1, b"B")]),
    ((40, 34), (3, 2, 30, 30), 2, 1, [(2, b"IC 7"), (1, b"&lt;\xc3\xa9&amp;A"), (0, b"1WB")]),
    ((40, 12), (4, 1, 20, 10), 0, 1, [(1, b"WWWA")]),
    ((40, 12), (4, 1, 12, 10), 1, 2, [(0, b"ABCAB"), (2, b"DD")]),
]


def cmd_layout(h):
    glyphs = probe_glyphs(h)
    sep = 1
    for (iw, ih), window, ls, vj, lines in LAYOUT_CASES:
        wx, wy, ww, wh = window
        # Measure: each line's advance; a right-justified line gives back its last separator.
        widths = []
        for j, text in lines:
            width = advance(glyphs, decode(text), sep)
            if j == 2 and width > sep:
                width -= sep
            widths.append(width)
        heights = [h] * len(lines)
        total = sum(hh + ls for hh in heights)
        bottom = wy + heights[0]
        if total <= wh:
            d = wh - total
            bottom += d // 2 if vj == 1 else d if vj == 2 else 0
        canvas = Canvas(iw, ih)
        for k, ((j, text), width) in enumerate(zip(lines, widths)):
            if k > 0:
                bottom += heights[k] + ls
            x = wx
            if width <= ww:
                x += (ww - width) // 2 if j == 1 else (ww - width) if j == 2 else 0
            draw_run(canvas, glyphs, h, decode(text), x, bottom, window, sep)
        shape = [iw, ih, wx, wy, ww, wh, ls, vj, len(lines)]
        print("case", " ".join(map(str, shape)), " ".join("%d:%s" % (j, text.hex()) for j, text in lines))
        for row in canvas.rows():
            print(row)


def cmd_travel():
    """A right-to-left travelling window: at tick P the window shows the first P columns of
    the text strip (each glyph's columns, then its separator) ending at the window's right edge.
    The travel lasts the window's width plus the strip's length."""
    h, sep = 7, 1
    glyphs = probe_glyphs(h)
    for (ww, wh), text, ticks in (((32, 8), b"AB", (1, 5, 6, 12, 32, 44)), ((20, 9), b"B\xc3\xa9 A", (3, 11, 20, 33))):
        strip = []
        for c in decode(text):
            cols = glyphs.get(c, [])
            if cols:
                strip += cols + [set()] * sep
        total = ww + len(strip)
        # The single line is centred: its bottom is (window height - (h + line spacing 1)) / 2 + h.
        bottom = (wh - (h + 1)) // 2 + h
        print("travel", ww, wh, text.hex(), total, " ".join(map(str, ticks)))
        for p in ticks:
            canvas = Canvas(ww, wh)
            for i in range(min(p, len(strip))):
                x = ww - p + i
                if 0 <= x < ww:
                    for cy in strip[i]:
                        canvas.px[bottom - h + cy][x] = "#"
            print("tick", p)
            for row in canvas.rows():
                print(row)


def cmd_utf8():
    import random

    rnd = random.Random(9)
    points = [0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF]
    points += [rnd.randrange(0x80, 0xD800) for _ in range(40)] + [rnd.randrange(0x10000, 0x110000) for _ in range(20)]
    for cp in points:
        print(chr(cp).encode("utf-8").hex(), cp)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "probe":
        write_font(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "PROBE.FNT")
    elif cmd == "fntinfo":
        cmd_fntinfo(sys.argv[2])
    elif cmd == "layout":
        cmd_layout(int(sys.argv[2]))
    elif cmd == "travel":
        cmd_travel()
    elif cmd == "utf8":
        cmd_utf8()
