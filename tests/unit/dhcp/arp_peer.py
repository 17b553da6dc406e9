"""An ARP peer for the link-local claim's tests, written from the ARP wire format (RFC 826) on a
raw packet socket.

Usage: arp_peer.py NETNS IFACE

Enters the network namespace, opens IFACE and prints "READY", then one line per ARP message
received:
  ARP op=O smac=XX:.. sip=A tmac=XX:.. tip=A dst=XX:..
Lines on standard input:
  defend A               answer every probe or request for A from this peer's MAC address
  announce A             send one announcement of A (sender = target = A) now
  quiet                  answer nothing
Each command is acknowledged with a line "OK WORD" once it is in force.
"""
import ctypes
import os
import socket
import struct
import sys
import threading

CLONE_NEWNET = 0x40000000
ETH_P_ARP = 0x0806
PEER_MAC = bytes([0x02, 0x00, 0x5e, 0x10, 0x20, 0x30])


def enter(netns):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + netns, os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


def mac(b):
    return ":".join("%02x" % x for x in b)


def arp(op, sender_mac, sender_ip, target_mac, target_ip, dst):
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) + sender_mac + sender_ip + target_mac + target_ip
    return dst + PEER_MAC + struct.pack("!H", ETH_P_ARP) + body


_out = threading.Lock()


def say(line):
    """Writes one whole line: the command thread and the receiving loop both report, and two
    print() calls at once may mix their text and line ends, which splits or joins lines."""
    with _out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def main():
    netns, iface = sys.argv[1:3]
    enter(netns)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    s.bind((iface, ETH_P_ARP))
    state = {"defend": None}
    lock = threading.Lock()

    def commands():
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            with lock:
                if words[0] == "defend":
                    state["defend"] = socket.inet_aton(words[1])
                elif words[0] == "announce":
                    a = socket.inet_aton(words[1])
                    s.send(arp(1, PEER_MAC, a, bytes(6), a, b"\xff" * 6))
                else:
                    state["defend"] = None
                say("OK " + words[0])
        os._exit(0)

    threading.Thread(target=commands, daemon=True).start()
    say("READY")
    while True:
        frame, addr = s.recvfrom(2048)
        if addr[2] == socket.PACKET_OUTGOING or len(frame) < 14 + 28:
            continue
        dst = frame[0:6]
        body = frame[14:]
        htype, ptype, hlen, plen, op = struct.unpack("!HHBBH", body[0:8])
        if hlen != 6 or plen != 4:
            continue
        smac, sip, tmac, tip = body[8:14], body[14:18], body[18:24], body[24:28]
        say("ARP op=%d smac=%s sip=%s tmac=%s tip=%s dst=%s" % (
            op, mac(smac), socket.inet_ntoa(sip), mac(tmac), socket.inet_ntoa(tip), mac(dst)))
        with lock:
            defend = state["defend"]
        if op == 1 and defend is not None and tip == defend and smac != PEER_MAC:
            s.send(arp(2, PEER_MAC, defend, smac, sip, smac))


if __name__ == "__main__":
    main()
