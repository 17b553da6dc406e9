#!/usr/bin/env python3
"""A TCP client for the transport tests, driven by commands on standard input, one per line.

connect HOST PORT      -> "connected LOCALHOST:LOCALPORT" or "error TEXT"
send TEXT              sends the text (no line end)
recv N SECONDS         -> "data TEXT" (up to N bytes), "eof", "timeout" or "error TEXT"
recvn N SECONDS        reads until N bytes came, the peer closed or the time ran out
                       -> "got L" (L bytes in all) or "got L eof"
drain SECONDS          reads until the peer closes or sends nothing for SECONDS
                       -> "drained L prefix" when byte i of the L bytes is i % 251, else
                       "drained L hole"
echo SIZE SEED         sends SIZE random bytes in odd pieces while reading them back
                       -> "echo ok SHA256" or "echo bad RECEIVED"
sha SIZE SEED          -> "sha SHA256" of the bytes `echo` would send
close                  closes in order (FIN)
reset                  closes with a reset (SO_LINGER 0)
"""
import hashlib
import random
import select
import socket
import struct
import sys

PIECES = [1, 7, 1000, 3001, 13, 1461, 2, 4097, 536, 1485, 17, 65535, 999]


def payload(size, seed):
    rng = random.Random(seed)
    return rng.randbytes(size)


def echo(sock, data):
    sent = 0
    received = bytearray()
    k = 0
    sock.setblocking(False)
    while len(received) < len(data):
        want_write = sent < len(data)
        r, w, _ = select.select([sock], [sock] if want_write else [], [], 30)
        if not r and not w:
            break
        if w and want_write:
            piece = PIECES[k % len(PIECES)]
            k += 1
            try:
                sent += sock.send(data[sent:sent + piece])
            except BlockingIOError:
                pass
        if r:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    sock.setblocking(True)
    if bytes(received) == data:
        return "echo ok " + hashlib.sha256(received).hexdigest()
    return "echo bad %d" % len(received)


def main():
    sock = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        try:
            if cmd == "connect":
                sock = socket.create_connection((words[1], int(words[2])), timeout=10)
                host, port = sock.getsockname()
                out = "connected %s:%d" % (host, port)
            elif cmd == "send":
                sock.sendall(line[len("send "):].rstrip("\n").encode())
                out = None
            elif cmd == "recv":
                sock.settimeout(float(words[2]))
                try:
                    data = sock.recv(int(words[1]))
                    out = "data " + data.decode("latin-1") if data else "eof"
                except socket.timeout:
                    out = "timeout"
            elif cmd == "recvn":
                want = int(words[1])
                sock.settimeout(float(words[2]))
                got = 0
                end = ""
                try:
                    while got < want:
                        data = sock.recv(want - got)
                        if not data:
                            end = " eof"
                            break
                        got += len(data)
                except socket.timeout:
                    pass
                out = "got %d%s" % (got, end)
            elif cmd == "drain":
                sock.settimeout(float(words[1]))
                data = bytearray()
                try:
                    while True:
                        chunk = sock.recv(1 << 20)
                        if not chunk:
                            break
                        data += chunk
                except socket.timeout:
                    pass
                pattern = bytes(i % 251 for i in range(251)) * (len(data) // 251 + 1)
                out = "drained %d %s" % (len(data), "prefix" if data == pattern[:len(data)] else "hole")
            elif cmd == "echo":
                out = echo(sock, payload(int(words[1]), int(words[2])))
            elif cmd == "sha":
                out = "sha " + hashlib.sha256(payload(int(words[1]), int(words[2]))).hexdigest()
            elif cmd == "close":
                sock.close()
                sock = None
                out = "closed"
            elif cmd == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                sock = None
                out = "closed"
            else:
                out = "error unknown command"
        except OSError as e:
            out = "error " + str(e)
        if out is not None:
            print(out, flush=True)


if __name__ == "__main__":
    main()
