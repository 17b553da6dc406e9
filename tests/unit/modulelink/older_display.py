"""Independent references for the older display-driver diagnostics, written from the wire
format and the database layout (not from the firmware's code).

  image FACES W0,H0,C0,R0 W1,H1,C1,R1 ... MODW MODH
      the database image of a fresh database: each driver position's pixel width and height
      and its count of non-zero column widths and row heights; prints it in hexadecimal.
  request DEVTYPE BLOCK ROW COL OFFSET A FORMAT COUNT
      the text of a data request with its checksum and carriage return (printed as Python repr).
  pixels ACROSS TYPE ROW PLANE WORDHEX...
      the failed pixels a plane's open-detect words give, one "name: x,y" per line.
"""

import struct
import sys

# Default block images: (word, repeat) runs, each starting with its count word.
DEFAULTS = {
    "dd0": [(0x0040, 1), (0xFFFF, 5), (0x0000, 2), (0x7F7F, 2), (0xFFFF, 7), (0x0000, 4), (0xFFFF, 1),
            (0x0000, 1), (0xFFFF, 42)],
    "dd1": [(0x0035, 1), (0x0000, 2), (0x7F7F, 1), (0x0000, 3), (0xFFFF, 2), (0x0000, 1), (0xFFFF, 2),
            (0x0000, 2), (0xFFFF, 6), (0x0000, 1), (0xFFFF, 33)],
    "mlc0": [(0x001D, 1), (0xFFFF, 20), (0x7F7F, 2), (0x0000, 5), (0xFFFF, 1), (0x0000, 1)],
    "mlc1": [(0x0020, 1), (0x0000, 2), (0x7F7F, 1), (0x0000, 3), (0xFFFF, 2), (0x0000, 1), (0xFFFF, 10),
             (0x0000, 1), (0xFFFF, 12)],
    "mlc2": [(0x0006, 1), (0x0000, 1), (0xFFFF, 4), (0x0000, 1)],
    "mod0": [(0x001F, 1), (0xFFFF, 5), (0x0000, 1), (0xFFFF, 5), (0x7F7F, 2), (0xFFFF, 14), (0x0000, 1),
             (0xFFFF, 3)],
    "mod1": [(0x001E, 1), (0x0000, 3), (0x7F7F, 5), (0xFFFF, 3), (0x0000, 6), (0xFFFF, 13)],
    "mod2": [(0x000B, 1), (0x0000, 1), (0xFFFF, 4), (0x0000, 3), (0x000B, 1), (0xFFFF, 2)],
}
BYTES = {"dd0": 130, "dd1": 108, "mlc0": 60, "mlc1": 66, "mlc2": 14, "mod0": 64, "mod1": 62, "mod2": 24}


def block(name):
    words = [w for w, n in DEFAULTS[name] for _ in range(n)]
    data = b"".join(struct.pack(">H", w) for w in words)
    assert len(data) == BYTES[name], name
    assert words[0] == len(words) - 1, name
    return data


def image(faces, positions, modw, modh):
    drivers = [(f, p) for f in range(faces) for p in range(len(positions))]
    out = bytearray(struct.pack("<H", len(drivers)))
    at = 2 + 55 * len(drivers)
    bodies = b""
    for f, p in drivers:
        width, height, cols, rows = positions[p]
        mods_wide = -(-width // modw)
        mods_high = -(-height // modh)
        mlcs, mods = cols * rows, mods_wide * mods_high
        header = bytearray(55)
        header[4:7] = bytes([p, f, 0])
        header[7:19] = struct.pack("<6H", mlcs, mods, cols, rows, mods_wide, mods_high)
        parts = [block("dd0"), block("dd1"), block("mlc0") * mlcs, block("mlc1") * mlcs, block("mlc2") * mlcs,
                 block("mod0") * mods, block("mod1") * mods, block("mod2") * mods]
        for pos, part in zip((19, 23, 31, 35, 39, 43, 47, 51), parts):
            header[pos:pos + 4] = struct.pack("<I", at)
            at += len(part)
            bodies += part
        out += header
    return bytes(out) + bodies


def request(devtype, blk, row, col, offset, a, fmt, count):
    text = "S %02X%02X %04X %04X 0003[%04X %04X %04X]%04X|" % (devtype, blk, row, col, offset, a, fmt, count)
    return text + "%04X\r" % (sum(text.encode()) & 0xFFFF)


NAMES = ["Red0", "Red1", "Green0", "Green1", "Blue0", "Blue1"]


def pixels(across, mtype, row, plane, words):
    """Each set bit of the words: bit i is bit i % 16 of word i // 16."""
    lines = []
    per_module = 64 if mtype == 4 else 128
    width = 8 if mtype == 4 else 16
    for i in range(across * per_module):
        if not (words[i // 16] >> (i % 16)) & 1:
            continue
        module, k = divmod(i, per_module)
        # Position inside the module, counted from its right edge.
        mx = k % 8 if k < 64 else 8 + k % 8
        my = 7 - (k % 64) // 8
        x = across * width - 1 - (module * width + mx)
        y = my + row * (8 if mtype == 4 else 16) + (8 if mtype == 8 and plane % 2 else 0)
        lines.append("%s: %d,%d " % (NAMES[plane], x, y))
    return lines


def main(argv):
    if argv[0] == "image":
        faces = int(argv[1])
        positions = [tuple(int(v) for v in p.split(",")) for p in argv[2:-2]]
        print(image(faces, positions, int(argv[-2]), int(argv[-1])).hex())
    elif argv[0] == "request":
        print(repr(request(*[int(v) for v in argv[1:9]])))
    elif argv[0] == "pixels":
        across, mtype, row, plane = (int(v) for v in argv[1:5])
        words = [int(w, 16) for w in argv[5:]]
        for line in pixels(across, mtype, row, plane, words):
            print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
