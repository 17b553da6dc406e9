#!/usr/bin/python3
"""Reference MD5 digests and base64 texts from Python's hashlib and base64 modules.

usage: digest_reference.py md5|b64encode|b64decode SEED
Prints one case a line; binary values in hex, "-" for an empty value.
"""
import base64
import hashlib
import random
import re
import sys

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def hexof(data):
    return data.hex() if data else "-"


def md5_cases(rng):
    # Every length 0-300, then lengths around block boundaries of larger inputs.
    for length in list(range(0, 301)) + [511, 512, 513, 4095, 4096, 4097, 100000]:
        data = rng.randbytes(length)
        print(hexof(data), hashlib.md5(data).hexdigest())


def b64encode_cases(rng):
    for length in range(0, 301):
        data = rng.randbytes(length)
        print(hexof(data), base64.b64encode(data).decode("ascii") or "-")


def b64decode_cases(rng):
    """Texts of every length 0-300: clean base64, then texts with stray characters.

    The reference follows the decoder's rule for characters outside the alphabet (they count
    as the value 0, as "A" does) and for a trailing part group (ignored): the whole groups
    with every stray character replaced by "A", decoded by Python."""
    strays = "=!-_. \r\n\t*\x00\x7f\x80\xc3\xff"
    for length in range(0, 301):
        for dirty in (False, True):
            if dirty:
                text = "".join(rng.choice(ALPHABET + strays) for _ in range(length))
            else:
                text = base64.b64encode(rng.randbytes(length * 3 // 4)).decode("ascii")
                text += "".join(rng.choice(ALPHABET) for _ in range(length - len(text)))
            raw = text.encode("latin-1")
            whole = raw[: 4 * (len(raw) // 4)]
            cleaned = re.sub(rb"[^A-Za-z0-9+/]", b"A", whole)
            print(hexof(raw), hexof(base64.b64decode(cleaned, validate=True)))


def main():
    mode, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    {"md5": md5_cases, "b64encode": b64encode_cases, "b64decode": b64decode_cases}[mode](rng)


if __name__ == "__main__":
    main()
