#!/usr/bin/env python3
"""Kest upload benchmark: seconds to upload a 4 MB file into the booted controller (signfw, in
virtual time) over TCP port 3001 with the largest multiplier (255: blocks of 65,016 bytes in long
frames), onto the card and, 3 MB of it, into the flash (`_FLASH\\`, gathered and stored whole
at its last block, each run after the last one's file was deleted, so that the later runs compact
the flash first), against the same frames sent to a plain loopback TCP server that answers each
with the controller's 8-byte reply, and over the serial port 1 pseudo-terminal (uart0) in plain
frames of 246-byte blocks. Medians of a few runs and the ratio are printed. Not a test.

    SIGNFW=build-rel/signfw python3 bench/kest_upload.py [runs]
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, run  # noqa: E402

SIZE = 4 * 1024 * 1024
FLASH_SIZE = 3 * 1024 * 1024  # what the room a host may take in the booted flash holds
MULTIPLIER = 255
LONG_BLOCK = MULTIPLIER * 255 - 9
SERIAL_BLOCK = 246
CONFIG = '<CFG mult="%d" dlog="OFF"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>' % MULTIPLIER


def own_address():
    return "127.0.%d.%d" % (40 + os.getpid() % 200, 2 + os.getpid() % 250)


def upload(client, name, data, block_size, long):
    count = (len(data) + block_size - 1) // block_size
    opened = kest.upload_open_request(name, len(data), block_size)
    statuses = [kest._status(client.data(opened, long=long), 1)]
    for number in range(1, count + 1):
        payload = kest.upload_block_request(number, data[(number - 1) * block_size:number * block_size])
        statuses.append(kest._status(client.data(payload, long=long), 5))
    if set(statuses) != {0}:
        raise RuntimeError("upload failed: %r" % sorted(set(statuses), key=str))


def raw_server(address, stop):
    """Reads frames (header, payload, checksum) and answers each with an 8-byte reply frame."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(1)

    def serve():
        while not stop.is_set():
            try:
                listener.settimeout(0.5)
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            buffer = b""
            with conn:
                while True:
                    while len(buffer) < 6:
                        chunk = conn.recv(1 << 20)
                        if not chunk:
                            break
                        buffer += chunk
                    if len(buffer) < 6:
                        break
                    length, control = buffer[3], buffer[4]
                    type_ = control & 0xF
                    if length == 0:
                        # A frame without data (the client's first ping): answered in kind.
                        buffer = buffer[6:]
                        header = bytes([0x55, 0xAA, 1, 0, control])
                        conn.sendall(header + bytes([kest.checksum(header)]))
                        continue
                    total = 6 + (length * MULTIPLIER if type_ == kest.LONG_DATA else length) + 1
                    while len(buffer) < total:
                        chunk = conn.recv(1 << 20)
                        if not chunk:
                            return
                        buffer += chunk
                    sub_command = buffer[7]
                    buffer = buffer[total:]
                    reply_type = kest.LONG_REPLY if type_ == kest.LONG_DATA else kest.REPLY
                    payload = bytes([0x80, sub_command, 0, 0, 0, 0, 0, 0])
                    if reply_type == kest.LONG_REPLY:
                        payload = payload.ljust(MULTIPLIER, b"\x00")
                        length = 1
                    else:
                        length = len(payload)
                    header = bytes([0x55, 0xAA, 1, length, control & 0xF0 | reply_type])
                    conn.sendall(header + bytes([kest.checksum(header)]) + payload + bytes([kest.checksum(payload)]))

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def timed(action):
    start = time.monotonic()
    action()
    return time.monotonic() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    data = bytes((i * 31 + (i >> 12)) % 256 for i in range(SIZE))
    address = own_address()
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "state")
        r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "64"])
        if r.returncode != 0:
            sys.exit(r.stdout + r.stderr)
        tfs_image.add_file(state, "CONFIG.XML", CONFIG.encode(), "p")
        with Controller(state, "--time", "virtual", "--bind", address) as controller:
            controller.wait_for("Executing RW7305916")
            deadline = time.monotonic() + 30
            while True:
                try:
                    tcp = kest.KestClient(kest.TcpTransport(address, 3001, timeout=10.0), multiplier=MULTIPLIER,
                                          timeout=20.0, tries=1)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        sys.exit("TCP 3001 never listened")
                    time.sleep(0.2)
            results["controller, TCP 3001"] = [timed(lambda: upload(tcp, "BENCH.BIN", data, LONG_BLOCK, True))
                                               for _ in range(runs)]
            results["controller, TCP, flash"] = []
            for _ in range(runs):
                # The one before goes first: the flash has room for one such file.
                kest.delete(tcp, "_FLASH\\BENCH.BIN")
                results["controller, TCP, flash"].append(
                    timed(lambda: upload(tcp, "_FLASH\\BENCH.BIN", data[:FLASH_SIZE], LONG_BLOCK, True)))
            tcp.close()
            serial = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=5.0)
            kest.end_modem_check(serial.transport)
            for _ in range(10):
                if serial.ping() is not None:
                    break
            results["controller, UART0 pty"] = [timed(lambda: upload(serial, "BENCH.BIN", data, SERIAL_BLOCK, False))
                                                for _ in range(runs)]
            serial.close()
    stop = threading.Event()
    port = raw_server("127.0.0.1", stop)
    raw = kest.KestClient(kest.TcpTransport("127.0.0.1", port, timeout=10.0), multiplier=MULTIPLIER, timeout=20.0,
                          tries=1)
    results["raw loopback TCP"] = [timed(lambda: upload(raw, "BENCH.BIN", data, LONG_BLOCK, True))
                                   for _ in range(runs)]
    raw.close()
    stop.set()
    for what, times in results.items():
        median = statistics.median(times)
        size = FLASH_SIZE if "flash" in what else SIZE
        print("%-24s median %.3f s  (%.1f MB/s)  runs %s" % (what, median, size / median / 1e6,
                                                            " ".join("%.3f" % t for t in times)))
    ratio = statistics.median(results["controller, TCP 3001"]) / statistics.median(results["raw loopback TCP"])
    print("controller TCP / raw loopback TCP: %.2f" % ratio)


if __name__ == "__main__":
    main()
