#!/usr/bin/env python3
"""Makes the pictures of docs/markup.md: the real controller plays every example message of
EXAMPLES in one run in virtual time, keeping each frame it shows (--frames), and each picture is
the example's part of the sign as the frames show it, one LED a 4 x 4 square (unlit LEDs grey).
An example's frames are told apart by a marker: every example message has a second window, at
the sign's bottom right and outside every picture, filled with blue level N for example N.

usage: make_pictures.py [--signfw PROGRAM] [OUT_DIR]      (build/signfw, docs/markup)

Needs mtools (mcopy) to put the messages on the card; the standard library does the rest.
The clock is set to 10:00 on 15 January 2027 when the run starts (typed on the console), so the
time field shows 10:00 on every run; sensors.rc gives the sensor fields their readings."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# (picture name, the example's windows (the text between <FR ...> and </FR>), frame attributes,
# the part of the sign shown (x, y, width, height), how many frames: 1 the finished picture,
# N > 1 a strip of N frames from the example's first frame to its finished picture, "flash"
# the lit and the dark phase).
EXAMPLES = [
    ("fields", '<WD x="0" y="0" w="128" h="16"><FO fc="07X04_1.FNT" clr="32767"/><TIME fmt="%H:%M"/> '
               '<TEMP fmt="%C C %F F"/> <HMDTY fmt="%H %%"/></WD>', "", (0, 0, 128, 16), 1),
    ("text", '<WD x="0" y="0" w="96" h="16"><FO fc="07X04_1.FNT" clr="31744"/>Red <FO clr="992"/>green '
             '<FO clr="31"/>blue <FO clr="32767"/>white</WD>', "", (0, 0, 96, 16), 1),
    ("fonts", '<WD x="0" y="0" w="128" h="16"><FO fc="15X08_2.FNT" clr="32736"/>Big<FO fc="07X04_1.FNT"/> small '
              '<FO fc="08X06_2.FNT"/>bold 8</WD>', "", (0, 0, 128, 16), 1),
    ("justify", '<WD x="0" y="0" w="96" h="32" ls="1"><JS v="T"/><FO fc="07X04_1.FNT" clr="32767"/>'
                '<JS h="L"/>left<BR/><JS h="C"/>centre<BR/><JS h="R"/>right</WD>', "", (0, 0, 96, 32), 1),
    ("styles", '<WD x="0" y="0" w="128" h="16"><FO fc="07X04_1.FNT" clr="32767"/><B>bold</B> <I>italic</I> '
               '<S x="1" y="1" clr="31"/>shadow</S> <O w="1" clr="31744"/>outline</O></WD>', "",
     (0, 0, 128, 16), 1),
    ("flash", '<WD x="0" y="0" w="96" h="16"><FO fc="07X04_1.FNT" clr="32767"/>steady <FL on="0.5" off="0.5"/>'
              '<FO clr="31744"/>flashing</FL></WD>', "", (0, 0, 96, 16), "flash"),
    ("windows", '<WD x="0" y="0" w="48" h="16" bg="31744"><FO fc="07X04_1.FNT" clr="32767"/>one</WD>'
                '<WD x="48" y="0" w="48" h="16" bg="992"><FO clr="0"/>two</WD>', "", (0, 0, 96, 16), 1),
    ("framebg", '<WD x="0" y="0" w="64" h="16"><FO fc="07X04_1.FNT" clr="32767"/>frame bg</WD>',
     ' bg="268435487"', (0, 0, 96, 16), 1),
    ("wrap", '<WD x="0" y="0" w="64" h="32" ww="1"><JS v="T"/><FO fc="07X04_1.FNT" clr="32767"/>'
             'words wrap at the window edge</WD>', "", (0, 0, 64, 32), 1),
    ("scroll", '<WD x="0" y="0" w="64" h="16" en="SLT"><FO fc="07X04_1.FNT" clr="992"/>SLT scroll</WD>', "",
     (0, 0, 64, 16), 4),
    ("wand", '<WD x="0" y="0" w="64" h="16" en="WOP"><FO fc="07X04_1.FNT" clr="31"/>WOP open</WD>', "",
     (0, 0, 64, 16), 4),
    ("zoom", '<WD x="0" y="0" w="64" h="16" en="ZOC"><FO fc="07X04_1.FNT" clr="32736"/>ZOC zoom</WD>', "",
     (0, 0, 64, 16), 4),
    ("radar", '<WD x="0" y="0" w="64" h="16" en="RAD"><FO fc="07X04_1.FNT" clr="31775"/>RAD radar</WD>', "",
     (0, 0, 64, 16), 4),
]

SCALE = 4
UNLIT = (40, 40, 40)
MARKER = (250, 60, 6, 4)  # the marker window: x, y, width, height
HOLD = 3  # seconds each example holds its picture


def png_read(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    at, idat, width, height, kind = 8, b"", 0, 0, 2
    while at < len(data):
        size, name = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            if depth != 8 or kind not in (2, 6):
                raise ValueError("%s: not an 8-bit RGB PNG" % path)
        elif name == b"IDAT":
            idat += body
        at += 12 + size
    step = 3 if kind == 2 else 4
    raw, rows, previous = zlib.decompress(idat), [], bytearray(width * step)
    stride = width * step
    for y in range(height):
        kind_of_filter = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind_of_filter == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind_of_filter == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind_of_filter == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind_of_filter == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def png_write(path, rows):
    """Writes rows of (r, g, b) tuples as an 8-bit RGB PNG."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)

    def chunk(name, body):
        return struct.pack(">I", len(body)) + name + body + struct.pack(">I", zlib.crc32(name + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def leds(rows, box):
    """The part of a frame in box, each LED a SCALE x SCALE square with a dark gap."""
    x0, y0, w, h = box
    out = []
    for y in range(y0, y0 + h):
        line = []
        for x in range(x0, x0 + w):
            pixel = rows[y][x] if any(rows[y][x]) else UNLIT
            line += [pixel] * (SCALE - 1) + [(0, 0, 0)]
        out += [line] * (SCALE - 1) + [[(0, 0, 0)] * len(line)]
    return out


def stacked(pictures):
    gap = [[(0, 0, 0)] * len(pictures[0][0])] * SCALE
    out = []
    for i, picture in enumerate(pictures):
        out += (gap if i else []) + picture
    return out


def message(index, frame_attributes, windows):
    """The example's message: a dark frame with the marker alone, then the example's frame, so
    that an entry effect starts from a dark window."""
    x, y, w, h = MARKER
    marker = '<WD x="%d" y="%d" w="%d" h="%d" bg="%d"/>' % (x, y, w, h, index + 1)
    return ('<MS type="RGB32K"><FR ht="1">%s</FR><FR ht="%d"%s>%s%s</FR></MS>'
            % (marker, HOLD, frame_attributes, windows, marker))


def run(signfw, state, frames):
    """Plays the examples; the frames folder's (file, tick) list."""
    os.makedirs(state)
    with open(os.path.join(state, "sensors.rc"), "w") as f:
        f.write("sensor temp 21\nsensor humidity 45.7\n")
    subprocess.run([signfw, "--state", state, "--time", "virtual", "--for", "5"], check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    files, lines = [], []
    for i, (name, windows, attributes, _box, _count) in enumerate(EXAMPLES):
        path = os.path.join(os.path.dirname(state), "EX%02d.FYM" % i)
        with open(path, "w") as f:
            f.write(message(i, attributes, windows))
        files.append(path)
        lines.append('<ENT name="EX%02d.FYM" pr="0" nrt="0" own="0" ctr="0" opt="0" id="%d" rot="0" exp="0"/>'
                     % (i, 101 + i))
    playlist = os.path.join(os.path.dirname(state), "PLAYLIST.XML")
    with open(playlist, "w") as f:
        f.write("<PL>\r\n" + "\r\n".join(lines) + "\r\n</PL>")
    with open(os.path.join(state, "sdcard.img"), "rb") as f:
        mbr = f.read(512)
    card = "%s@@%d" % (os.path.join(state, "sdcard.img"), int.from_bytes(mbr[454:458], "little") * 512)
    subprocess.run(["mcopy", "-o", "-i", card] + files + [playlist, "::/"], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    seconds = 40 + len(EXAMPLES) * (HOLD + 3)
    subprocess.run([signfw, "--state", state, "--time", "virtual", "--for", str(seconds), "--frames", frames],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   input=b"date 2027-01-15 10:00:00\n")
    with open(os.path.join(frames, "frames.txt")) as f:
        return [line.split()[0] for line in f if " port=0 " in line]


def main(argv):
    signfw, out = "build/signfw", os.path.join("docs", "markup")
    if argv[:1] == ["--signfw"]:
        signfw, argv = argv[1], argv[2:]
    if argv:
        out = argv[0]
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="markup-pictures-")
    try:
        frames = os.path.join(scratch, "frames")
        names = run(os.path.abspath(signfw), os.path.join(scratch, "state"), frames)
        # Each example's frames in order, as the marker shows it, cut to the example's part.
        # The playlist plays on from the first example after the last: an example's first
        # showing is taken.
        shown, last = {}, None
        mx, my = MARKER[0] + 1, MARKER[1] + 1
        for name in names:
            _w, _h, rows = png_read(os.path.join(frames, name))
            red, green, blue = rows[my][mx]
            index = blue // 8 - 1
            if red or green or not 0 <= index < len(EXAMPLES):
                continue
            if index != last and index in shown:
                break
            last = index
            part = leds(rows, EXAMPLES[index][3])
            seen = shown.setdefault(index, [])
            if not seen or seen[-1] != part:
                seen.append(part)
        for index, (name, _windows, _attributes, _box, count) in enumerate(EXAMPLES):
            seen = shown.get(index)
            if not seen:
                raise SystemExit("example %s never showed" % name)
            if count == "flash":
                lit = max(seen, key=lambda p: sum(1 for row in p for px in row if px not in (UNLIT, (0, 0, 0))))
                dark = min(seen, key=lambda p: sum(1 for row in p for px in row if px not in (UNLIT, (0, 0, 0))))
                picture = stacked([lit, dark])
            elif count == 1:
                picture = seen[-1]
            else:
                # The entry effect's steps: from the first frame to the finished picture.
                end = len(seen) - 1
                steps = [seen[round(k * end / (count - 1))] for k in range(count)]
                picture = stacked(steps)
            png_write(os.path.join(out, name + ".png"), picture)
            print(os.path.join(out, name + ".png"))
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main(sys.argv[1:])
