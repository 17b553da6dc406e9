# The display logic's interleaved frame-memory layouts, forward, written from the layout table:
# bands of R rows; for each byte position p of a band, the byte at p of every band (code 5: the
# even bands first, then the odd ones); rows past the frame are 0.
# Arguments: cases "code,height,width,seed". Prints per case: picture hex, frame-memory hex, and
# the picture as the layout carries it (rows it does not carry are 0).
import random
import sys

ROWS = {1: 8, 2: 4, 3: 16, 4: 24, 5: 7}
ODD_LIMIT = {1: 15, 3: 7, 4: 7, 5: 15}


def bands(code, height):
    count = height // ROWS[code]
    if code == 2 and height % ROWS[code]:
        count += 1
    if code in ODD_LIMIT and count % 2 == 1 and count <= ODD_LIMIT[code]:
        count += 1
    return count


def frame_memory(code, height, width, picture):
    count, rows = bands(code, height), ROWS[code]
    order = list(range(count))
    if code == 5:
        order = list(range(0, count, 2)) + list(range(1, count, 2))
    out = bytearray()
    for p in range(rows * width):
        for band in order:
            i = band * rows * width + p
            out.append(picture[i] if i < height * width else 0)
    return bytes(out)


for case in sys.argv[1:]:
    code, height, width, seed = (int(v) for v in case.split(","))
    rnd = random.Random(seed)
    picture = bytes(rnd.randrange(1, 256) for _ in range(height * width))
    carried = bands(code, height) * ROWS[code]
    expect = bytes(picture[i] if i // width < carried else 0 for i in range(height * width))
    print(picture.hex(), frame_memory(code, height, width, picture).hex(), expect.hex())
