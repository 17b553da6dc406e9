# zlib as Python has it, for the boot-loader tests.
#   images FILE...        inflate each built-in image; print its size, name and revision
#   make PAYLOAD STREAM   write a test payload and its zlib stream
#   inflate STREAM OUT    inflate a zlib stream into OUT
import random
import sys
import zlib

MAGIC = b"SFWLOGIC"

command = sys.argv[1]
if command == "images":
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            data = zlib.decompress(f.read())
        if data[:8] == MAGIC:
            print(len(data), data[10:42].split(b"\0")[0].decode(), data[8])
        else:
            print(len(data), "-", -1)
elif command == "make":
    rnd = random.Random(5)
    payload = b"".join(b"line %d of the payload\n" % i for i in range(3000))
    payload += bytes(rnd.randrange(256) for _ in range(50000))
    with open(sys.argv[2], "wb") as f:
        f.write(payload)
    with open(sys.argv[3], "wb") as f:
        f.write(zlib.compress(payload, 9))
elif command == "inflate":
    with open(sys.argv[2], "rb") as f:
        data = zlib.decompress(f.read())
    with open(sys.argv[3], "wb") as f:
        f.write(data)
else:
    sys.exit("unknown command " + command)
