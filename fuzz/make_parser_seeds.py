#!/usr/bin/python3
"""Writes the seed corpus of the message parser's fuzz targets into corpus/markup, corpus/image
and corpus/controlcode beside this script. The seeds are committed; run this again after
changing it. Images are packed and compressed here with zlib and struct."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def descriptor(h, w, bc, ident, data, opt=None):
    head = b'<IM h="%d" w="%d" bc="%d"' % (h, w, bc)
    if opt is not None:
        head += b' opt="%d"' % opt
    return head + b' id="%s" len="%d"/>' % (ident, len(data)) + data


def packed(values, bits):
    out = bytearray()
    per = 8 // bits if bits != 3 else 2
    values = values + [0] * (-len(values) % per)
    for i in range(0, len(values), per):
        b = 0
        for v in values[i:i + per]:
            b = (b << 4 | v) if bits == 3 else (b << bits | v)
        out.append(b)
    return bytes(out)


def image_sections():
    ramp = bytes(range(64))
    yield 'mono', descriptor(2, 16, 1, b'A', bytes([0xA5, 0x0F, 0xF0, 0x3C]))
    yield 'mono_zlib', descriptor(8, 8, 1, b'B', zlib.compress(bytes(8)), 1)
    yield 'two_bits', descriptor(2, 8, 2, b'C', packed([0, 1, 2, 3] * 4, 2))
    yield 'three_bits', descriptor(2, 4, 3, b'A', packed([5, 7, 1, 2, 3, 4, 6, 0], 3))
    yield 'levels', descriptor(8, 8, 8, b'B', ramp) + descriptor(4, 4, 6, b'C', ramp[:16], 0)
    yield 'rgb15', descriptor(2, 4, 15, b'A', b''.join(struct.pack('<H', v * 1057) for v in range(8)))
    yield 'rgb24_zlib', descriptor(3, 3, 24, b'C', zlib.compress(ramp[:27]), 1)
    yield 'all', b'\r\n' + b''.join(s for n, s in list(image_sections_plain()))


def image_sections_plain():
    ramp = bytes(range(64))
    yield 'c', descriptor(4, 4, 8, b'C', ramp[:16])
    yield 'b', descriptor(2, 8, 1, b'B', bytes([0x81, 0x7E]))
    yield 'a', descriptor(2, 2, 24, b'A', ramp[:12])


def markup():
    yield 'every_tag', (
        b'<MS type="16x64MONO1"><OUT port="2" on="1.5" off="0.5"/>'
        b'<FR ht="2.5" en="VLT" ex="WDN" hd="HST" enr="30" exr="60" hdr="90" fg="1" bg="HGRAD" gto="3" gfr="4" im="A">'
        b'<WD x="0" y="0" w="64" h="16" bc="1" fg="1" bg="0" trans="0" ls="1" ww="1" en="SLT" ex="SRT" hd="TRL" '
        b'enr="10" exr="10" hdr="10" ignt="0" im="B">'
        b'<FO fc="07X04_1.FNT" sz="7" clr="1"/><JS h="C" v="M"/>Hello<BR/><B>bold</B><I>it</I><U>u</U>'
        b'<S x="1" y="1" clr="1">sh</S><O w="1" clr="1">ol</O><FL on="0.5" off="0.5">fl</FL><TB w="4"/>'
        b'<TIME fmt="%H:%M" zn="-300" lang="1"/><CNTR num="1" fmt="%d"/><TMR num="2" fmt="%M:%S"/>'
        b'<TEMP fmt="%F"/><HMDTY fmt="%H"/><RTD buf="1" partition="0" item="10" len="8" ctrl="XTD" js="R"/><HRN/>'
        b'<!-- a comment <B> --></WD><WD w="8" h="8"/></FR><FR/></MS>')
    yield 'colours', (b'<MS type="RGB32K"><FR bg="RDM" fg="RDM"><WD w="32" h="8" bc="15" fg="RDM">x</WD></FR>'
                      b'<FR bg="VGRAD"><WD w="32" h="8" bc="8">y</WD></FR></MS>')
    yield 'text', b'<MS><FR><WD w="32" h="8">Hello\r\nWorld<XY a="1">z<BR><BR><BR></WD></FR></MS>'
    yield 'invalid_window', b'<MS><FR><WD w="0" h="8">X</WD><WD w="8" h="-1"/></FR></MS>'
    yield 'with_images', (b'<MS><FR im="A"><WD w="8" h="8" im="B"/></FR><FR im="C"/></MS>' +
                          b''.join(s for n, s in image_sections_plain()))
    yield 'unclosed', b'<MS><FR><WD w="8" h="8">never closed'


def control_codes():
    ff, stx, etx, esc = b'\x0c', b'\x02', b'\x03', b'\x1b'
    yield 'lines', ff + b'020' + stx + b'0100HELLO' + etx + stx + b'0300' + esc + b'CE0RED' + etx + etx
    yield 'escapes', (ff + b'050' + stx + b'0110' + esc + b'N4' + esc + b'S49' + esc + b'JC' + b'mid' + esc + b'c010pos' +
                      esc + b'FT' + esc + b'R0305' + esc + b'DB' + esc + b'TE' + esc + b'tB' + esc + b'r1002000501' +
                      esc + b'h016' + esc + b'Habcde' + esc + b'Q' + etx + etx)
    # A graphic frame; the target also offers its input as the graphic LOGO.OGR.
    yield 'graphic', ff + b'030G26LOGO             ' + etx + ff + b'010' + stx + b'0100after' + etx + etx + bytes(range(256)) * 2


def main():
    groups = {'markup': markup(), 'image': image_sections(), 'controlcode': control_codes()}
    for group, seeds in groups.items():
        folder = os.path.join(HERE, 'corpus', group)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
