"""A scripted DHCP server for the DHCP client's tests, written from the BOOTP/DHCP wire format.

Usage: dhcp_server.py NETNS IFACE SERVER_ADDR OFFER_ADDR

Enters the network namespace, listens on UDP port 67 of IFACE and prints "READY", then one
line per datagram received:
  MSG type=T xid=X flags=F ciaddr=A src=S dst=D len=N opts=C,C,... o50=A o51=N o54=A o12=NAME
(an option that is absent is left out). Lines on standard input set how it answers:
  silent                 answer nothing (the start)
  serve LEASE [T1] [nodns]  OFFER a DISCOVER and ACK a REQUEST with OFFER_ADDR, a lease of
                         LEASE seconds and, when given, option 58 = T1; with nodns no option 6
  nak                    NAK every REQUEST
  overlong ADDR          answer the next DISCOVER with an OFFER of ADDR whose server identifier
                         (option 54) claims 200 bytes, past the end of the message, and print
                         "BAD-OFFER ADDR"; then answer as before
  raw HEX                send HEX (a whole reply) once, now, to the broadcast address
Each command is acknowledged with a line "OK WORD" once it is in force. Replies go to
255.255.255.255:68 from port 67 with the request's xid and chaddr.
"""
import ctypes
import os
import socket
import struct
import sys
import threading

CLONE_NEWNET = 0x40000000


def enter(netns):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + netns, os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


def ip(text):
    return socket.inet_aton(text)


def options(data):
    """The options of a message as a dict code -> bytes, bounded by the data."""
    found = {}
    order = []
    at = 240
    while at < len(data):
        code = data[at]
        if code == 255:
            break
        if code == 0:
            at += 1
            continue
        if at + 1 >= len(data):
            break
        n = data[at + 1]
        found[code] = data[at + 2:at + 2 + n]
        order.append(code)
        at += 2 + n
    return found, order


def reply_head(request, yiaddr):
    """The fixed part of a reply to the request (its xid, flags and chaddr), up to the cookie."""
    reply = bytearray(240)
    reply[0:4] = bytes([2, 1, 6, 0])
    reply[4:8] = request[4:8]
    reply[10:12] = request[10:12]
    reply[16:20] = yiaddr
    reply[28:44] = request[28:44]
    reply[236:240] = bytes([0x63, 0x82, 0x53, 0x63])
    return reply


_out = threading.Lock()


def say(line):
    """Writes one whole line: the command thread and the receiving loop both report, and two
    print() calls at once may mix their text and line ends, which splits or joins lines."""
    with _out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def main():
    netns, iface, server, offer = sys.argv[1:5]
    enter(netns)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_PKTINFO", 8), 1)
    s.bind(("0.0.0.0", 67))
    mode = {"kind": "silent", "lease": 0, "t1": None, "dns": True, "overlong": None}
    lock = threading.Lock()

    def commands():
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            with lock:
                if words[0] == "serve":
                    mode["kind"] = "serve"
                    mode["lease"] = int(words[1])
                    mode["t1"] = int(words[2]) if len(words) > 2 else None
                    mode["dns"] = "nodns" not in words
                elif words[0] == "raw":
                    s.sendto(bytes.fromhex(words[1]), ("255.255.255.255", 68))
                elif words[0] == "overlong":
                    mode["overlong"] = words[1]
                else:
                    mode["kind"] = words[0]
                say("OK " + words[0])
        os._exit(0)

    threading.Thread(target=commands, daemon=True).start()
    say("READY")
    while True:
        data, anc, _flags, src = s.recvmsg(2048, 256)
        dst = "?"
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and len(value) >= 12:
                dst = socket.inet_ntoa(value[8:12])
        if len(data) < 240:
            continue
        opts, order = options(data)
        mtype = opts.get(53, b"\0")[0]
        xid = data[4:8]
        flags = struct.unpack("!H", data[10:12])[0]
        words = ["MSG", "type=%d" % mtype, "xid=%s" % xid.hex(), "flags=0x%04x" % flags,
                 "ciaddr=%s" % socket.inet_ntoa(data[12:16]), "src=%s" % src[0], "dst=%s" % dst,
                 "len=%d" % len(data),
                 "opts=%s" % ",".join(str(c) for c in order)]
        if 50 in opts:
            words.append("o50=%s" % socket.inet_ntoa(opts[50]))
        if 51 in opts:
            words.append("o51=%d" % struct.unpack("!I", opts[51])[0])
        if 54 in opts:
            words.append("o54=%s" % socket.inet_ntoa(opts[54]))
        if 12 in opts:
            words.append("o12=%s" % opts[12].decode("latin-1"))
        if 55 in opts:
            words.append("o55=%s" % ",".join(str(b) for b in opts[55]))
        say(" ".join(words))
        with lock:
            kind, lease, t1, dns = mode["kind"], mode["lease"], mode["t1"], mode["dns"]
            overlong = mode["overlong"] if mtype == 1 else None
            if overlong:
                mode["overlong"] = None
        if overlong:
            reply = reply_head(data, ip(overlong))
            reply += bytes([53, 1, 2]) + bytes([54, 200]) + ip(server) + bytes([255])
            s.sendto(bytes(reply), ("255.255.255.255", 68))
            say("BAD-OFFER " + overlong)
            continue
        reply_type = None
        if kind == "serve" and mtype == 1:
            reply_type = 2
        elif kind == "serve" and mtype == 3:
            reply_type = 5
        elif kind == "nak" and mtype == 3:
            reply_type = 6
        if reply_type is None:
            continue
        reply = reply_head(data, bytes(4) if reply_type == 6 else ip(offer))
        reply += bytes([53, 1, reply_type]) + bytes([54, 4]) + ip(server)
        if reply_type != 6:
            reply += bytes([51, 4]) + struct.pack("!I", lease)
            if t1 is not None:
                reply += bytes([58, 4]) + struct.pack("!I", t1)
            reply += bytes([1, 4]) + ip("255.255.255.0")
            reply += bytes([3, 4]) + ip(server)
            if dns:
                reply += bytes([6, 4]) + ip(server)
        reply += bytes([255])
        s.sendto(bytes(reply), ("255.255.255.255", 68))


if __name__ == "__main__":
    main()
