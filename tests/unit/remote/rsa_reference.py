#!/usr/bin/env python3
"""RSA references for the key and signature tests: key pairs built with python3-cryptography
(primes from sympy, from a fixed seed), their KEY.XML text, PKCS #1 v1.5 signatures with the
SHA-1 DigestInfo over a token's own bytes, openssl's verification, and checks of a KEY.XML
that the controller made.

Usage:
  rsa_reference.py keyxml SEED BITS [STYLE]   KEY.XML (hex of its bytes); STYLE: "lines" splits
                                              every value over several lines, "long:N" gives a
                                              modulus of N characters, "cut" stops in the D
  rsa_reference.py pubxml SEED BITS [zero]    the public key XML; "zero": the modulus with a
                                              leading zero byte
  rsa_reference.py sign SEED BITS TOKEN       base64 signature by cryptography
  rsa_reference.py rawsign SEED BITS HEX      base64 of HEX^d mod n as k bytes
  rsa_reference.py verify SEED BITS TOKEN SIG openssl pkeyutl -verify's output
  rsa_reference.py verifyxml KEYHEX TOKEN SIG openssl's output for the public key in a KEY.XML
  rsa_reference.py check KEYHEX               "ok P-hex Q-hex" when a KEY.XML is a sound key pair
"""
import base64
import math
import os
import random
import re
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils


def is_prime(n):
    """Miller-Rabin with fixed bases: enough for making test keys (the checks use sympy)."""
    if n < 2 or n % 2 == 0:
        return n == 2
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53):
        y = pow(a, d, n)
        if y in (1, n - 1):
            continue
        for _ in range(s - 1):
            y = y * y % n
            if y == n - 1:
                break
        else:
            return False
    return True


def next_prime(n):
    n |= 1
    while not is_prime(n):
        n += 2
    return n


def make_key(seed, bits):
    rng = random.Random(int(seed))
    half = int(bits) // 2
    while True:
        p, q = (next_prime(rng.getrandbits(half) | (3 << (half - 2))) for _ in range(2))
        p, q = min(p, q), max(p, q)
        n = p * q
        if p != q and n.bit_length() == int(bits) and math.gcd(65537, (p - 1) * (q - 1)) == 1:
            break
    e = 65537
    d = pow(e, -1, (p - 1) * (q - 1))
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n))
    return numbers.private_key()


def b64(value, length=None):
    if length is None:
        length = max(1, (value.bit_length() + 7) // 8)
    return base64.b64encode(value.to_bytes(length, "big")).decode()


def split_lines(text, width=20):
    return "\r\n    ".join(text[i:i + width] for i in range(0, len(text), width))


def cmd_keyxml(args):
    key = make_key(args[0], args[1])
    style = args[2] if len(args) > 2 else ""
    nums = key.private_numbers()
    k = (nums.public_numbers.n.bit_length() + 7) // 8
    values = {"Modulus": b64(nums.public_numbers.n, k), "Exponent": b64(nums.public_numbers.e),
              "P": b64(nums.p), "Q": b64(nums.q), "D": b64(nums.d, k)}
    if style.startswith("long:"):
        values["Modulus"] = ("AAAA" + values["Modulus"] * 8)[:int(style[5:])]
    if style == "lines":
        values = {name: split_lines(v) for name, v in values.items()}
    lines = ["<RSAKeyValue>"] + ["<%s>%s</%s>" % (n, v, n) for n, v in values.items()]
    if style == "lines":
        lines.insert(3, "<DP>%s</DP>" % b64(nums.dmp1))
        lines.insert(4, "<InverseQ>%s</InverseQ>" % b64(nums.iqmp))
    lines.append("</RSAKeyValue>")
    text = "".join(line + "\r\n" for line in lines)
    if style == "cut":
        text = text[:text.index("<D>") + 20]
    print(text.encode().hex())


def cmd_pubxml(args):
    nums = make_key(args[0], args[1]).private_numbers().public_numbers
    k = (nums.n.bit_length() + 7) // 8 + (1 if len(args) > 2 and args[2] == "zero" else 0)
    print("<RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent></RSAKeyValue>" % (b64(nums.n, k), b64(nums.e)))


def cmd_sign(args):
    key = make_key(args[0], args[1])
    signature = key.sign(base64.b64decode(args[2]), padding.PKCS1v15(), utils.Prehashed(hashes.SHA1()))
    print(base64.b64encode(signature).decode())


def cmd_rawsign(args):
    nums = make_key(args[0], args[1]).private_numbers()
    n = nums.public_numbers.n
    k = (n.bit_length() + 7) // 8
    print(b64(pow(int(args[2], 16), nums.d, n), k))


def openssl_verify(public_key, token, signature):
    with tempfile.TemporaryDirectory() as tmp:
        paths = {name: os.path.join(tmp, name) for name in ("pub.pem", "tok.bin", "sig.bin")}
        with open(paths["pub.pem"], "wb") as f:
            f.write(public_key.public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo))
        with open(paths["tok.bin"], "wb") as f:
            f.write(base64.b64decode(token))
        with open(paths["sig.bin"], "wb") as f:
            f.write(base64.b64decode(signature))
        run = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", paths["pub.pem"], "-in",
                              paths["tok.bin"], "-sigfile", paths["sig.bin"], "-pkeyopt", "digest:sha1"],
                             capture_output=True, text=True)
        print((run.stdout + run.stderr).strip().splitlines()[0] if (run.stdout + run.stderr).strip() else "")


def cmd_verify(args):
    openssl_verify(make_key(args[0], args[1]).public_key(), args[2], args[3])


def key_values(text):
    values = {}
    for name in ("Modulus", "Exponent", "P", "Q", "D"):
        m = re.search(r"<%s>([^<]*)</%s>" % (name, name), text)
        values[name] = int.from_bytes(base64.b64decode(re.sub(r"\s", "", m.group(1))), "big") if m else None
    return values


def cmd_verifyxml(args):
    v = key_values(bytes.fromhex(args[0]).decode())
    openssl_verify(rsa.RSAPublicNumbers(v["Exponent"], v["Modulus"]).public_key(), args[1], args[2])


def cmd_check(args):
    import sympy

    text = bytes.fromhex(args[0]).decode()
    v = key_values(text)
    n, e, p, q, d = (v[k] for k in ("Modulus", "Exponent", "P", "Q", "D"))
    problems = []
    if not text.startswith("<RSAKeyValue>\r\n") or text.count("\r\n") != 7 or text.startswith("<?xml"):
        problems.append("layout")
    if None in (n, e, p, q, d):
        problems.append("missing")
    else:
        if p * q != n:
            problems.append("PQ!=n")
        if not p < q:
            problems.append("P>=Q")
        if not (sympy.isprime(p) and sympy.isprime(q)):
            problems.append("not-prime")
        if n.bit_length() != 384:
            problems.append("bits=%d" % n.bit_length())
        if (e * d) % ((p - 1) * (q - 1)) != 1:
            problems.append("eD")
    print("ok %x %x" % (p, q) if not problems else "bad " + ",".join(problems))


def main():
    commands = {"keyxml": cmd_keyxml, "pubxml": cmd_pubxml, "sign": cmd_sign, "rawsign": cmd_rawsign,
                "verify": cmd_verify, "verifyxml": cmd_verifyxml, "check": cmd_check}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    commands[sys.argv[1]](sys.argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
