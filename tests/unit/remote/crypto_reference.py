#!/usr/bin/env python3
"""Independent references for the remote subsystem's cryptography tests: hashlib digests,
Python integer arithmetic on generated tables, sympy primes and keys made with cryptography.

Usage:
  crypto_reference.py sha1 HEX*COUNT ...      SHA-1 (hex) of each input: HEX repeated COUNT times
  crypto_reference.py arith SEED COUNT        lines "op a b result" of random signed operands
  crypto_reference.py modular SEED COUNT      lines "modexp x e m r", "modinv a m r", "gcd x y r"
  crypto_reference.py primes SEED COUNT       lines "start nextprime(start - 1)"
  crypto_reference.py keypair HEX1 HEX2       "p q n e" of a key pair from two seeds
  crypto_reference.py composites SEED COUNT   products of two random 96-bit primes
"""
import hashlib
import math
import random
import sys


def hexs(v):
    return ("-" + format(-v, "x")) if v < 0 else format(v, "x")


def operand(rng, signed=True):
    words = rng.randint(1, 40)
    v = rng.getrandbits(32 * words)
    # Some operands with zero words inside and at the bottom, and some small ones.
    shape = rng.randint(0, 5)
    if shape == 0:
        v &= ~(((1 << 96) - 1) << (32 * rng.randint(0, words)))
    elif shape == 1:
        v = rng.getrandbits(rng.randint(1, 40))
    if signed and rng.randint(0, 1):
        v = -v
    return v


def cmd_sha1(args):
    for case in args:
        hexpart, count = case.split("*")
        print(hashlib.sha1(bytes.fromhex(hexpart) * int(count)).hexdigest())


def trunc_div(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def cmd_arith(args):
    rng = random.Random(int(args[0]))
    for _ in range(int(args[1])):
        a, b = operand(rng), operand(rng)
        if rng.randint(0, 7) == 0:
            b = a if rng.randint(0, 1) else -a
        print("add", hexs(a), hexs(b), hexs(a + b))
        print("sub", hexs(a), hexs(b), hexs(a - b))
        print("mul", hexs(a), hexs(b), hexs(a * b))
        cmp = (a > b) - (a < b)
        print("cmp", hexs(a), hexs(b), str(cmp))
        if b != 0:
            q, r = trunc_div(a, b)
            print("div", hexs(a), hexs(b), hexs(q))
            print("mod", hexs(a), hexs(b), hexs(r))


def cmd_modular(args):
    rng = random.Random(int(args[0]))
    for _ in range(int(args[1])):
        m = abs(operand(rng, False)) | 1
        if m < 3:
            m = 3 + rng.getrandbits(8) * 2
        x = rng.randrange(0, m)
        e = abs(operand(rng, False)) % (1 << rng.randint(1, 400)) + 1
        print("modexp", hexs(x), hexs(e), hexs(m), hexs(pow(x, e, m)))
        a = rng.randrange(1, m)
        if math.gcd(a, m) == 1:
            print("modinv", hexs(a), hexs(m), hexs(pow(a, -1, m)))
        x, y = abs(operand(rng, False)), abs(operand(rng, False))
        if rng.randint(0, 2) == 0:
            common = abs(operand(rng, False)) % (1 << 200) + 1
            x, y = x * common, y * common
        print("gcd", hexs(x), hexs(y), hexs(math.gcd(x, y)))


def cmd_primes(args):
    import sympy

    rng = random.Random(int(args[0]))
    for i in range(int(args[1])):
        s = rng.getrandbits(192) | (1 << 191)
        if i % 3 == 1:
            s = sympy.nextprime(s)  # a prime start
        elif i % 3 == 2:
            s &= ~1  # an even start
        print(hexs(s), hexs(sympy.nextprime(s - 1)))


def cmd_keypair(args):
    import sympy

    p, q = (sympy.nextprime(int(h, 16) - 1) for h in args[:2])
    p, q = min(p, q), max(p, q)
    e = 65537
    while math.gcd(p - 1, e) != 1 or math.gcd(q - 1, e) != 1:
        e += 2
    print(hexs(p), hexs(q), hexs(p * q), hexs(e))


def cmd_composites(args):
    import sympy

    rng = random.Random(int(args[0]))
    for _ in range(int(args[1])):
        a, b = (sympy.nextprime(rng.getrandbits(96) | (1 << 95)) for _ in range(2))
        print(hexs(a * b))


def main():
    commands = {"sha1": cmd_sha1, "arith": cmd_arith, "modular": cmd_modular, "primes": cmd_primes,
                "keypair": cmd_keypair, "composites": cmd_composites}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    commands[sys.argv[1]](sys.argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
