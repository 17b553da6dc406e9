#!/usr/bin/env python3
"""Reference for the renderer's colour model and block copies, written from the rules of the
pixel formats (not from the firmware's code). Prints tables of cases with their expected results.

  colors   depth code value pixel-bytes      (colour code -> value and the bytes a fill writes)
  blits    dst src transparent source before after   (one row copied between depths)
  base64   text n byte
  gcd      a b result
  rle8     text byte...                      (run-length decoding of base64 text)
  rle16    text value...
"""
import base64
import math
import random
import sys

OFF, FULL, TRANSPARENT, INVERT = 0x0FFFFFE0, 0x0FFFFFE7, 0x0FFFFFFF, 0x0FFFFFF7
DEPTHS = [1, 2, 3, 6, 8, 15, 24, 4, 16]  # 4 and 16 stand for depths without a conversion


def planes(depth, bits):
    r, g, b = bits & 1, bits & 2, bits & 4
    if depth == 6:
        return 0x3F if r else 0
    if depth == 8:
        return (0xF0 if r else 0) | (0x0F if g else 0)
    if depth == 15:
        return (0xFC00 if r else 0) | (0x03E0 if g else 0) | (0x001F if b else 0)
    return (0xFF0000 if r else 0) | (0x00FF00 if g else 0) | (0x0000FF if b else 0)


def color_value(depth, c):
    if c == OFF:
        return 0
    if c == FULL:
        return {6: 0x3F, 8: 0xFF, 15: 0xFFFF, 24: 0xFFFFFF}.get(depth, 7)
    if c == TRANSPARENT:
        return 0x0421 if depth in (15, 24) else 0x85
    if depth not in (6, 8, 15, 24):
        return c
    tag = c >> 28
    if tag == 1:  # RGB32K
        return {6: (c >> 9) & 0xFE, 8: ((c >> 7) & 0xF0) | ((c >> 6) & 0x0F), 15: c,
                24: ((c & 0x7C00) << 9) | ((c & 0x03E0) << 6) | ((c & 0x1F) << 3)}[depth]
    if tag == 2:  # TRI256
        return {6: (c >> 2) & 0x3C, 8: c & 0xFF, 15: ((c & 0xF0) << 7) | ((c & 0x0F) << 6),
                24: ((c & 0xF0) << 16) | ((c & 0x0F) << 12)}[depth]
    if tag == 3:  # MONO64
        return {6: c & 0xFF, 8: (c & 0x3F) << 2, 15: (c << 9) & 0xFC00, 24: (c & 0x3F) << 18}[depth]
    if tag in (4, 5, 6):  # plane types
        return planes(depth, c)
    if tag == 8:  # MONO256
        return {6: (c >> 2) & 0x3F, 8: c & 0xFF, 15: (c << 7) & 0xFC00, 24: (c & 0xFF) << 16}[depth]
    return c & 0xFF if depth in (6, 8) else c


def fill_bytes(depth, c):
    v = color_value(depth, c)
    n = 2 if depth == 15 else 3 if depth == 24 else 1
    return bytes((v >> (8 * i)) & 0xFF for i in range(n))


def pixel_size(depth):
    return 2 if depth == 15 else 3 if depth == 24 else 1


def convert(dst, src, s):
    """Destination bytes of one source pixel, or None when the pair draws nothing."""
    one = s[0]
    p = s[0] | (s[1] << 8) if len(s) >= 2 else 0
    pl = lambda d: planes(d, one)
    if dst in (1, 2, 3):
        return bytes([one]) if src in (1, 2, 3) else None
    if dst == 6:
        if src in (1, 2, 3):
            return bytes([63 if one & 1 else 0])
        if src == 6:
            return bytes([one])
        if src == 8:
            return bytes([one >> 2])
        if src == 15:
            return bytes([((p >> 9) & 0x3E) | (p >> 15)])
        if src == 24:
            return bytes([s[2] >> 2])  # the red byte's level (our choice for this pair)
    if dst == 8:
        if src in (1, 2, 3):
            return bytes([pl(8)])
        if src == 6:
            return bytes([(one * 4) & 0xFF])
        if src == 8:
            return bytes([one])
        if src == 15:
            return bytes([((p >> 7) & 0xF0) | ((p >> 6) & 0x0F)])
        return None
    if dst == 15:
        if src in (1, 2, 3):
            v = pl(15)
        elif src == 6:
            v = ((one & 0x3E) << 9) | ((one & 1) << 15)
        elif src == 8:
            v = ((one & 0xF0) << 7) | ((one & 0x0F) << 6)
        elif src == 15:
            v = p
        else:
            return None
        return bytes([v & 0xFF, v >> 8])
    if dst == 24:
        if src in (1, 2, 3):
            red = 0xFF if one & 1 else 0
            green = 0xFF if one & 2 else 0
            blue = 0xFF if one & 4 else 0
        elif src == 15:
            red, green, blue = (p >> 7) & 0xF8, (p >> 2) & 0xF8, (p << 3) & 0xF8
        elif src == 24:
            return bytes(s)
        else:
            return None
        return bytes([blue, green, red])
    return None


def skipped(src_size, s, key=0x2104):
    if src_size == 1:
        return s[0] == 0x85
    return (s[0] << 8 | s[1]) == key


def sources(depth, rnd):
    if pixel_size(depth) == 1:
        values = list(range(256)) if depth == 8 else list(range(64)) + [0x85, 0xC1, 0xFF] if depth == 6 else list(range(8)) + [0x85]
        return [bytes([v]) for v in values]
    if depth == 15:
        values = [0x0000, 0x0421, 0x7FFF, 0xFFFF, 0x2104, 0x8421, 0x7C00, 0x03E0, 0x001F] + [rnd.randrange(65536) for _ in range(40)]
        return [bytes([v & 0xFF, v >> 8]) for v in values]
    values = [0x000421, 0x7F0421, 0xFFFFFF, 0x000000, 0x210400, 0x123456] + [rnd.randrange(1 << 24) for _ in range(30)]
    return [bytes([v & 0xFF, (v >> 8) & 0xFF, v >> 16]) for v in values]


def cmd_colors():
    codes = [OFF, FULL, TRANSPARENT, 0, 1, 0x85, 0xFF, 0x421, 0x12345678, 0x0FFFFFFE]
    rnd = random.Random(7)
    for tag in range(16):
        for low in (0, 1, 2, 3, 4, 5, 6, 7, 0x21, 0x3F, 0x85, 0xF3, 0xFF, 0x1F, 0x3E0, 0x7C00, 0x7FFF):
            codes.append((tag << 28) | low)
        for _ in range(6):
            codes.append((tag << 28) | rnd.randrange(1 << 28))
    for depth in DEPTHS:
        for c in codes:
            print(depth, "%08x" % c, "%08x" % color_value(depth, c), fill_bytes(depth, c).hex())


def cmd_blits():
    rnd = random.Random(11)
    for dst in (1, 3, 6, 8, 15, 24):
        for src in (1, 3, 6, 8, 15, 24):
            srcs = sources(src, rnd)
            ds = pixel_size(dst)
            before = bytes((0x5A + i) & 0xFF for i in range(len(srcs) * ds))
            for transparent in (0, 1):
                after = bytearray(before)
                for i, s in enumerate(srcs):
                    if transparent and skipped(pixel_size(src), s):
                        continue
                    d = convert(dst, src, s)
                    if d is None:
                        after = bytearray(before)
                        break
                    after[i * ds : (i + 1) * ds] = d
                print(dst, src, transparent, b"".join(srcs).hex(), before.hex(), bytes(after).hex())


def cmd_base64():
    rnd = random.Random(3)
    for length in (3, 4, 5, 9, 30):
        data = bytes(rnd.randrange(256) for _ in range(length))
        text = base64.b64encode(data).decode()
        for n in range(length):
            print(text, n, data[n])


def cmd_gcd():
    for a, b in ((60, 20), (120, 45), (0, 7), (7, 0), (-3, 9), (1, 1), (120, 120), (120, 40), (97, 120), (240, 120)):
        print(a, b, 1 if min(a, b) < 1 else math.gcd(a, b))


def rle_stream(rnd, wide):
    """A run-length stream and the values it encodes."""
    out, values = bytearray(), []
    for _ in range(12):
        if rnd.random() < 0.5:
            count = rnd.choice([1, 2, 5, 127, 128])
            v = rnd.randrange(1 << (16 if wide else 8))
            out.append(0x80 | (count & 0x7F))
            out += v.to_bytes(2, "big") if wide else bytes([v])
            values += [v] * count
        else:
            count = rnd.choice([1, 3, 7])
            out.append(count)
            for _ in range(count):
                v = rnd.randrange(1 << (16 if wide else 8))
                out += v.to_bytes(2, "big") if wide else bytes([v])
                values.append(v)
    return base64.b64encode(bytes(out)).decode(), values


def cmd_rle(wide):
    rnd = random.Random(5 if wide else 4)
    for _ in range(3):
        text, values = rle_stream(rnd, wide)
        print(text, " ".join(str(v) for v in values))


if __name__ == "__main__":
    {"colors": cmd_colors, "blits": cmd_blits, "base64": cmd_base64, "gcd": cmd_gcd,
     "rle8": lambda: cmd_rle(False), "rle16": lambda: cmd_rle(True)}[sys.argv[1]]()
