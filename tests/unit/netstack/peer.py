"""Peers for the TCP/IP stack's tests, on Python's standard library alone.

Each mode prints one line when it is ready (its own port, where it has one), then works:
  echo ADDR             TCP server on ADDR (any port): echoes every connection until EOF
  udp-send ADDR DEST PORT TEXT...  sends each TEXT as a datagram from ADDR (any port) to
                        DEST:PORT; a TEXT "size:N" is N bytes of 'x'
  udp-listen ADDR PORT  prints "FROM a.b.c.d:p TEXT" for the first datagram, then exits
  ping DEST             sends one echo request (raw socket, root) and prints "REPLY" or
                        "NO REPLY" after a second
  icmp-listen SOURCE    prints "TYPE t TTL n" for the first ICMP message from SOURCE
  connect DEST PORT TEXT [HOLD]  connects, sends TEXT, waits HOLD seconds (default: until
                        the peer closes), then closes
"""
import socket
import sys


def main():
    mode = sys.argv[1]
    if mode == "echo":
        srv = socket.socket()
        srv.bind((sys.argv[2], 0))
        srv.listen(4)
        print(srv.getsockname()[1], flush=True)
        while True:
            conn, _ = srv.accept()
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
    elif mode == "udp-send":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((sys.argv[2], 0))
        if 224 <= int(sys.argv[3].split(".")[0]) <= 239:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[2]))
        print(s.getsockname()[1], flush=True)
        for text in sys.argv[5:]:
            data = b"x" * int(text[5:]) if text.startswith("size:") else text.encode()
            s.sendto(data, (sys.argv[3], int(sys.argv[4])))
    elif mode == "udp-listen":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((sys.argv[2], int(sys.argv[3])))
        print(s.getsockname()[1], flush=True)
        data, src = s.recvfrom(65536)
        print("FROM %s:%d %s" % (src[0], src[1], data.decode(errors="replace")), flush=True)
    elif mode == "ping":
        import select
        import struct
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        body = struct.pack("!BBHHH", 8, 0, 0, 0x5346, 1) + b"peer"
        total = sum(struct.unpack("!%dH" % (len(body) // 2), body))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        body = body[:2] + struct.pack("!H", ~total & 0xFFFF) + body[4:]
        s.sendto(body, (sys.argv[2], 0))
        reply = False
        while select.select([s], [], [], 1.0)[0]:
            data, src = s.recvfrom(2048)
            icmp = data[(data[0] & 0x0F) * 4:]
            if src[0] == sys.argv[2] and icmp[0] == 0 and icmp[4:6] == b"\x53\x46":
                reply = True
                break
        print("REPLY" if reply else "NO REPLY", flush=True)
    elif mode == "icmp-listen":
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        print("ready", flush=True)
        while True:
            data, src = s.recvfrom(2048)
            if src[0] == sys.argv[2]:
                print("TYPE %d TTL %d" % (data[(data[0] & 0x0F) * 4], data[8]), flush=True)
                break
    elif mode == "connect":
        s = socket.create_connection((sys.argv[2], int(sys.argv[3])))
        print(s.getsockname()[1], flush=True)
        s.sendall(sys.argv[4].encode())
        if len(sys.argv) > 5:
            import time
            time.sleep(float(sys.argv[5]))
        else:
            while s.recv(65536):
                pass
        s.close()
        print("CLOSED", flush=True)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
