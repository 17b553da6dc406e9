"""Node firmware images for the module-link bootloader tests, written from the file format alone.

An image is Intel HEX (CRLF lines): a first type-5 record with the 96-byte image header
(big-endian: Hardware ID @0, Program Location @2, Program Rev @4, File Start @6, File Length @10,
File Checksum @14, start @18, end @20, Program Type @22, Header Checksum @92), then the data in
type-0 records, then the end-of-file record.

node_image.py OUT HWID REV DATA_BYTES [VARIANT [RECORD_BYTES]]
    writes the image and prints what the boot buffer must see in each pass:
    "words N" (the image's words), "crc C" (CRC-32 of the pass's bytes, each 32-bit word taken
    low byte first), "head w0 w1 ..." (the first 32 words of the pass), "rev R".
VARIANT: good, noheader (no type-5 record), shortheader (a 4-byte type-5 record), badrecord
(a data record with a wrong checksum), truncated (cut in the middle of a record).
"""
import struct
import sys
import zlib

PASS_WORDS = 0x3FFFE


def record(address, rtype, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF) + "\r\n"


def header(hwid, rev, data_len):
    h = bytearray(96)
    struct.pack_into(">HHHIII", h, 0, hwid, 0x0200, rev, 0, data_len, 0x12345678)
    struct.pack_into(">HHH", h, 18, 0x1111, 0x2222, 0x0007)
    for i in range(24, 92):
        h[i] = i & 0xFF
    struct.pack_into(">I", h, 92, 0xDEADBEEF)  # the loader computes its own
    return h


def data_bytes(n):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(n))


def words_of(chunk):
    chunk = bytes(chunk) + b"\xff" * (-len(chunk) % 4)
    return [struct.unpack(">I", chunk[i:i + 4])[0] for i in range(0, len(chunk), 4)]


def build(hwid, rev, n, variant="good", per_record=16):
    h = header(hwid, rev, n)
    data = data_bytes(n)
    lines = []
    if variant == "shortheader":
        lines.append(record(0, 5, h[:4]))
    elif variant != "noheader":
        lines.append(record(0, 5, h))
    chunks = [data[i:i + per_record] for i in range(0, n, per_record)]
    for k, chunk in enumerate(chunks):
        line = record((k * per_record) & 0xFFFF, 0, chunk)
        if variant == "badrecord" and k == len(chunks) // 2:
            line = line[:-4] + ("%02X" % ((int(line[-4:-2], 16) + 1) & 0xFF)) + "\r\n"
        lines.append(line)
    lines.append(record(0, 1, b""))
    text = "".join(lines)
    if variant == "truncated":
        cut = len(text) // 2
        text = text[:cut]
    # What the boot buffer must see: the header with the loader's changes, the data, padding.
    sent = bytearray(h)
    struct.pack_into(">HH", sent, 18, 0, 0xFFFF)
    struct.pack_into(">I", sent, 92, sum(struct.unpack(">46H", bytes(sent[:92]))) & 0xFFFFFFFF)
    words = words_of(sent)
    for chunk in chunks:
        words += words_of(chunk)
    count = len(words)
    words += [0xFFFFFFFF] * (PASS_WORDS - len(words))
    return text.encode("ascii"), count, words


def crc(words):
    return zlib.crc32(struct.pack("<%dI" % len(words), *words))


def main(argv):
    out, hwid, rev, n = argv[0], int(argv[1], 0), int(argv[2], 0), int(argv[3], 0)
    variant = argv[4] if len(argv) > 4 else "good"
    per_record = int(argv[5]) if len(argv) > 5 else 16
    text, count, words = build(hwid, rev, n, variant, per_record)
    with open(out, "wb") as f:
        f.write(text)
    print("words %d" % count)
    print("crc %d" % crc(words))
    print("head " + " ".join(str(w) for w in words[:32]))
    print("rev %d" % rev)


if __name__ == "__main__":
    main(sys.argv[1:])
