"""A scripted diagnostics service for the client's in-process tests, written from the wire
format: it accepts one connection per reply given on the command line, reads the request (the
header up to its blank line, then Content-Length bytes), reports it, and answers.

usage: diag_peer.py ADDRESS REPLY...
  REPLY: hex of the bytes to send back, then close; "mute" (read the request and keep the
  connection open without answering); a "+" between hex parts sends them as separate writes
  with a pause between them.

Output lines: "PORT n", then per request "HEAD <hex>", "BODY <hex>" (as sent) and, for a body
sent with "Content-Encoding: deflate", "PLAIN <hex>" (zlib-inflated) or "PLAIN BAD"; for an
UploadFile request "HASH ok" or "HASH bad" (base64 MD5 of the file against its FileHash:); for a
StartSession request "SIG ok" or "SIG bad" (the signature of the token checked with the key of
the SecurityInit request, PKCS #1 v1.5 with the SHA-1 DigestInfo).
"""
import base64
import hashlib
import re
import socket
import sys
import time
import zlib

SHA1_PREFIX = bytes.fromhex("3021300906052b0e03021a05000414")


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head, rest[:length]


def header(head, name):
    m = re.search(rb"\r\n" + name.encode() + rb": ([^\r]*)\r\n", head)
    return m.group(1) if m else None


def key_of(body):
    m = re.search(rb"<Modulus>([^<]*)</Modulus><Exponent>([^<]*)</Exponent>", body)
    if not m:
        return None
    n = int.from_bytes(base64.b64decode(m.group(1)), "big")
    e = int.from_bytes(base64.b64decode(m.group(2)), "big")
    return n, e


def main():
    address = sys.argv[1]
    replies = sys.argv[2:]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, 0))
    srv.listen(4)
    out("PORT %d" % srv.getsockname()[1])
    key = None
    held = []
    for reply in replies:
        conn, _ = srv.accept()
        head, body = read_request(conn)
        if head is None:
            out("HEAD NONE")
            conn.close()
            continue
        out("HEAD " + head.hex())
        out("BODY " + body.hex())
        plain = body
        if header(head, "Content-Encoding") == b"deflate":
            try:
                plain = zlib.decompress(body)
                out("PLAIN " + plain.hex())
            except zlib.error:
                out("PLAIN BAD")
        action = header(head, "DiagAction")
        if action == b"SecurityInit":
            key = key_of(body)
        if action == b"UploadFile":
            digest = base64.b64encode(hashlib.md5(plain).digest())
            out("HASH " + ("ok" if digest == header(head, "FileHash") else "bad"))
        if action == b"StartSession" and key is not None:
            n, e = key
            k = (n.bit_length() + 7) // 8
            token = base64.b64decode(header(head, "CallAuthorization"))
            em = b"\x00\x01" + b"\xff" * (k - 3 - len(SHA1_PREFIX) - len(token)) + b"\x00" + SHA1_PREFIX + token
            sig = int.from_bytes(base64.b64decode(header(head, "Signature")), "big")
            out("SIG " + ("ok" if pow(sig, e, n).to_bytes(k, "big") == em else "bad"))
        if reply == "mute":
            held.append(conn)
            continue
        parts = reply.split("+")
        for i, part in enumerate(parts):
            if i:
                time.sleep(0.05)
            conn.sendall(bytes.fromhex(part))
        conn.close()
    time.sleep(3600)


if __name__ == "__main__":
    main()
