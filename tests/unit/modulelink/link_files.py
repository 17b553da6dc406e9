"""Files and references for the module-link loader tests, written from the file formats alone.

tables DIR VARIANT...  the tables of several variants as DIR/VARIANT.hex
table OUT VARIANT      a translation table in 3-byte units for a 32x16 sign on two ports; prints
                       "words w0 w1 ...", "count N", "port0 ENABLE START END" per port
sign-table OUT         a table with its own port records and node blocks (see main)
gamma-ref GAMMA        the 256 gamma entries with a float32 quotient, one line
gamma-intelhex OUT G   a gamma file written by python3-intelhex (CRLF) for gamma G
gamma-srec OUT G       the same entries through srec_cat (CRLF)
gamma-read FILE        the 16-bit big-endian entries that intelhex reads back from FILE
gamma-hostile OUT KIND a refused gamma file (lf, checksum, noeof, overlap, long, over)
gamma-hostiles DIR KIND...  several of them as DIR/KIND.hex
gamma-arranged DIR KIND...  gamma files whose records come in another arrangement, as DIR/KIND.hex:
                       descending, segments, linear, odd, based, above (whole tables), gap, apart
                       (refused)

The sign's words: word k is the frame pixel (row * width + column) shown at sign position k.
Port 0 carries positions 0-255 (rows 0-7), port 1 positions 256-511 (rows 8-15). The table swaps
the two 8x8 module blocks at columns 0-7 and 8-15 of rows 0-7; elsewhere each position shows its
own pixel. VARIANT "good" disables port 1 (its output enable is 0), "both" enables it.
"""
import math
import struct
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 32, 16
M24 = 0xFFFFFF
START_PORT, START_NODE, START_SENSORS = 0x0100, 0x0200, 0x0300


def record(length, address, rtype, data):
    body = bytes([length, address >> 8, address & 0xFF, rtype]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF)


def units(words):
    out = bytearray()
    for w in words:
        out += bytes([(w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF])
    return out


def words3(address, rtype, words):
    return record(len(words), address, rtype, units(words))


def sign_words():
    words = []
    for k in range(WIDTH * HEIGHT):
        row, col = divmod(k, WIDTH)
        if row < 8 and col < 16:
            col = col + 8 if col < 8 else col - 8
        words.append(row * WIDTH + col)
    return words


def port_words(port, enable, start, end):
    # Num Bytes, port, Start, End, logic, repeater, kelvra, panel, fan, output, reverse, MLCs,
    # modules, ISACs (counts minus one; none = 0xFFFFFF)
    return [14, port, start, end, M24, M24, M24, M24, M24, enable, 0, 1, 7, M24]


def node_block(port, size=673):
    block = [size, port]
    while len(block) < size + 1:
        block.append(len(block) * 7 & M24)
    block[3] = 2  # the first entry is an MLC
    return block


def table(variant):
    data = sign_words()
    enable1 = 1 if variant == "both" else 0
    ports = [(0, 1, 0, 255), (1, enable1, 256, 511)]
    block = node_block(0, 674 if variant == "block-too-big" else 673)
    if variant == "block-port":
        block[1] = 4
    general = [0, 2, 1, 1, 1, HEIGHT - 1, WIDTH - 1, START_PORT, START_NODE, START_SENSORS, 0, 0, 1]
    data_sum = (-sum(data)) & M24
    general[11] = data_sum
    headers = []  # (address, words)
    headers.append((0, general))
    headers.append((0x10, None, b"SIGN1"))
    headers.append((0x11, None, b"2026-12-12"))
    headers.append((0x12, None, b"ED-42"))
    headers.append((START_SENSORS, [3, 0, 0]))
    for p, en, s, e in ports:
        w = port_words(p, en, s, e)
        if variant == "port-long" and p == 0:
            w = w + [0xABCDEF] * 6
        headers.append((START_PORT, w))
    split = [block[:255], block[255:510], block[510:]]
    for part in split:
        headers.append((START_NODE, part))

    def header_words(h):
        if len(h) == 3:
            text = h[2] + b"\0" * ((-len(h[2])) % 3)
            return [len(h[2])] + [int.from_bytes(text[i:i + 3], "big") for i in range(0, len(text), 3)]
        return h[1]

    hw = [header_words(h) for h in headers]
    total = sum(sum(w) for w in hw)
    general[10] = (-total) & M24  # the header checksum word makes all header words sum to 0
    if variant == "header-sum":
        general[10] = (general[10] + 1) & M24
    if variant == "data-sum":
        general[11] = (general[11] + 1) & M24
        general[10] = (general[10] - 1) & M24
    hw[0] = general
    lines = [words3(h[0], 7, w) for h, w in zip(headers, hw)]
    lines.append(record(1, 0, 5, b"\0\0\0"))  # ignored record type
    for i in range(0, len(data), 85):
        lines.append(words3(i & 0xFFFF, 0, data[i:i + 85]))
    if variant != "no-eof":
        lines.append(record(0, 0, 1, b""))
    if variant == "checksum":
        lines[-3] = lines[-3][:-2] + "%02X" % ((int(lines[-3][-2:], 16) + 1) & 0xFF)
    if variant == "no-colon":
        lines[-4] = ";" + lines[-4][1:]
    eol = "\n" if variant == "lf" else "\r\n"
    text = eol.join(lines) + eol
    if variant == "truncated":
        text = text[: len(text) - 40]
    if variant == "lowercase":
        text = text.lower()
    return text, data, ports if variant == "both" else [ports[0], (1, 0, 256, 511)]


def big_table(out, n_words):
    """A table of n_words identity words (for the benchmark)."""
    data = [k & M24 for k in range(n_words)]
    general = [0, 2, 1, 1, 1, 0, 0, START_PORT, START_NODE, START_SENSORS, 0, (-sum(data)) & M24, 0]
    port = port_words(0, 1, 0, n_words - 1)
    general[10] = (-(sum(general) + sum(port))) & M24
    lines = [words3(0, 7, general), words3(START_PORT, 7, port)]
    for i in range(0, len(data), 255):
        lines.append(words3(i & 0xFFFF, 0, data[i:i + 255]))
    lines.append(record(0, 0, 1, b""))
    with open(out, "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")


def counted(n):
    """A count as the port record stores it: n - 1, none as 0xFFFFFF."""
    return n - 1 if n > 0 else M24


def sign_port_words(port, start, end, logic=0, repeaters=0, plcs=0, panels=0, fans=0, mlcs=0, modules=0,
                    isacs=0, enable=1):
    return [14, port, start, end, counted(logic), counted(repeaters), counted(plcs), counted(panels),
            counted(fans), enable, 0, counted(mlcs), counted(modules), counted(isacs)]


def mlc_entry(address, isacs, outputs, dtype=2):
    """A node record: outputs is a list of up to 8 (pix0, pix1, modules); modules are stored less
    one; an output not given is 0xFFFFFF throughout."""
    words = [28, dtype, address, isacs]
    for o in range(8):
        if o < len(outputs):
            pix0, pix1, mods = outputs[o]
            words += [pix0, pix1, mods - 1]
        else:
            words += [M24, M24, M24]
    return words


def sign_table(port_records, blocks):
    """A 32x16 table (the sign words above) with the given port records (sign_port_words) and
    node blocks ({port: [mlc_entry...]})."""
    data = sign_words()
    general = [0, 2, 1, 1, 1, HEIGHT - 1, WIDTH - 1, START_PORT, START_NODE, START_SENSORS, 0,
               (-sum(data)) & M24, len(port_records) - 1]
    headers = [(0, general), (0x10, [5] + [int.from_bytes(b"SIGN1\0"[i:i + 3], "big") for i in (0, 3)]),
               (START_SENSORS, [3, 0, 0])]
    headers += [(START_PORT, w) for w in port_records]
    for port, entries in blocks.items():
        block = [0, port]
        for e in entries:
            block += e
        block[0] = len(block) - 1
        for i in range(0, len(block), 255):
            headers.append((START_NODE, block[i:i + 255]))
    general[10] = (-sum(sum(w) for _, w in headers)) & M24
    lines = [words3(a, 7, w) for a, w in headers]
    for i in range(0, len(data), 85):
        lines.append(words3(i & 0xFFFF, 0, data[i:i + 85]))
    lines.append(record(0, 0, 1, b""))
    return "\r\n".join(lines) + "\r\n"


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def gamma_entries(g):
    # The quotient in single precision, the power and product in double, truncated.
    return [int(math.pow(float32(float32(i) / float32(255.0)), g) * 65535.0) for i in range(256)]


def entry_bytes(entries):
    return b"".join(struct.pack(">H", e) for e in entries)


def gamma_intelhex(out, g):
    from intelhex import IntelHex
    ih = IntelHex()
    ih.frombytes(entry_bytes(gamma_entries(g)))
    with open(out, "w", newline="") as f:
        ih.write_hex_file(f, eolstyle="CRLF")


def gamma_srec(out, g):
    with tempfile.NamedTemporaryFile(suffix=".bin") as b:
        b.write(entry_bytes(gamma_entries(g)))
        b.flush()
        subprocess.run(["srec_cat", b.name, "-binary", "-o", out, "-intel", "-line-termination=crlf"],
                       check=True)


def gamma_read(path):
    from intelhex import IntelHex
    ih = IntelHex(path)
    raw = ih.tobinstr()
    return [struct.unpack(">H", raw[i:i + 2])[0] for i in range(0, len(raw) - 1, 2)]


def gamma_hostile(out, kind):
    entries = [(i * 257) & 0xFFFF for i in range(257 if kind == "over" else 256)]
    raw = entry_bytes(entries)
    lines = [record(len(raw[a:a + 16]), a, 0, raw[a:a + 16]) for a in range(0, len(raw), 16)]
    if kind == "overlap":
        lines.insert(3, record(16, 0x10, 0, raw[0x10:0x20]))
        lines.pop()  # the table still counts 256 entries
    if kind == "checksum":
        lines[5] = lines[5][:-2] + "%02X" % ((int(lines[5][-2:], 16) + 1) & 0xFF)
    if kind == "long":
        lines[2] = record(48, 0x20, 0, raw[0x20:0x50])  # 107 characters
    if kind != "noeof":
        lines.append(record(0, 0, 1, b""))
    eol = "\n" if kind == "lf" else "\r\n"
    with open(out, "w", newline="") as f:
        f.write(eol.join(lines) + eol)


def gamma_arranged(out, kind):
    """A well-formed gamma file whose records are arranged otherwise than in address order from
    0, each byte placed by its address as Intel HEX readers place it. "descending": 16-byte
    records from the last address down; "segments": the table's second half first, under an
    extended segment address record (base 0x100), then the first half under base 0; "linear": an
    extended linear address record of 0 and a start address record before the data; "odd":
    records of 15 bytes; "based": the table at 0x200-0x3FF; "above": the table under the extended
    linear address 0x10000; "gap": one record left out; "apart": the two halves 0x100 bytes apart,
    512 bytes in all but not one table."""
    entries = [(i * 251 + 17) & 0xFFFF for i in range(256)]
    raw = entry_bytes(entries)
    step = 15 if kind == "odd" else 16
    data = [record(len(raw[a:a + step]), a, 0, raw[a:a + step]) for a in range(0, len(raw), step)]
    if kind == "descending":
        lines = data[::-1]
    elif kind == "segments":
        half = [record(16, a, 0, raw[0x100 + a:0x110 + a]) for a in range(0, 0x100, 16)]
        lines = [record(2, 0, 2, b"\x00\x10")] + half + [record(2, 0, 2, b"\x00\x00")] + data[:16]
    elif kind == "linear":
        lines = [record(2, 0, 4, b"\x00\x00"), record(4, 0, 5, b"\x00\x00\x00\x00")] + data
    elif kind == "gap":
        lines = data[:7] + data[8:]
    elif kind == "based":
        lines = [record(len(raw[a:a + step]), 0x200 + a, 0, raw[a:a + step]) for a in range(0, len(raw), step)]
    elif kind == "above":
        lines = [record(2, 0, 4, b"\x00\x01")] + data
    elif kind == "apart":
        lines = data[:16] + [record(16, 0x200 + a, 0, raw[0x100 + a:0x110 + a]) for a in range(0, 0x100, 16)]
    else:
        lines = data
    lines.append(record(0, 0, 1, b""))
    with open(out, "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")


def picture(png, source, variant):
    """Compares the sign's picture (Pillow) with the frame moved through the table: "ok", or
    the first position that differs."""
    from PIL import Image
    img = Image.open(png).convert("RGB")
    if img.size != (WIDTH, HEIGHT):
        return "size %s" % (img.size,)
    with open(source, "rb") as f:
        src = f.read()
    if len(src) != WIDTH * HEIGHT * 3:
        return "source size %d" % len(src)
    _, data, ports = table(variant)
    shown = list(img.getdata())
    for k in range(WIDTH * HEIGHT):
        lit = any(en == 1 and s <= k <= e for _, en, s, e in ports)
        want = tuple(src[data[k] * 3:data[k] * 3 + 3]) if lit else (0, 0, 0)
        if shown[k] != want:
            return "position %d shows %s, not %s" % (k, shown[k], want)
    return "ok"


def main():
    cmd = sys.argv[1]
    if cmd == "table":
        text, data, ports = table(sys.argv[3])
        with open(sys.argv[2], "w", newline="") as f:
            f.write(text)
        print("words " + " ".join(str(w) for w in data))
        print("count %d" % len(data))
        for p, en, s, e in ports:
            print("port%d %d %d %d" % (p, en, s, e))
    elif cmd == "tables":
        # tables DIR VARIANT...: DIR/VARIANT.hex for each, in one run
        for variant in sys.argv[3:]:
            text, _, _ = table(variant)
            with open("%s/%s.hex" % (sys.argv[2], variant), "w", newline="") as f:
                f.write(text)
    elif cmd == "sign-table":
        # sign-table OUT: port 0 with a logic card, 2 MLCs (MLC 0: 20 modules on output 0, pixels
        # 100 and 101, 1 ISAC; MLC 1: 20 modules, pixels 200 and 201), 3 modules and an ISAC;
        # port 1 a pixel-driver card whose outputs are (7, 8, 3), (9, 10, 4), (11, 12, 5)
        ports = [sign_port_words(0, 0, 255, logic=1, mlcs=2, modules=3, isacs=1),
                 sign_port_words(1, 256, 511, plcs=1)]
        blocks = {0: [mlc_entry(0, 1, [(100, 101, 20)]), mlc_entry(1, 0, [(200, 201, 20)])],
                  1: [mlc_entry(0, 0, [(7, 8, 3), (9, 10, 4), (11, 12, 5)], dtype=3)]}
        with open(sys.argv[2], "w", newline="") as f:
            f.write(sign_table(ports, blocks))
    elif cmd == "big-table":
        big_table(sys.argv[2], int(sys.argv[3]))
    elif cmd == "gamma-ref":
        print(" ".join(str(e) for e in gamma_entries(float(sys.argv[2]))))
    elif cmd == "gamma-intelhex":
        gamma_intelhex(sys.argv[2], float(sys.argv[3]))
    elif cmd == "gamma-srec":
        gamma_srec(sys.argv[2], float(sys.argv[3]))
    elif cmd == "gamma-read":
        print(" ".join(str(e) for e in gamma_read(sys.argv[2])))
    elif cmd == "picture":
        print(picture(sys.argv[2], sys.argv[3], sys.argv[4]))
    elif cmd == "gamma-hostile":
        gamma_hostile(sys.argv[2], sys.argv[3])
    elif cmd == "gamma-hostiles":
        for kind in sys.argv[3:]:
            gamma_hostile("%s/%s.hex" % (sys.argv[2], kind), kind)
    elif cmd == "gamma-arranged":
        for kind in sys.argv[3:]:
            gamma_arranged("%s/%s.hex" % (sys.argv[2], kind), kind)


if __name__ == "__main__":
    main()
