"""The factory logic-register block and Turvo block of the configuration record, laid out
with struct from the field tables (big-endian), printed as two hex lines."""
import struct


def logic_registers():
    block = bytearray(2048)
    struct.pack_into(">H", block, 0, 13)              # pktsize
    block[2:6] = b"Turv"                              # turvoid
    struct.pack_into(">HHH", block, 6, 1, 1650, 750)  # signmask, wperline, lperframe
    struct.pack_into(">I", block, 12, 3578791019)     # wfreq
    struct.pack_into(">HH", block, 16, 720, 1280)     # ah, aw
    struct.pack_into(">BB", block, 20, 2, 0)          # prev
    struct.pack_into(">HH", block, 22, 26, 60)        # fal, and the word after it
    return block


def turvo():
    block = bytearray(2048)
    struct.pack_into(">HHHBB", block, 0, 1023, 480, 640, 11, 0)  # pktsize xrows ycols ctech
    struct.pack_into(">HHH", block, 8, 26, 1, 1)                  # ystart xstart lmult
    struct.pack_into(">BBBBBB", block, 14, 0, 1, 0x0F, 2, 0, 2)
    struct.pack_into(">HH", block, 20, 24, 1)                     # link bpp, module count
    block[24:40] = bytes([3] * 4 + [0] * 12)
    block[42:58] = bytes([28] * 4 + [10] * 12)
    struct.pack_into(">HH", block, 58, 480, 640)
    struct.pack_into(">9H", block, 62, 32767, 0, 0, 0, 32767, 0, 0, 0, 32767)
    struct.pack_into(">H", block, 112, 1)                         # data distributors
    dd = 114
    struct.pack_into(">HHHH", block, dd, 176, 624, 0, 0)
    block[dd + 24:dd + 28] = bytes([64, 16, 64, 32])
    struct.pack_into(">HH", block, dd + 40, 320, 304)
    return block


print(logic_registers().hex())
print(turvo().hex())
