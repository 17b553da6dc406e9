#!/usr/bin/python3
"""Lists every entry of a FAT volume in an image: path|size|YYYY-MM-DD HH:MM:SS|attributes.

Reads the image with the standard library only (an outside view of what the FAT layer wrote):
long names are taken when their checksum matches the short entry, "." and ".." and volume
labels are left out. Usage: fat_listing.py IMAGE [PARTITION_START_SECTOR]
"""
import struct
import sys


def main():
    image = open(sys.argv[1], 'rb').read()
    base = (int(sys.argv[2]) if len(sys.argv) > 2 else 0) * 512
    boot = image[base:base + 512]
    bps, spc, reserved, fats, root_entries, total16 = struct.unpack_from('<HBHBHH', boot, 11)
    spf16, = struct.unpack_from('<H', boot, 22)
    total32, spf32 = struct.unpack_from('<II', boot, 32)
    total = total16 or total32
    spf = spf16 or spf32
    root_sectors = (root_entries * 32 + bps - 1) // bps
    root_start = reserved + fats * spf
    data_start = root_start + root_sectors
    clusters = (total - data_start) // spc
    kind = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    fat = image[base + reserved * bps: base + (reserved + spf) * bps]

    def entry(c):
        if kind == 12:
            v, = struct.unpack_from('<H', fat, c + c // 2)
            return v >> 4 if c & 1 else v & 0xFFF
        if kind == 16:
            return struct.unpack_from('<H', fat, c * 2)[0]
        return struct.unpack_from('<I', fat, c * 4)[0] & 0x0FFFFFFF

    end = {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[kind]

    def chain_bytes(first):
        out, c, seen = b'', first, set()
        while 2 <= c < end and c not in seen:
            seen.add(c)
            at = base + (data_start + (c - 2) * spc) * bps
            out += image[at:at + spc * bps]
            c = entry(c)
        return out

    def checksum(name):
        s = 0
        for b in name:
            s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
        return s

    def walk(data, prefix):
        parts = {}
        for i in range(0, len(data), 32):
            e = data[i:i + 32]
            if e[0] == 0:
                break
            if e[0] == 0xE5:
                parts = {}
                continue
            if e[11] & 0x3F == 0x0F:
                if e[0] & 0x40:
                    parts = {}
                units = e[1:11] + e[14:26] + e[28:32]
                parts[e[0] & 0x1F] = (units, e[13])
                continue
            if e[11] & 0x08:
                parts = {}
                continue
            short = e[0:11]
            name = None
            if parts and all(cs == checksum(short) for _, cs in parts.values()) \
                    and sorted(parts) == list(range(1, len(parts) + 1)):
                raw = b''.join(parts[k][0] for k in sorted(parts))
                name = raw.decode('utf-16-le').split('\x00')[0]
            parts = {}
            if name is None:
                b = short[:8].rstrip(b' ').decode('latin-1')
                x = short[8:].rstrip(b' ').decode('latin-1')
                if e[12] & 0x08:
                    b = b.lower()
                if e[12] & 0x10:
                    x = x.lower()
                name = b + ('.' + x if x else '')
            if name in ('.', '..'):
                continue
            t, d = struct.unpack_from('<HH', e, 22)
            stamp = '%04d-%02d-%02d %02d:%02d:%02d' % (
                1980 + (d >> 9), (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2)
            first = struct.unpack_from('<H', e, 26)[0]
            if kind == 32:
                first |= struct.unpack_from('<H', e, 20)[0] << 16
            size, = struct.unpack_from('<I', e, 28)
            path = prefix + '/' + name
            print('%s|%d|%s|%02x' % (path, size, stamp, e[11]))
            if e[11] & 0x10:
                walk(chain_bytes(first), path)

    if kind == 32:
        root_cluster, = struct.unpack_from('<I', boot, 44)
        walk(chain_bytes(root_cluster), '')
    else:
        at = base + root_start * bps
        walk(image[at:at + root_entries * 32], '')


main()
