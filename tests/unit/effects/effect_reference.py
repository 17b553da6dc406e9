#!/usr/bin/env python3
"""Reference for the transition effects, written from the effects' geometry (which pixels of a
window show the old picture, the new picture, moved or in place, a fill or a pattern) and not from
the firmware's code. Each effect is a function of (A previous picture, C new picture, D work
picture, s position, d step size) that returns the display picture B.

  steps                                     id h w count, for a table of ids and sizes
  pictures BITS W H                         the two test pictures P0 and P1 as hex
  runs SPEC [/ SPEC ...]                    SPEC = ID BITS W H X Y WW WH D CTRL POS...: steps the
                                            effect over the window (X, Y, WW, WH) of a W x H image
                                            that shows P0, bringing in P1, at step size D (CTRL 1:
                                            control-code message); prints "N POS hex" of the
                                            display picture after each POS tick of spec N
"""
import math
import struct
import sys

def bytes_per_pixel(bits):
    return 3 if bits == 24 else 2 if bits == 15 else 1


def full_on(bits):
    return {6: b'\x3f', 8: b'\xff', 15: b'\xff\xff', 24: b'\xff\xff\xff'}.get(bits, b'\x07')


class Picture:
    def __init__(self, bits, w, h, data=None):
        self.bits, self.w, self.h = bits, w, h
        self.n = bytes_per_pixel(bits)
        self.data = bytearray(data) if data is not None else bytearray(w * h * self.n)

    def copy(self):
        return Picture(self.bits, self.w, self.h, self.data)

    def inside(self, x, y):
        return 0 <= x < self.w and 0 <= y < self.h

    def get(self, x, y):
        i = (y * self.w + x) * self.n
        return bytes(self.data[i:i + self.n])

    def put(self, x, y, value):
        i = (y * self.w + x) * self.n
        self.data[i:i + self.n] = value


def test_picture(bits, w, h, which):
    """P0 (which 0) and P1 (which 1): smooth, distinct patterns of every depth."""
    p = Picture(bits, w, h)
    for y in range(h):
        for x in range(w):
            if bits == 24:
                if which == 0:
                    v = bytes(((x * 37 + y * 11) % 256, (x * 13 + y * 29) % 256, (x * 7 + y * 3 + 50) % 256))
                else:
                    v = bytes(((x * 5 + y * 17 + 128) % 256, (x * 23 + y * 2 + 9) % 256, (255 - x * 9 - y) % 256))
            elif bits == 15:
                if which == 0:
                    r, g, b, top = (x * 3 + y) % 32, (x + y * 5) % 32, (x * 7 + y * 2) % 32, (x + y) % 3 == 0
                else:
                    r, g, b, top = (31 - x) % 32, (x * 2 + y * 3) % 32, (y * 9 + 4) % 32, x % 2 == 0
                value = (r << 10) | (g << 5) | b | (0x8000 if top else 0)
                v = bytes((value & 0xFF, value >> 8))
            elif bits == 6:
                v = bytes((((x * 5 + y * 3) if which == 0 else (63 - x * 2 - y * 7)) % 64,))
            else:
                v = bytes(((x * 5 + y * 11) % 97 + 1,) if which == 0 else (128 + (x * 3 + y * 7) % 100,))
            p.put(x, y, v)
    return p


# ---- step counts, from the effect table -------------------------------------------------------

def step_count(i, h, w):
    if i >= 82:
        i = 0
    table = {
        2: 16, 3: 8, 4: 8, 5: 8, 6: 8, 7: w, 8: w, 9: h, 10: h, 11: w, 12: w, 13: h, 14: h,
        15: w, 16: w, 17: h, 18: h, 19: (w + 1) // 2, 20: (w + 1) // 2, 21: (h + 1) // 2, 22: (h + 1) // 2,
        23: w, 24: w, 25: h, 26: h, 27: (w + 1) // 2, 28: (w + 1) // 2, 29: (h + 1) // 2, 30: (h + 1) // 2,
        41: h, 42: h, 43: (h + 1) & ~1, 44: 24, 45: 16, 46: 8, 47: 16, 48: 16, 49: 8, 50: (h + w) // 2,
        51: (h + w) // 2, 52: h, 53: 62, 54: w, 55: w, 56: 36, 57: 36, 58: 18, 59: 18, 60: 18, 61: 18,
        67: h, 68: w, 69: w, 70: h + w,
    }
    for k in range(31, 37):
        table[k] = (w + 7) // 8
    for k in range(37, 41):
        table[k] = (h + w + 7) // 8
    for k in range(71, 81):
        table[k] = 4
    return table.get(i, 1)


# ---- the effects --------------------------------------------------------------------------------

class Step:
    """One step: the images, the window and the step's position s and size d."""

    def __init__(self, A, B, C, D, x, y, w, h, s, d, ctrl):
        self.A, self.B, self.C, self.D = A, B, C, D
        self.x, self.y, self.w, self.h, self.s, self.d, self.ctrl = x, y, w, h, s, d, ctrl
        self.off = bytes(B.n)
        self.full = full_on(B.bits)

    # Window-relative pixel (u, v) of B gets the pixel at window-relative (su, sv) of a picture.
    def take(self, u, v, pic, su, sv):
        X, Y, SX, SY = self.x + u, self.y + v, self.x + su, self.y + sv
        if self.B.inside(X, Y) and pic is not None and pic.inside(SX, SY):
            self.B.put(X, Y, pic.get(SX, SY))

    def fill(self, u, v, value):
        if self.B.inside(self.x + u, self.y + v):
            self.B.put(self.x + u, self.y + v, value)

    def invert(self, u, v):
        if self.B.inside(self.x + u, self.y + v):
            self.B.put(self.x + u, self.y + v, bytes(255 - b for b in self.B.get(self.x + u, self.y + v)))

    def pixels(self):
        for v in range(self.h):
            for u in range(self.w):
                yield u, v

    def whole(self, pic):
        for u, v in self.pixels():
            self.take(u, v, pic, u, v)

    def rect(self, pic, du, dv, rw, rh, su, sv):
        """A rectangle of pic from (su, sv) to (du, dv), window-relative, cut to the window."""
        for j in range(max(rh, 0)):
            for i in range(max(rw, 0)):
                if 0 <= du + i < self.w and 0 <= dv + j < self.h:
                    self.take(du + i, dv + j, pic, su + i, sv + j)

    def fill_rect(self, du, dv, rw, rh, value):
        for j in range(max(rh, 0)):
            for i in range(max(rw, 0)):
                if 0 <= du + i < self.w and 0 <= dv + j < self.h:
                    self.fill(du + i, dv + j, value)


def edge_pixel(st, a, n, s, d, to_start, push, slide):
    """Source of the pixel at axis position a of an axis of length n, or None to keep B: C
    enters at the far edge (to_start) or the near edge; the old picture moves by d (push) or
    stays; C slides in leading part first (slide) or shows in place."""
    s = min(max(s, 0), n)
    d = min(d, s)
    if to_start:
        if a >= n - s:
            return ('C', a - (n - s) if slide else a)
        return ('A', a + d) if push else None
    if a < s:
        return ('C', a + (n - s) if slide else a)
    return ('A', a - d) if push else None


def draw_edge(st, vertical, to_start, push, slide, band=None):
    """C moves into the window, or into the band (x, y, width, height) of it, from one edge."""
    x0, y0, bw, bh = band if band else (0, 0, st.w, st.h)
    for v in range(bh):
        for u in range(bw):
            if vertical:
                src = edge_pixel(st, v, bh, st.s, st.d, to_start, push, slide)
                if src:
                    st.take(x0 + u, y0 + v, st.A if src[0] == 'A' else st.C, x0 + u, y0 + src[1])
            else:
                src = edge_pixel(st, u, bw, st.s, st.d, to_start, push, slide)
                if src:
                    st.take(x0 + u, y0 + v, st.A if src[0] == 'A' else st.C, x0 + src[1], y0 + v)


def draw_two_sided(st, vertical, out, push):
    n = st.h if vertical else st.w
    c = n // 2
    s = st.s
    if vertical and st.d == 8 and s == n // 2 - 1:
        s += 4
    d = min(st.d, s)
    for u, v in st.pixels():
        a = v if vertical else u
        if out:
            if c - s <= a < c + s:
                src = ('C', a)
            elif push:
                src = ('A', a + d) if a < c - s else ('A', a - d)
            else:
                src = None
        else:
            if a < s or a >= n - s:
                src = ('C', a)
            elif push:
                src = ('A', a - d) if a < c else ('A', a + d)
            else:
                src = None
        if src:
            pic = st.A if src[0] == 'A' else st.C
            st.take(u, v, pic, u, src[1]) if vertical else st.take(u, v, pic, src[1], v)


def draw_splice(st, vertical, band):
    st.whole(st.A)
    extent = st.w if vertical else st.h
    if band == 0:
        band = extent
    k = 0
    while k * band < extent:
        start, length = k * band, min(band, extent - k * band)
        sub = (start, 0, length, st.h) if vertical else (0, start, st.w, length)
        draw_edge(st, vertical, k % 2 == 1, True, True, sub)
        k += 1


def draw_venetian(st, vertical, to_start, blank):
    if blank:
        st.fill_rect(0, 0, st.w, st.h, st.off)
    else:
        st.whole(st.A)
    extent = st.h if vertical else st.w
    for start in range(0, extent, 8):
        length = min(8, extent - start)
        sub = (0, start, st.w, length) if vertical else (start, 0, length, st.h)
        draw_edge(st, vertical, to_start, False, True, sub)


def draw_zoom(st, kind):
    w, h, s = st.w, st.h, st.s
    N = (w + 7) // 8
    if N == 0:
        return
    cx, cy = w // 2, h // 2
    if kind.endswith('out'):
        if s >= N:
            st.whole(st.C)
            return
        st.whole(st.A)
        qx = (s * (w // 2)) // N
        if kind == 'centre-out':
            qy = (s * (h // 2)) // N
            st.rect(st.C, cx - qx, cy - qy, qx, qy, 0, 0)
            st.rect(st.C, cx - qx, cy, qx, qy, 0, h - qy)
            st.rect(st.C, cx, cy - qy, qx, qy, w - qx, 0)
            st.rect(st.C, cx, cy, qx, qy, w - qx, h - qy)
        elif kind == 'top-out':
            qy = (s * h) // N
            st.rect(st.C, cx - qx, 0, qx, qy, 0, h - qy)
            st.rect(st.C, cx, 0, qx, qy, w - qx, h - qy)
        else:
            qy = (s * h) // N
            st.rect(st.C, cx - qx, h - qy, qx, qy, 0, 0)
            st.rect(st.C, cx, h - qy, qx, qy, w - qx, 0)
        return
    st.whole(st.C)
    if s >= N:
        return
    kx = (w // 2) // N
    if kind == 'centre-in':
        ky = (h // 2) // N
        qw, qh = w // 2 - s * kx, h // 2 - s * ky
        st.rect(st.A, s * kx, s * ky, qw, qh, s * kx - kx, s * ky - ky)
        st.rect(st.A, s * kx, cy, qw, qh, s * kx - kx, cy + ky)
        st.rect(st.A, cx, s * ky, qw, qh, cx + kx, s * ky - ky)
        st.rect(st.A, cx, cy, qw, qh, cx + kx, cy + ky)
    else:
        ky = (h & ~1) // N
        qw, qh = w // 2 - s * kx, h - s * ky
        if kind == 'top-in':
            st.rect(st.A, s * kx, 0, qw, qh, s * kx - kx, ky)
            st.rect(st.A, cx, 0, qw, qh, cx + kx, ky)
        else:
            st.rect(st.A, s * kx, s * ky, qw, qh, s * kx - kx, s * ky - ky)
            st.rect(st.A, cx, s * ky, qw, qh, cx + kx, s * ky - ky)


def draw_bijou(st, double, clockwise):
    st.whole(st.C)
    w, h, s = st.w, st.h, st.s
    t = 2 if double else 1
    p = 4 * t
    st_ = s * t
    o = st_ % p
    for (du, dv, rw, rh) in ((0, 0, w, t), (0, 0, t, h), (w - t, 0, t, h), (0, h - t, w, t)):
        st.fill_rect(du, dv, rw, rh, st.off)
    squares = []
    if clockwise:
        o_right, o_bottom = (st_ + t) % p, (st_ + 3 * t) % p
        k = 0
        while k * p < w - o:
            squares.append((o + k * p, 0)); k += 1
        k = 0
        while k * p < h - o_right:
            squares.append((w - t, o_right + k * p)); k += 1
        k = 0
        while w - t - k * p > p:
            squares.append((w - t - o_bottom - k * p, h - t)); k += 1
        k = 0
        while h - t - k * p > p:
            squares.append((0, h - t - o - k * p)); k += 1
    else:
        o1, o2 = (st_ + t) % p, (st_ + 2 * t) % p
        k = 0
        while w - t - k * p > p:
            squares.append((w - t - o1 - k * p, 0)); k += 1
        k = 0
        while k * p < h - o1:
            squares.append((0, o1 + k * p)); k += 1
        k = 0
        while h - t - k * p > p:
            squares.append((w - t, h - t - o - k * p)); k += 1
        k = 0
        while k * p < w - o2:
            squares.append((o2 + k * p, h - t)); k += 1
    for (du, dv) in squares:
        st.fill_rect(du, dv, t, t, st.full)


# Mask patterns by their rules: pattern k as a set of (column, row) in its cell.
def mask_small_diamond(k):
    return {(c, r) for c in range(8) for r in range(8) if k <= 6 and abs(c - 3.5) + abs(r - 3.5) <= k + 1}


def mask_large_diamond(k):
    return {(c, r) for c in range(16) for r in range(16) if abs(c - 7.5) + abs(r - 7.5) <= k + 1}


def mask_diagonal(k):
    return {(c, r) for c in range(16) for r in range(8) if (c - r) % 8 <= k}


SPIRAL = [(2, 2), (1, 2), (1, 1), (2, 1), (3, 1), (3, 2), (3, 3), (2, 3), (1, 3), (0, 3), (0, 2), (0, 1),
          (0, 0), (1, 0), (2, 0), (3, 0)]
ZIGZAG = [(3, 3), (2, 3), (1, 3), (0, 3), (0, 2), (1, 2), (2, 2), (3, 2), (3, 1), (2, 1), (1, 1), (0, 1),
          (0, 0), (1, 0), (2, 0), (3, 0)]


def mask_blocks(order, k):
    return {(2 * bc + i, 2 * br + j) for (bc, br) in order[:k + 1] for i in range(2) for j in range(2)}


COALESCE = [[1, 4, 3, 6, 0, 2, 7, 5], [0, 1, 7, 5, 3, 4, 6, 2], [5, 2, 0, 7, 5, 7, 3, 6], [7, 3, 6, 0, 2, 3, 0, 4],
            [2, 5, 2, 3, 7, 5, 2, 7], [3, 0, 4, 2, 1, 6, 4, 1], [6, 7, 1, 4, 6, 1, 5, 3], [4, 6, 5, 1, 4, 0, 1, 0]]


def mask_coalesce(k):
    if k < 8:
        cols = COALESCE[k]
    else:
        cols = list(COALESCE[[1, 3, 5, 7, 0, 2, 4, 6][k - 8]])
        if k == 15:
            cols[7] = 1
    return {(cols[r], r) for r in range(8)}


MASKS = {  # id: (pattern function, patterns, cell width, cell height)
    2: (mask_coalesce, 16, 8, 8), 45: (mask_large_diamond, 16, 16, 16), 46: (mask_small_diamond, 8, 8, 8),
    47: (lambda k: mask_blocks(SPIRAL, k), 16, 8, 8), 48: (lambda k: mask_blocks(ZIGZAG, k), 16, 8, 8),
    49: (mask_diagonal, 8, 16, 8),
}


def draw_mask(st, effect):
    pattern, count, cw, ch = MASKS[effect]
    first = max(1, st.s - max(st.d, 1) + 1, st.s - count + 1)
    for t in range(first, st.s + 1):
        cells = pattern((t - 1) % count)
        for u, v in st.pixels():
            # The pattern repeats from the image's origin, not the window's.
            if ((st.x + u) % cw, (st.y + v) % ch) in cells:
                st.take(u, v, st.C, u, v)


def draw_radar(st):
    st.whole(st.A)
    w, h = st.w, st.h
    cx, cy = w // 2, h // 2
    lines = [lambda i: 4 * i, lambda i: 2 * i, lambda i: (5 * i) // 4, lambda i: i, lambda i: i // 2]
    for t in range(max(0, st.s - max(st.d, 1) + 1), min(st.s, 23) + 1):
        q, k = divmod(t, 6)
        # Quadrant columns and rows: right [cx, w) or left [0, cx); lower [cy, h) or upper [0, cy).
        cols = range(cx, w) if q in (0, 3) else range(0, cx)
        rows = range(cy, h) if q in (0, 1) else range(0, cy)
        line = lines[k if q in (0, 2) else 4 - k] if k < 5 else None
        for v in rows:
            i = v - cy if q in (0, 1) else cy - 1 - v  # rows counted from the centre outwards
            for u in cols:
                if line is None:
                    inside = True
                elif q == 0:
                    inside = u >= cx + line(i)
                elif q == 1:
                    inside = u >= cx - 1 - line(i)
                elif q == 2:
                    inside = u <= cx - 1 - line(i)
                else:
                    inside = u <= cx + line(i)
                if inside:
                    st.take(u, v, st.C, u, v)


def draw_page(st, right, bottom):
    st.whole(st.A)
    w, h = st.w, st.h
    p = min(8 * st.s * st.d, h + w)
    for u, v in st.pixels():
        uu = w - 1 - u if right else u
        vv = h - 1 - v if bottom else v
        if p > h:
            c = min(w, p)
            new = uu < c
            L, base = h + c - p, p - c
        else:
            c = p
            new = uu < p and vv < p
            L, base = p, 0
        lit = False
        if base <= vv < base + L:
            i = vv - base + 1
            lit = c - i <= uu < c
        if lit:
            st.fill(u, v, st.full)
        elif new:
            st.take(u, v, st.C, u, v)


def in_diamond(st, radius, u, v):
    w, h = st.w, st.h
    j = h // 2 - 1 - v if v < h // 2 else v - h // 2
    if j > radius:
        return False
    start = max(0, w // 2 - 1 - radius + j)
    return start <= u < start + 2 * (radius + 1 - j)


def draw_diamond(st, out):
    N = (st.h + st.w) // 2
    if out:
        if st.s == N - 1 and st.d in (8, 4):
            st.whole(st.C)
            return
        st.whole(st.A)
        for u, v in st.pixels():
            if in_diamond(st, st.s, u, v):
                st.take(u, v, st.C, u, v)
    else:
        st.whole(st.C)
        if st.s >= N - 1:
            return
        for u, v in st.pixels():
            if in_diamond(st, N - st.s, u, v):
                st.take(u, v, st.A, u, v)


def draw_wave(st):
    w, h = st.w, st.h
    pos = min(st.s, h + w)
    if pos > h:
        start, n = pos - h, h
    else:
        start, n = 0, pos
    for u, v in st.pixels():
        if u < start:
            st.take(u, v, st.C, u, v)
        elif u < start + n:
            rows = n - (u - start)  # this front column shows C's top rows, ending at the bottom
            if v >= h - rows:
                st.take(u, v, st.C, u, v - (h - rows))


def draw_slot(st):
    if st.D is None:
        return
    w, h, s, d = st.w, st.h, st.s, st.d
    if s == d:
        for u, v in st.pixels():
            X, Y = st.x + u, st.y + v
            if st.D.inside(X, Y) and st.A.inside(X, Y):
                st.D.put(X, Y, st.A.get(X, Y))
    H = h + (h & 1)
    n = (H + 1) // 8
    t = s * d
    if n == 0 or t >= H:
        st.whole(st.C)
        return
    q, r = divmod(w // 8, 3)
    widths = {0: (8 * q, 8 * q, 8 * q), 1: (8 * q, 8 * q + 8, 8 * q), 2: (8 * q + 8, 8 * q, 8 * q + 8)}[r]
    right = w - widths[2]
    starts = (0, right - widths[1], right)
    stopped = (t >= H // 4 + H // 8, t >= H - H // 4, t >= H)
    for k in range(3):
        for u in range(starts[k], starts[k] + widths[k]):
            if stopped[k]:
                for v in range(h):
                    st.take(u, v, st.C, u, v)
                continue
            tk = (k + 1) * t
            off = 8 * (n - tk % n) - 8
            upper_new = tk % (2 * n) < n
            if (k == 1 and d % 2 == 0) or (k == 2 and (2 * d + 1) % 3 != 0):
                upper_new = not upper_new
            upper, lower = (st.C, st.D) if upper_new else (st.D, st.C)
            for v in range(h):
                if v < h - off:
                    st.take(u, v, upper, u, v + off)
                else:
                    st.take(u, v, lower, u, v - (h - off))


def f32(value):
    return struct.unpack('<f', struct.pack('<f', value))[0]


def trunc(value):
    return int(value)  # toward zero


def draw_rotate(st, mode, count):
    if st.s >= count:
        st.whole(st.C)
        return
    st.whole(st.A)
    s = st.s
    angle = {1: 5 * s + 175, 2: 185 - 5 * s, 3: 5 * s + 270, 4: -5 * s, 5: 90 - 5 * s, 6: 5 * s}[mode]
    if mode <= 2:
        px, py = st.x + st.w // 2, st.y + st.h // 2
    elif mode <= 4:
        px, py = st.x, st.y + st.h
    else:
        px, py = st.x + st.w, st.y + st.h
    radians = f32(angle * 3.141592 / 180)
    sin, cos = f32(math.sin(radians)), f32(math.cos(radians))
    background = st.D if mode <= 2 else st.A
    for u, v in st.pixels():
        c, r = st.x + u, st.y + v
        dx, dy = f32(c - px - 1), f32(r - py - 1)
        sx = px + trunc(f32(f32(dx * cos) + trunc(f32(dy * sin))))
        sy = py + trunc(f32(f32(-dx * sin) + trunc(f32(dy * cos))))
        if st.x <= sx < st.x + st.w and st.y <= sy < st.y + st.h:
            st.take(u, v, st.C, sx - st.x, sy - st.y)
        else:
            st.take(u, v, background, u, v)


def toward(a, c, num, k):
    """a moved (c - a) * num / k of the way towards c, truncated toward zero, never past c."""
    delta = abs((c - a) * num) // k * (1 if c >= a else -1)
    if abs(delta) > abs(c - a):
        delta = c - a
    return a + delta


def blend(bits, a, c, d, k, fade):
    if bits == 24:
        return bytes(toward(a[i], c[i], d, k) for i in range(3))
    if bits == 15:
        va, vc = a[0] | a[1] << 8, c[0] | c[1] << 8
        v = va & 0x8000
        for shift in (0, 5, 10):
            v |= (toward((va >> shift) & 31, (vc >> shift) & 31, d, k) & 31) << shift
        return bytes((v & 0xFF, v >> 8))
    if bits == 8:
        v = 0
        for shift in (0, 4):
            ha, hc = (a[0] >> shift) & 15, (c[0] >> shift) & 15
            if fade:
                half = abs(hc - ha) // 2 * (1 if hc >= ha else -1)
                moved = ha + abs(half) // k * (1 if half >= 0 else -1)
            else:
                moved = toward(ha, hc, d, k)
            v |= (moved & 15) << shift
        return bytes((v,))
    if bits == 6:
        return bytes((toward(a[0] & 63, c[0] & 63, 2 if fade else d, k) & 63,))
    return c


def draw_fade(st):
    s = st.s
    k = trunc((31 - s) / 2)
    A, B, C = st.A, st.B, st.C
    if s % 2 == 1:
        src = A
    elif k < 1:
        src = C
    else:
        if B.bits not in (6, 8, 15, 24):
            st.whole(C)
            return
        for y in range(B.h):
            for x in range(B.w):
                B.put(x, y, blend(B.bits, A.get(x, y), C.get(x, y), st.d, k, True))
        return
    for y in range(B.h):
        for x in range(B.w):
            B.put(x, y, src.get(x, y))


def draw_gradient(st, direction):
    A = st.A
    if A.bits < 6:
        st.whole(st.C)
        return
    span = st.h if direction <= 1 else st.w
    s = min(st.s, span)
    k = trunc(((A.h if direction <= 1 else A.w) - s) / 2)
    if k < 1 or s >= span:
        st.whole(st.C)
        return
    for u, v in st.pixels():
        region = {0: v >= st.h - s, 1: v < s, 2: u >= st.w - s, 3: u < s}[direction]
        X, Y = st.x + u, st.y + v
        if region and st.B.inside(X, Y):
            st.B.put(X, Y, blend(st.B.bits, A.get(X, Y), st.C.get(X, Y), st.d, k, False))


def draw(effect, st):
    s = st.s
    if effect == 1:
        st.fill_rect(0, 0, st.w, st.h, st.off)
    elif effect == 2 or effect in MASKS:
        draw_mask(st, effect)
    elif 3 <= effect <= 6:
        # 3 left, 4 right: columns; 5 up, 6 down: rows. C's band lines appear at the far side.
        draw_venetian(st, effect >= 5, effect in (3, 5), st.ctrl and effect in (3, 4))
    elif 19 <= effect <= 22 or 27 <= effect <= 30:
        # wand (19-22) and unveil (27-30): in, out, close, open
        kind = (effect - 19) % 8
        draw_two_sided(st, kind >= 2, kind in (1, 3), effect >= 27)
    elif 7 <= effect <= 26:
        # roll (7-10), scroll (11-14), wand (15-18), unveil (23-26): left, right, up, down
        group, direction = divmod(effect - 7, 4)
        push = group in (1, 4)
        slide = group in (0, 1)
        draw_edge(st, direction >= 2, direction in (0, 2), push, slide)
    elif 31 <= effect <= 36:
        draw_zoom(st, {31: 'top-out', 32: 'centre-out', 33: 'bottom-out', 34: 'top-in', 35: 'centre-in',
                       36: 'bottom-in'}[effect])
    elif 37 <= effect <= 40:
        draw_page(st, effect in (38, 40), effect in (37, 38))
    elif effect in (41, 42):
        draw_splice(st, True, st.w // (16 if effect == 41 else 8))
    elif effect == 43:
        draw_slot(st)
    elif effect == 44:
        draw_radar(st)
    elif effect in (50, 51):
        draw_diamond(st, effect == 50)
    elif effect in (52, 67, 68, 69):
        draw_gradient(st, {52: 0, 67: 1, 68: 2, 69: 3}[effect])
    elif effect == 53:
        draw_fade(st)
    elif effect in (54, 55):
        draw_splice(st, False, st.h // (8 if effect == 54 else 4))
    elif 56 <= effect <= 61:
        draw_rotate(st, {56: 1, 57: 2, 58: 3, 59: 4, 61: 5, 60: 6}[effect], 36 if effect <= 57 else 18)
    elif effect == 70:
        draw_wave(st)
    elif effect in (73, 74):
        if s % 2 == 0:
            st.whole(st.C)
        else:
            st.fill_rect(0, 0, st.w, st.h, st.off if effect == 73 else st.full)
    elif effect == 75:
        st.whole(st.C)
        if s % 2 == 1:
            for u, v in st.pixels():
                st.invert(u, v)
    elif 76 <= effect <= 79:
        draw_bijou(st, effect >= 78, effect in (76, 78))
    elif effect == 80:
        k = s % 3
        st.fill_rect(0, 0, st.w, st.h, st.off)
        st.rect(st.C, 0, 0, st.w - k, st.h - k, k, k)
    else:
        st.whole(st.C)


def run(effect, bits, W, H, x, y, w, h, d, ctrl, positions):
    A, B, C, D = test_picture(bits, W, H, 0), test_picture(bits, W, H, 0), test_picture(bits, W, H, 1), \
        test_picture(bits, W, H, 0)
    count = step_count(effect, h, w)
    hold = 71 <= effect <= 80
    wanted = set(positions)
    pos = 0
    out = []
    while pos < max(wanted):
        pos = pos + d if hold else min(pos + d, count)
        draw(effect, Step(A, B, C, D, x, y, w, h, pos, d, ctrl))
        for v in range(h):  # the window of the display picture back into the previous one
            for u in range(w):
                if B.inside(x + u, y + v):
                    A.put(x + u, y + v, B.get(x + u, y + v))
        if pos in wanted:
            out.append('%d %s' % (pos, B.data.hex()))
        if not hold and pos >= count:
            break
    return out


def main(argv):
    if argv[0] == 'steps':
        for i in list(range(0, 84)) + [200]:
            for (h, w) in ((16, 96), (15, 17), (1, 1), (64, 256), (7, 3)):
                print(i, h, w, step_count(i, h, w))
    elif argv[0] == 'pictures':
        bits, W, H = map(int, argv[1:4])
        print(test_picture(bits, W, H, 0).data.hex())
        print(test_picture(bits, W, H, 1).data.hex())
    elif argv[0] == 'runs':
        specs, current = [], []
        for arg in argv[1:] + ['/']:
            if arg == '/':
                specs.append(current)
                current = []
            else:
                current.append(int(arg))
        for n, spec in enumerate(specs):
            effect, bits, W, H, x, y, w, h, d, ctrl = spec[:10]
            for line in run(effect, bits, W, H, x, y, w, h, d, ctrl == 1, spec[10:]):
                print(n, line)


if __name__ == '__main__':
    main(sys.argv[1:])
