"""Servers the network clients' tests talk to, written from the wire formats on Python's
standard library (and dnspython for the reference query).

Each mode prints "PORT p" when it is ready, then one line per event:
  tcp ADDR[:PORT] ACTION...   TCP server; connection k gets ACTION k, handled in a thread of its own.
                       Prints "CONN <client port> <connections open>" on accept and
                       "GOT <bytes>" when the action has read what it waits for. Actions:
                         ack:N        read N bytes, answer "OK", wait for the client's close
                         stall:N      read N bytes, answer "x", keep the connection open
                         mute:N       read N bytes, answer nothing, wait for the client's close
                         close:N      read N bytes, answer "partial", close
                         reset:N      read N bytes, reset the connection
                         slow:N       read N bytes, wait 0.3 s, answer "OK", wait for close
                         http:N:REPLY read until a blank line (and N body bytes), print the
                                      request as "REQ <hex>", send REPLY (hex) and close
  udp ADDR [PORT]      UDP server: prints "Q <source> <port> <hex>" for each datagram; reads
                       lines "R <hex>" from standard input and sends each to the last sender,
                       "F <addr> <hex>" sends it from another socket bound to <addr>, same port
  dnsmasq ADDR DIR NAME=IP...   dnsmasq answering the names on ADDR:53, nothing else
  chronyd ADDR DIR     chronyd serving local stratum-8 time on ADDR:123, the host clock left
                       alone
The daemons are ended, by their pid, when this script gets SIGTERM.
  query NAME           prints dnspython's query for NAME in hex (ID zeroed)
"""
import socket
import sys
import threading
import time

lock = threading.Lock()


def out(text):
    with lock:
        print(text, flush=True)


def read_n(conn, n):
    got = b""
    while len(got) < n:
        data = conn.recv(65536)
        if not data:
            break
        got += data
    return got


def wait_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(conn, action):
    parts = action.split(":")
    kind = parts[0]
    try:
        if kind == "http":
            got = b""
            while b"\r\n\r\n" not in got:
                data = conn.recv(65536)
                if not data:
                    break
                got += data
            head, _, body = got.partition(b"\r\n\r\n")
            body += read_n(conn, int(parts[1]) - len(body)) if int(parts[1]) > len(body) else b""
            out("REQ " + (head + b"\r\n\r\n" + body).hex())
            conn.sendall(bytes.fromhex(parts[2]))
            conn.close()
            return
        got = read_n(conn, int(parts[1]))
        out("GOT %d" % len(got))
        if kind == "ack":
            conn.sendall(b"OK")
            wait_close(conn)
        elif kind == "stall":
            conn.sendall(b"x")
            wait_close(conn)
        elif kind == "mute":
            wait_close(conn)
        elif kind == "close":
            conn.sendall(b"partial")
            conn.close()
        elif kind == "reset":
            import struct
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        elif kind == "slow":
            time.sleep(0.3)
            conn.sendall(b"OK")
            wait_close(conn)
    finally:
        if kind not in ("ack", "stall", "slow", "mute"):
            try:
                conn.close()
            except OSError:
                pass


def still_open(conn):
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def tcp(addr, actions):
    srv = socket.socket()
    # A fixed port (80) is taken again by the next case while the last one's connections linger
    # in TIME_WAIT.
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    port = 0
    if ":" in addr:
        addr, port = addr.split(":")
    srv.bind((addr, int(port)))
    srv.listen(8)
    out("PORT %d" % srv.getsockname()[1])
    conns = []
    for action in actions:
        conn, peer = srv.accept()
        # Connections open at this moment: this one and the earlier ones whose client has not
        # closed (an end of stream stays readable).
        n = 1 + sum(1 for c in conns if still_open(c))
        conns.append(conn)
        out("CONN %d %d" % (peer[1], n))
        threading.Thread(target=serve, args=(conn, action), daemon=True).start()
    time.sleep(600)


def udp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    out("PORT %d" % s.getsockname()[1])
    last = [None]

    def rx():
        while True:
            data, src = s.recvfrom(65536)
            last[0] = src
            out("Q %s %d %s" % (src[0], src[1], data.hex()))

    threading.Thread(target=rx, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line.startswith("R ") and last[0] is not None:
            s.sendto(bytes.fromhex(line[2:]), last[0])
        elif line.startswith("F ") and last[0] is not None:
            _, src, data = line.split()
            f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            f.bind((src, s.getsockname()[1]))
            f.sendto(bytes.fromhex(data), last[0])
            f.close()


def daemon(args, proto, addr, port):
    import signal
    import subprocess
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end(*_):
        # Runs inside proc.wait(), whose lock a nested wait would spin on: reap by pid.
        import os
        proc.terminate()
        for _ in range(250):
            if os.waitpid(proc.pid, os.WNOHANG)[0] != 0:
                break
            time.sleep(0.02)
        else:
            proc.kill()
            os.waitpid(proc.pid, 0)
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    # Ready once the port is taken on the address, however long the daemon's start takes on a
    # busy host (it ends this wait by taking the port, or by ending).
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((addr, port))
        except OSError:
            break
        finally:
            probe.close()
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    out("PORT %d" % port if proc.poll() is None else "FAILED")
    proc.wait()


def dnsmasq(addr, folder, records):
    args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--bind-interfaces", "--listen-address=" + addr, "--port=53", "--no-dhcp-interface=lo",
            "--pid-file=" + folder + "/dnsmasq.pid", "--user=root"]
    args += ["--host-record=" + r.replace("=", ",") for r in records]
    daemon(args, "udp", addr, 53)


def chronyd(addr, folder):
    conf = folder + "/chrony.conf"
    with open(conf, "w") as f:
        f.write("local stratum 8\nallow all\nbindaddress %s\ncmdport 0\nbindcmdaddress /\n"
                "pidfile %s/chronyd.pid\ndriftfile %s/chrony.drift\n" % (addr, folder, folder))
    daemon(["chronyd", "-d", "-x", "-f", conf], "udp", addr, 123)


def main():
    mode = sys.argv[1]
    if mode == "tcp":
        tcp(sys.argv[2], sys.argv[3:])
    elif mode == "udp":
        udp(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif mode == "dnsmasq":
        dnsmasq(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif mode == "chronyd":
        chronyd(sys.argv[2], sys.argv[3])
    elif mode == "query":
        import dns.message
        q = dns.message.make_query(sys.argv[2], "A")
        q.id = 0
        print(q.to_wire().hex(), flush=True)


if __name__ == "__main__":
    main()
