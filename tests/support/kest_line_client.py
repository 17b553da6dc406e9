#!/usr/bin/env python3
"""The Kest client (kest_client.py) on TCP, driven by commands on standard input, one per line,
for tests that run the firmware in their own process.

connect HOST PORT            -> "connected" or "error TEXT"
request TYPE [HEX] [MULT]    sends a new request frame of that type (payload in hex, long frames
                             counted in units of MULT) -> "reply TYPE HEX" with the reply's type
                             and payload, "nak" or "none"
login PASSWORD SECONDS       digest log-in -> "status N" or "status none"
close                        -> "closed"
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kest_client as kest  # noqa: E402


def main():
    client = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        try:
            if cmd == "connect":
                client = kest.KestClient(kest.TcpTransport(words[1], int(words[2])), timeout=5.0, tries=1)
                out = "connected"
            elif cmd == "request":
                type_ = int(words[1])
                payload = bytes.fromhex(words[2]) if len(words) > 2 and words[2] != "-" else b""
                client.multiplier = int(words[3]) if len(words) > 3 else 1
                reply = client.request(type_, payload)
                if reply is None:
                    out = "none"
                elif reply.type == kest.NAK:
                    out = "nak"
                else:
                    out = "reply %d %s" % (reply.type, reply.payload.hex())
            elif cmd == "login":
                status = client.login(words[1], int(words[2]))
                out = "status %s" % ("none" if status is None else status)
            elif cmd == "close":
                client.close()
                client = None
                out = "closed"
            else:
                out = "error unknown command"
        except Exception as e:  # noqa: BLE001 - every failure is an answer line
            out = "error %s" % e
        sys.stdout.write(out + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
