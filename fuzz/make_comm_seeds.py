#!/usr/bin/env python3
"""Writes the seed inputs of the protocol fuzz targets: Kest commands (corpus/kest_commands), ERTD
frames (corpus/ertd), service console lines (corpus/console) and uploaded files
(corpus/upload_files). Each seed is built from the wire or file format, as a peer would send it,
in the input layout its target reads (see the target's header comment). Run again after changing
it; the files it writes begin with "seed-", beside the kept findings and the minimised corpus."""

import base64
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(corpus, name, data):
    folder = os.path.join(HERE, "corpus", corpus)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# --- Kest commands ------------------------------------------------------------------------------
# Settings byte: bit 0 login required, bit 1 no card, bit 2 flash mode, bits 4-5 multiplier
# (1, 4, 16, 255). Then requests: a little-endian 16-bit length and the request's bytes; 0xFFFF
# ends the connection.

LOGIN, NO_CARD, FLASH_MODE = 1, 2, 4
MULTIPLIER_4 = 0x10
CONNECTION_END = b"\xff\xff"


def requests(*payloads):
    out = b""
    for p in payloads:
        out += CONNECTION_END if p is None else struct.pack("<H", len(p)) + p
    return out


def name_field(name, size=110):
    raw = name.encode("ascii")
    return raw + bytes(size - len(raw))


def ext(sub, body=b""):
    return bytes([0x80, sub]) + body


def login(seconds=60, password="abc"):
    form = b"".join(c.encode("ascii") + b"\0" for c in password)
    form += bytes(40 - len(form))
    return ext(24, bytes([0]) + struct.pack("<H", seconds) + form)


def upload_open(name, size, block, compressed=False, stamp=1700000000, inflated=0):
    count = 1 if size == 0 or block == 0 else (size + block - 1) // block
    body = bytes([0]) + name_field(name) + struct.pack("<IHHII", stamp, count & 0xFFFF, block, size, inflated)
    # The high half of the block count lies at request byte 129.
    body = body.ljust(127, b"\0") + struct.pack("<H", count >> 16)
    return ext(20 if compressed else 1, body)


def upload_block(number, data):
    return ext(5, bytes([0]) + struct.pack("<I", number) + bytes(2) + data)


def upload(name, data, block, compressed=False):
    sent = zlib.compress(data) if compressed else data
    out = [upload_open(name, len(sent), block, compressed, inflated=len(data))]
    for i in range(0, max(len(sent), 1), block):
        out.append(upload_block(i // block + 1, sent[i:i + block]))
    return out


def retrieve(name, option=0):
    return ext(2, bytes([option]) + name_field(name))


def retrieve_block(number):
    return ext(6, bytes([0]) + struct.pack("<I", number))


def rename(old, new):
    return ext(3, bytes([0]) + name_field(old) + name_field(new))


def delete(name, option=0):
    return ext(4, bytes([option]) + name_field(name))


def playlist_add(name, runs=1, duration=0, priority=0, position=0, mode=1, owner=0, rotation=0):
    return ext(7, bytes([0]) + name_field(name) + bytes([runs]) + struct.pack(">I", duration) +
               bytes([priority, position, mode, owner, rotation]))


def playlist_entry(sub, name, entry_id=1, position=0):
    return ext(sub, bytes([0]) + name_field(name) + struct.pack("<I", entry_id) + bytes([position]))


MESSAGE = b'<?xml version="1.0"?><message><frame><text>NEW TEXT</text></frame></message>'


def kest_seeds():
    write("kest_commands", "login", bytes([LOGIN]) + requests(login(), ext(0x40), ext(26), ext(0x40)))
    write("kest_commands", "login-digest-refused",
          bytes([LOGIN]) + requests(ext(24, bytes([1]) + struct.pack("<H", 5) + bytes(16)), bytes([2])))
    write("kest_commands", "upload-card", bytes([0]) + requests(*upload("NEW.FYM", MESSAGE * 4, 100)))
    write("kest_commands", "upload-folder", bytes([0]) + requests(*upload("FOLDER\\DEEP.FYM", MESSAGE, 64)))
    write("kest_commands", "upload-compressed",
          bytes([0]) + requests(*upload("PACKED.FYM", MESSAGE * 8, 128, compressed=True)))
    write("kest_commands", "upload-flash",
          bytes([FLASH_MODE]) + requests(*upload("_FLASH\\FLASHED.FYM", MESSAGE, 50)))
    write("kest_commands", "upload-no-card", bytes([NO_CARD]) + requests(*upload("MSG3.FYM", MESSAGE, 40)))
    write("kest_commands", "upload-long-blocks",
          bytes([LOGIN | MULTIPLIER_4]) + requests(login(), *upload("BIG.BIN", bytes(range(256)) * 12, 1000)))
    write("kest_commands", "upload-abandoned",
          bytes([0]) + requests(*upload("HALF.FYM", MESSAGE * 3, 80)[:2], None, ext(5, bytes(9))))
    write("kest_commands", "upload-config",
          bytes([0]) + requests(*upload("CONFIG.XML", b'<?xml version="1.0"?><config></config>', 64)))
    write("kest_commands", "retrieve",
          bytes([0]) + requests(retrieve("MSG1.FYM"), retrieve_block(1), retrieve_block(2), retrieve_block(0)))
    for special in ("STATUS.XML", "DIRECTORY.XML", "LOG.XML", "PLAYLIST.XML", "RTD.BIN", "SYSTEM.XML"):
        write("kest_commands", "retrieve-" + special.lower(),
              bytes([0]) + requests(retrieve(special), retrieve_block(1)))
    write("kest_commands", "retrieve-flash", bytes([NO_CARD]) + requests(retrieve("_FLASH\\LOGO.OGR"),
                                                                           retrieve_block(1)))
    write("kest_commands", "rename-delete",
          bytes([0]) + requests(rename("MSG1.FYM", "FOLDER\\MOVED.FYM"), delete("NOTES.TXT"),
                                delete("_FLASH\\MSG3.FYM"), rename("..\\X", "Y")))
    write("kest_commands", "playlist",
          bytes([0]) + requests(playlist_add("MSG1.FYM"), playlist_add("FOLDER\\MSG2.FYM", priority=1),
                                playlist_entry(8, "MSG1.FYM"), playlist_entry(9, "FOLDER\\MSG2.FYM", 2, 1),
                                ext(23, bytes(2))))
    write("kest_commands", "display",
          bytes([0]) + requests(ext(10, bytes([0, 1])), ext(14, bytes([0, 1, 50])), ext(16, bytes([0, 1])),
                                ext(15, bytes([0]) + struct.pack("<I", 1700000000)),
                                ext(17, bytes(9) + struct.pack("<H", 4) + struct.pack("<H", 5) + bytes(10) + b"HELLO"),
                                ext(22, bytes(2) + struct.pack("<H", 1) + name_field("MSG1.FYM")),
                                ext(27, bytes([0, 3, 4])), ext(12, bytes([0]) + name_field("WEEK.FYS")), ext(13)))
    write("kest_commands", "legacy",
          bytes([0]) + requests(bytes([2]), bytes([9]), bytes([27]), bytes([8]) + b"LEGACY\0",
                                bytes([6]) + b"LEGACY\0", bytes([7]), bytes([14, 1, 30]), bytes([15, 1]),
                                bytes([16]) + bytes(7), bytes([17, 1]), bytes([21, 1, 0, 5]), bytes([35, 1]),
                                bytes([36, 1]), bytes([22, 0, 0, 3]) + b"ABC", bytes([30]) + b"LOGO\0",
                                bytes([37]) + b"LOGO\0", bytes([99])))
    write("kest_commands", "legacy-upload",
          bytes([0]) + requests(bytes([5]) + b"NEWMSG\0" + struct.pack("<I", 300), bytes([3, 1]) + bytes(247),
                                bytes([3, 2]) + bytes(53), bytes([4, 1]), bytes([26]) + b"PIC\0" + struct.pack("<I", 64),
                                bytes([3, 1]) + bytes(64), bytes([11]) + struct.pack("<I", 32), bytes([3, 1]) + bytes(32)))
    write("kest_commands", "bootload",
          bytes([0]) + requests(ext(30, bytes([0, 0, 1, 0]) + name_field("NODE.HEX")), ext(28, bytes(8)),
                                ext(29, bytes([0]) + name_field("CAL.BIN")), ext(32, bytes([0, 2]))))


# --- ERTD -------------------------------------------------------------------------------------
# Address, piece size (bit 7: the checksums as given, else the harness fills them in), pieces
# between link ends (0: never), then the bytes.

SUMS_AS_GIVEN = 0x80

SYN, SOH, STX, EOT, ETB, CR = 0x16, 0x01, 0x02, 0x04, 0x17, 0x0D


def ertd_frame(command, params, header=b"10000000"):
    body = header + bytes([SOH]) + b"%03d" % command + params + bytes([EOT])
    total = sum(body) & 0xFF
    return bytes([SYN]) + body + b"%02X" % total + bytes([ETB])


def ertd_seeds():
    settings = bytes([1, 64, 0])
    write("ertd", "blank", settings + ertd_frame(0, b"01"))
    write("ertd", "sequence-short",
          settings + ertd_frame(2, b"01" + b"0" + b"00003" + b" " + b"        " + b"MSG1    "))
    write("ertd", "sequence-long",
          settings + ertd_frame(9, b"01" + b"1" + b"00000" + b" " + b"SIGNS".ljust(32) +
                                b"LONGNAMEDMESSAGE".ljust(32)))
    write("ertd", "sequence-flash",
          settings + ertd_frame(9, b"01" + b"0" + b"00001" + b" " + b"ROUTE".ljust(32) + b"msg4".ljust(32)))
    write("ertd", "pending-then-frame",
          settings + ertd_frame(2, b"01" + b"2" + b"00000" + b" " + b"        " + b"MSG3    ") +
          ertd_frame(3, b"01" + b"0002"))
    write("ertd", "rtd",
          settings + ertd_frame(4, b"01" + b"00010" + bytes([STX]) + b"REAL TIME DATA") +
          ertd_frame(8, b"01" + b"00000" + b"00005" + b"00010" + b"00004"))
    write("ertd", "checksum-wrong", bytes([1, 64 | SUMS_AS_GIVEN, 0]) + ertd_frame(0, b"01")[:-3] + b"00" +
          bytes([ETB]))
    write("ertd", "wrong-address", settings + ertd_frame(0, b"07") + ertd_frame(77, b""))
    write("ertd", "no-replies", settings + ertd_frame(0, b"01", header=b"00000000"))
    write("ertd", "stream", settings + bytes([CR, CR]) + b"1012 34" + b"STREAMED TEXT" + bytes([CR, CR]) +
          b"2005 xy" + b"MORE")
    write("ertd", "pieces", bytes([1, 3, 5]) + ertd_frame(3, b"01" + b"0001") * 3)


# --- Service console --------------------------------------------------------------------------
# Settings (bit 0 the TCP console), piece size, then the characters.

CONSOLE_LINES = [
    b"help", b"xum", b"xum -d", b"xum -d system", b"xum -d system heap_stat", b"xum -d system resource_stats",
    b"xum -d system threads_stat", b"xum -d system file_system", b"xum -d system tcp_redirect 1",
    b"xum -d autoup stat", b"xum -d ulvo stat", b"xum -d ulvo debug_level 3", b"xum -d sd", b"xum -d sd ls",
    b"xum -d sd cat MSG1.FYM", b"xum -d sd pwd", b"xum -d sd mkdir NEWDIR", b"xum -d sd cd NEWDIR",
    b"xum -d sd cp MSG1.FYM COPY.FYM", b"xum -d sd mv NOTES.TXT MOVED.TXT", b"xum -d sd rm COPY.FYM",
    b"xum -d sd free", b"xum -d sd card", b"xum -d sd registers", b"xum -d sd read 0",
    b"xum -d sk4", b"xum -d sk4 gammav 2.2 1", b"xum -d sk4 ttable TRANSLATIONTABLE.HEX 1",
    b"xum -d sk4 gammaf GAMMA.HEX 1", b"xum -d zentrion", b"xum -d zentrion getthermaldimming",
    b"xum -d 2x14", b"xum -d 2x14 intensity 50 1", b"playlist", b"playlist add MSG1.FYM",
    b"playlist rm MSG1.FYM", b"playlist rm all", b"arp", b"tfs ls", b"tfs info", b"tfs cat MSG3.FYM",
    b"env", b"version", b"flash info", b"date",
]


def console_seeds():
    for tcp in (0, 1):
        kind = "tcp" if tcp else "serial"
        write("console", kind + "-commands", bytes([tcp, 63]) + b"\r".join(CONSOLE_LINES[:12]) + b"\r")
        write("console", kind + "-more-commands", bytes([tcp, 17]) + b"\r\n".join(CONSOLE_LINES[12:]) + b"\r")
    write("console", "editing", bytes([1, 5]) + b"helq\x08p\r" + b"\x08\x08\x08" + b"x" * 140 + b"\r" +
          b"version\r" + b"\x1b[A\r" + b"\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r")
    write("console", "history", bytes([0, 1]) + b"".join(l + b"\r" for l in CONSOLE_LINES[:7]) + b"\x1b[A" * 7 +
          b"\r")
    write("console", "tunnel", bytes([1, 2]) + b"DD\rabc\rQuIt\r" + b"help\r")


# --- Uploaded files ---------------------------------------------------------------------------
# Kind (bits 0-6 modulo 5: translation table, gamma table, node image, KEY.XML, firmware image;
# bit 7: the sums as given, else the harness fills in the records' and the translation table's
# sums), then the file.


def hex_record(kind, address, data, units=1):
    length = len(data) // units
    raw = bytes([length, address >> 8, address & 0xFF, kind]) + data
    return b":" + raw.hex().upper().encode() + b"%02X" % ((-sum(raw)) & 0xFF) + b"\r\n"


def gamma_hex():
    out = b""
    entries = b"".join(struct.pack(">H", min(0xFFFF, int(65535 * (i / 255) ** 2.2))) for i in range(256))
    for at in range(0, len(entries), 16):
        out += hex_record(0, at, entries[at:at + 16])
    return out + hex_record(1, 0, b"")


def words24(words):
    return b"".join(struct.pack(">I", w & 0xFFFFFF)[1:] for w in words)


def translation_hex():
    words = [0x000010, 0x000020, 0x000001, 0x000002] + list(range(0x100, 0x140))
    # The general header (type 7 at address 0): sizes, revision, numbers, rows and columns, the
    # other sections' addresses, the header sum (every header word sums to 0), the data sum (the
    # data words' negated sum) and the outputs.
    general = [39, 1, 0, 0, 0, 16, 32, 0x10, 0x20, 0x30, 0, -sum(words), 1]
    general[10] = -sum(general)
    data = words24(words)
    out = hex_record(7, 0, words24(general), units=3) + hex_record(4, 0, b"\x00\x00")
    for at in range(0, len(data), 24):
        out += hex_record(0, at // 3, data[at:at + 24], units=3)
    return out + hex_record(1, 0, b"")


def node_hex():
    header = struct.pack(">HHHH", 0x0501, 0x0002, 0x0100, 0x0040) + bytes(8)
    out = hex_record(5, 0, header)
    for at in range(0, 128, 16):
        out += hex_record(0, at, bytes((at + i) & 0xFF for i in range(16)))
    return out + hex_record(1, 0, b"")


def key_xml():
    rng = random.Random(7)

    def prime(bits):
        while True:
            n = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
            if all(pow(a, n - 1, n) == 1 for a in (2, 3, 5, 7, 11, 13, 17)):
                return n

    p, q = prime(256), prime(256)
    n, e = p * q, 65537
    d = pow(e, -1, (p - 1) * (q - 1))

    def b64(v):
        return base64.b64encode(v.to_bytes((v.bit_length() + 7) // 8, "big")).decode()

    return ("<RSAKeyValue>\r\n<Modulus>%s</Modulus>\r\n<Exponent>%s</Exponent>\r\n<P>%s</P>\r\n<Q>%s</Q>\r\n"
            "<D>%s</D>\r\n</RSAKeyValue>\r\n" % (b64(n), b64(e), b64(p), b64(q), b64(d))).encode()


def elf_image(revision=b"R01.2.34"):
    names = b"\0.text\0.fyn_rev_id\0.shstrtab\0"
    text = b"Firmware revision " + b"V" + revision + b"\0" * 8
    text_at = 52
    names_at = text_at + len(text)
    table_at = (names_at + len(names) + 3) & ~3
    header = bytearray(52)
    header[0:4] = b"\x7fELF"
    header[4:7] = bytes([1, 2, 1])
    struct.pack_into(">HHI", header, 16, 2, 20, 1)
    struct.pack_into(">I", header, 32, table_at)
    struct.pack_into(">HHHHHH", header, 40, 52, 32, 0, 40, 4, 3)
    sections = bytes(40)
    sections += struct.pack(">IIIIII", 1, 1, 6, 0, text_at, 0) + bytes(16)
    sections += struct.pack(">IIIIII", 7, 1, 2, 0, text_at, len(text)) + bytes(16)
    sections += struct.pack(">IIIIII", 19, 3, 0, 0, names_at, len(names)) + bytes(16)
    image = bytes(header) + text + names
    return image + bytes(table_at - len(image)) + sections


def upload_seeds():
    write("upload_files", "translation-table", bytes([0]) + translation_hex())
    write("upload_files", "gamma-table", bytes([1]) + gamma_hex())
    write("upload_files", "gamma-no-eof", bytes([1]) + gamma_hex()[:-13])
    write("upload_files", "node-image", bytes([2]) + node_hex())
    write("upload_files", "key", bytes([3]) + key_xml())
    write("upload_files", "firmware", bytes([4]) + elf_image())
    write("upload_files", "firmware-no-revision", bytes([4]) + elf_image().replace(b".fyn_rev_id", b".other_name"))


if __name__ == "__main__":
    kest_seeds()
    ertd_seeds()
    console_seeds()
    upload_seeds()
