"""Stores a file in the flash image of a signfw state folder ("flash.img"), as the boot monitor
would: the tests use it to give a controller a file before it starts (a configuration, say).

The image holds the flash from 0xFF2C0000 to 0xFFFC0000 byte for byte, in two drives (standard,
and protected from 0xFF840000 for files with the flag letter "p"). Each drive is a sequence of
records: a 256-byte header, then the data, padded to 16 bytes; erased flash (0xFF) follows the
last one. Header fields, big-endian: +0 u16 header size 256, +2 u16 magic 0x7F46, +4 i32 size,
+8 u32 flags, +12 u32 header CRC-32 (of the header with +12..15 and +204..215 taken as zero),
+16 u32 CRC-32 of the data, +20 u32 modification time (UTC seconds), +24 u32 sequence number,
+28 name (176 bytes), +204 info word, +208 completion mark "COMP", +212 deletion mark (the
deleting change's sequence number; "DEAD" from an earlier build or from here), +216 the identity of
the image the record was written in (0 in an earlier build's image). The standard drive begins with
the image's own header: a record of the flag 0x400, complete and deleted, whose 4 bytes of data are
the image's identity (an earlier build's image has none, and the program gives it one).
"""
import os
import random
import struct
import time
import zlib

FLASH_BASE = 0xFF2C0000
FLASH_END = 0xFFFC0000
PROTECTED_BASE = 0xFF840000
HEADER = 256
MAGIC = 0x7F46
COMPLETE = 0x434F4D50
DELETED = 0x44454144
ERASED = 0xFFFFFFFF
FLAG_BITS = {"b": 0x2, "e": 0x4, "E": 0x10, "v": 0x100, "p": 0x400000}
IMAGE_HEADER_FLAG = 0x400


# The two drives' (start, end) offsets in the image: the standard one and the protected one.
DRIVES = [(0, PROTECTED_BASE - FLASH_BASE), (PROTECTED_BASE - FLASH_BASE, FLASH_END - FLASH_BASE)]


def record_offsets(image, start, end):
    """The offset of every record of the drive from start to end, in order."""
    return _records(image, start, end)[0]


def _records(image, start, end):
    """(offset, header) of every record of a drive, in order; the offset past the last one."""
    pos = start
    found = []
    while pos + HEADER <= end:
        hdr_size, magic, size = struct.unpack_from(">HHi", image, pos)
        if hdr_size != HEADER or magic != MAGIC or size < 0:
            break
        found.append(pos)
        pos += (HEADER + size + 15) // 16 * 16
    return found, pos


def _image_header(image):
    """The image's identity from its header at the standard drive's start, None without one."""
    records, _ = _records(image, 0, HEADER + 16)
    if not records:
        return None
    size, flags = struct.unpack_from(">iI", image, 4)
    deleted = struct.unpack_from(">I", image, 212)[0]
    if size != 4 or not flags & IMAGE_HEADER_FLAG or deleted == ERASED:
        return None
    return struct.unpack_from(">I", image, HEADER)[0]


def _header_crc(header):
    copy = bytearray(header)
    copy[12:16] = b"\0" * 4
    copy[204:216] = b"\0" * 12
    return zlib.crc32(bytes(copy)) & 0xFFFFFFFF


def add_file(state_dir, name, data, flags="", mtime=None):
    """Stores data as the flash file name (replacing a file of that name)."""
    add_files(state_dir, {name: data}, flags, mtime)


def _new_image():
    """An erased flash with its header, of a new identity."""
    image = bytearray(b"\xff" * (FLASH_END - FLASH_BASE))
    identity = struct.pack(">I", random.randrange(1, 0xFFFFFFFF))
    header = bytearray(HEADER)
    struct.pack_into(">HHiIII", header, 0, HEADER, MAGIC, len(identity), IMAGE_HEADER_FLAG, 0,
                     zlib.crc32(identity) & 0xFFFFFFFF)
    header[28:28 + 11] = b"flash image"
    struct.pack_into(">I", header, 12, _header_crc(header))
    struct.pack_into(">III", header, 204, 0, COMPLETE, DELETED)
    image[0:HEADER] = header
    image[HEADER:HEADER + len(identity)] = identity
    return image


def add_files(state_dir, files, flags="", mtime=None):
    """Stores each {name: data} as a flash file with the flags, in one write of the image
    (replacing files of those names); a new image has its header."""
    path = os.path.join(state_dir, "flash.img")
    size = FLASH_END - FLASH_BASE
    if os.path.exists(path):
        with open(path, "rb") as f:
            image = bytearray(f.read())
    else:
        os.makedirs(state_dir, exist_ok=True)
        image = _new_image()
    if len(image) != size:
        raise ValueError("unexpected flash image size %d" % len(image))
    drives = [(0, PROTECTED_BASE - FLASH_BASE), (PROTECTED_BASE - FLASH_BASE, size)]
    sequence = 0
    newest = -1
    header = _image_header(image)
    identity = 0 if header is None else header  # else that of the newest record
    ends = []
    for start, end in drives:
        records, after = _records(image, start, end)
        ends.append(after)
        for pos in records:
            record_sequence = struct.unpack_from(">I", image, pos + 24)[0]
            if record_sequence > newest and header is None:
                newest, identity = record_sequence, struct.unpack_from(">I", image, pos + 216)[0]
            sequence = max(sequence, record_sequence)
            deleted = struct.unpack_from(">I", image, pos + 212)[0]
            if deleted not in (ERASED, DELETED):
                sequence = max(sequence, deleted)
            stored = image[pos + 28:pos + 204].split(b"\0", 1)[0].decode("latin-1")
            complete, deleted = struct.unpack_from(">II", image, pos + 208)
            if stored in files and complete == COMPLETE and deleted == ERASED:
                struct.pack_into(">I", image, pos + 212, DELETED)
    bits = 0
    for letter in flags:
        bits |= FLAG_BITS[letter]
    drive = 1 if "p" in flags else 0
    pos = ends[drive]
    for name, data in files.items():
        record = (HEADER + len(data) + 15) // 16 * 16
        if pos + record > drives[drive][1]:
            raise ValueError("no room in the flash image")
        sequence += 1
        header = bytearray(HEADER)
        struct.pack_into(">HHiIIIII", header, 0, HEADER, MAGIC, len(data), bits, 0, zlib.crc32(data) & 0xFFFFFFFF,
                         int(time.time()) if mtime is None else mtime, sequence)
        header[28:28 + len(name)] = name.encode("latin-1")
        struct.pack_into(">I", header, 216, identity)
        struct.pack_into(">I", header, 12, _header_crc(header))
        struct.pack_into(">III", header, 204, 0, COMPLETE, ERASED)
        image[pos:pos + HEADER] = header
        image[pos + HEADER:pos + HEADER + len(data)] = data
        pos += record
    with open(path, "wb") as f:
        f.write(image)


def read_files(state_dir):
    """{name: (data, flag letters, modification time)} of the live files of the flash image (a
    name stored twice, as a cut replace may leave it: the later copy). Files with the data-length
    bit (0x40) hold their data length in the info word."""
    with open(os.path.join(state_dir, "flash.img"), "rb") as f:
        image = f.read()
    found = {}
    for start, end in [(0, PROTECTED_BASE - FLASH_BASE), (PROTECTED_BASE - FLASH_BASE, FLASH_END - FLASH_BASE)]:
        records, _ = _records(image, start, end)
        for pos in records:
            size, flags = struct.unpack_from(">iI", image, pos + 4)
            mtime, sequence = struct.unpack_from(">II", image, pos + 20)
            info, complete, deleted = struct.unpack_from(">III", image, pos + 204)
            if complete != COMPLETE or deleted != ERASED:
                continue
            name = image[pos + 28:pos + 204].split(b"\0", 1)[0].decode("latin-1")
            length = info if flags & 0x40 else size
            letters = "".join(sorted(letter for letter, bit in FLAG_BITS.items() if flags & bit))
            if name not in found or found[name][0] < sequence:
                found[name] = (sequence, image[pos + HEADER:pos + HEADER + length], letters, mtime)
    return {name: entry[1:] for name, entry in found.items()}


def records(state_dir):
    """{name: record bytes} of the live files of the standard drive: each header with its data
    padded to 16 bytes, as the flash stores it."""
    with open(os.path.join(state_dir, "flash.img"), "rb") as f:
        image = f.read()
    found = {}
    positions, _ = _records(image, 0, PROTECTED_BASE - FLASH_BASE)
    for pos in positions:
        size = struct.unpack_from(">i", image, pos + 4)[0]
        sequence = struct.unpack_from(">I", image, pos + 24)[0]
        complete, deleted = struct.unpack_from(">II", image, pos + 208)
        if complete != COMPLETE or deleted != ERASED:
            continue
        name = image[pos + 28:pos + 204].split(b"\0", 1)[0].decode("latin-1")
        if name not in found or found[name][0] < sequence:
            found[name] = (sequence, (HEADER + size + 15) // 16 * 16)
    return {name: entry[1] for name, entry in found.items()}


def copies(state_dir, name):
    """How many times the file name was stored in the flash image: its complete records, the
    deleted ones among them (until a defragmentation removes those)."""
    with open(os.path.join(state_dir, "flash.img"), "rb") as f:
        image = f.read()
    count = 0
    for start, end in [(0, PROTECTED_BASE - FLASH_BASE), (PROTECTED_BASE - FLASH_BASE, FLASH_END - FLASH_BASE)]:
        records, _ = _records(image, start, end)
        for pos in records:
            stored = image[pos + 28:pos + 204].split(b"\0", 1)[0].decode("latin-1")
            if stored == name and struct.unpack_from(">I", image, pos + 208)[0] == COMPLETE:
                count += 1
    return count


def free_bytes(state_dir):
    """The room left in the standard drive: its end less the end of its last record."""
    with open(os.path.join(state_dir, "flash.img"), "rb") as f:
        image = f.read()
    _, after = _records(image, 0, PROTECTED_BASE - FLASH_BASE)
    return PROTECTED_BASE - FLASH_BASE - after


def standard_drive(state_dir, protected=False):
    """(erased, dead) bytes of the standard drive (or the protected one): the room behind its
    last record, and the records of deleted or replaced files (headers and padding counted; the
    image's header is none)."""
    with open(os.path.join(state_dir, "flash.img"), "rb") as f:
        image = f.read()
    start, end = (PROTECTED_BASE - FLASH_BASE, FLASH_END - FLASH_BASE) if protected else (0, PROTECTED_BASE - FLASH_BASE)
    records, after = _records(image, start, end)
    dead = 0
    for pos in records:
        if pos == 0 and _image_header(image) is not None:
            continue
        size = struct.unpack_from(">i", image, pos + 4)[0]
        if struct.unpack_from(">I", image, pos + 212)[0] != ERASED:
            dead += (HEADER + size + 15) // 16 * 16
    return end - after, dead


def fill_with_dead_copies(state_dir, name, size, leave):
    """Fills the standard drive with deleted copies of a file of size bytes until less than
    leave bytes are free, as a file rewritten again and again leaves it."""
    path = os.path.join(state_dir, "flash.img")
    with open(path, "rb") as f:
        image = bytearray(f.read())
    records, pos = _records(image, 0, PROTECTED_BASE - FLASH_BASE)
    sequence = max([struct.unpack_from(">I", image, r + 24)[0] for r in records] + [0])
    record = (HEADER + size + 15) // 16 * 16
    data = bytes((i * 13) % 251 for i in range(size))
    while PROTECTED_BASE - FLASH_BASE - pos >= leave:
        length = min(size, PROTECTED_BASE - FLASH_BASE - pos - HEADER - 16)
        if length < 0:
            break
        sequence += 1
        header = bytearray(HEADER)
        struct.pack_into(">HHiIIIII", header, 0, HEADER, MAGIC, length, 0, 0,
                         zlib.crc32(data[:length]) & 0xFFFFFFFF, int(time.time()), sequence)
        header[28:28 + len(name)] = name.encode("latin-1")
        struct.pack_into(">I", header, 12, _header_crc(header))
        struct.pack_into(">III", header, 204, 0, COMPLETE, DELETED)
        image[pos:pos + HEADER] = header
        image[pos + HEADER:pos + HEADER + length] = data[:length]
        pos += (HEADER + length + 15) // 16 * 16
    with open(path, "wb") as f:
        f.write(image)
