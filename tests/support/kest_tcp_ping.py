#!/usr/bin/env python3
"""Connects to HOST PORT over TCP, sends one Kest ping frame (55 AA 01 00 03 FD: station 1, tag
0, type 3, no payload) and prints the controller's answer as hex on one line: "reply HEX", or
"none" when no well-formed frame came within the time-out, or "error TEXT" when the connection
could not be made."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kest_client import KestClient, TcpTransport  # noqa: E402

PING = bytes.fromhex("55aa010003fd")


def ping(host, port):
    """The line this client prints for one ping of HOST PORT."""
    try:
        client = KestClient(TcpTransport(host, int(port), timeout=10), timeout=10, tries=1)
    except OSError as e:
        return "error %s" % e.__class__.__name__
    client.send_raw(PING)
    reply = client.read_reply()
    client.close()
    return "reply " + reply.raw.hex() if reply is not None else "none"


if __name__ == "__main__":
    print(ping(sys.argv[1], sys.argv[2]))
