"""A UDP client for the UDP transport's tests, on Python's standard library alone.

usage: udp_client.py DEST EXCHANGE...

Each EXCHANGE is "SOCK:PORT:TEXT[:WAIT]". SOCK names one of the client's sockets (made on first
use, bound to 127.0.0.1 on a port of the system's choosing); TEXT goes to DEST:PORT from it
("@N" sends N bytes of "x"). Unless WAIT is 0 the client then prints every datagram that
socket receives until one reading "end":
    SOCK OWNPORT FROMPORT LENGTH BODY
where BODY is "pattern" for bytes i % 251 (i = 0, 1, ...), else the text. Then "DONE SOCK", or
"TIMEOUT SOCK" when no "end" came within 10 s.
An EXCHANGE "bind:PORT" prints "bind PORT free" when a socket can bind DEST:PORT, else
"bind PORT taken".
"""
import socket
import sys


def body(data):
    if len(data) > 0 and data == bytes(i % 251 for i in range(len(data))):
        return "pattern"
    return data.decode(errors="replace")


def main():
    dest = sys.argv[1]
    sockets = {}
    for exchange in sys.argv[2:]:
        parts = exchange.split(":")
        if parts[0] == "bind":
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind((dest, int(parts[1])))
                print("bind %s free" % parts[1], flush=True)
            except OSError:
                print("bind %s taken" % parts[1], flush=True)
            probe.close()
            continue
        name, port, text = parts[0], int(parts[1]), parts[2]
        wait = len(parts) < 4 or parts[3] != "0"
        s = sockets.get(name)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(10.0)
            sockets[name] = s
        payload = b"x" * int(text[1:]) if text.startswith("@") else text.encode()
        s.sendto(payload, (dest, port))
        if not wait:
            continue
        own = s.getsockname()[1]
        try:
            while True:
                data, src = s.recvfrom(65536)
                if data == b"end":
                    print("DONE %s" % name, flush=True)
                    break
                print("%s %d %d %d %s" % (name, own, src[1], len(data), body(data)), flush=True)
        except socket.timeout:
            print("TIMEOUT %s" % name, flush=True)


if __name__ == "__main__":
    main()
