#!/usr/bin/env python3
"""Kest upload benchmark: seconds to upload a 4 MB file into the booted controller (signfw, in
virtual time) over TCP port 3001 with the largest multiplier (255: blocks of 65,016 bytes in long
frames), onto the card and, 3 MB of it, into the flash (`_FLASH\\`, gathered and stored whole
at its last block, each run after the last one's file was deleted, so that the later runs compact
the flash first), against the same frames of each size sent to a plain loopback TCP server that
answers each with the controller's 8-byte reply, and over the serial port 1 pseudo-terminal
(uart0) in plain frames of 246-byte blocks. Medians of a few runs and the ratios to the loopback
server's are printed. With several programs (builds before a change and one after), each round
runs them all, one after the other, so that a busy machine weighs on each alike. Not a test.

    kest_upload.py [--runs N] [--no-serial] [PROGRAM ...]

PROGRAM defaults to $SIGNFW."""
import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
from booted_controller import BootedController  # noqa: E402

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


class Uploader(BootedController):
    """A booted controller of one program (the largest multiplier, no debug log, no log-in) and
    the times of its runs."""

    def __init__(self, program, folder, number):
        super().__init__(program, folder, number, CONFIG.encode())
        self.times = {"card": [], "flash": [], "serial": []}

    def tcp_runs(self, data):
        tcp = kest.KestClient(kest.TcpTransport(self.address, 3001, timeout=10.0), multiplier=MULTIPLIER,
                              timeout=20.0, tries=1)
        try:
            self.times["card"].append(timed(lambda: upload(tcp, "BENCH.BIN", data, LONG_BLOCK, True)))
            # The one before goes first: the flash has room for one such file.
            kest.delete(tcp, "_FLASH\\BENCH.BIN")
            self.times["flash"].append(
                timed(lambda: upload(tcp, "_FLASH\\BENCH.BIN", data[:FLASH_SIZE], LONG_BLOCK, True)))
        finally:
            tcp.close()

    def serial_run(self, data):
        serial = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=5.0)
        try:
            kest.end_modem_check(serial.transport)
            for _ in range(10):
                if serial.ping() is not None:
                    break
            self.times["serial"].append(timed(lambda: upload(serial, "BENCH.BIN", data, SERIAL_BLOCK, False)))
        finally:
            serial.close()


def raw_run(data):
    stop = threading.Event()
    port = raw_server("127.0.0.1", stop)
    raw = kest.KestClient(kest.TcpTransport("127.0.0.1", port, timeout=10.0), multiplier=MULTIPLIER, timeout=20.0,
                          tries=1)
    try:
        return timed(lambda: upload(raw, "BENCH.BIN", data, LONG_BLOCK, True))
    finally:
        raw.close()
        stop.set()


def line(what, times, size):
    median = statistics.median(times)
    return "%-24s median %.3f s  (%.1f MB/s)  runs %s" % (what, median, size / median / 1e6,
                                                        " ".join("%.3f" % t for t in times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="rounds of uploads (default 3)")
    parser.add_argument("--no-serial", action="store_true", help="leave out the serial uploads (some 8 s each)")
    parser.add_argument("programs", nargs="*", metavar="PROGRAM", help="signfw programs (default $SIGNFW)")
    args = parser.parse_args()
    programs = args.programs or [os.environ.get("SIGNFW", "signfw")]
    data = bytes((i * 31 + (i >> 12)) % 256 for i in range(SIZE))
    raw = {SIZE: [], FLASH_SIZE: []}
    with tempfile.TemporaryDirectory() as tmp:
        uploaders = [Uploader(program, tmp, n) for n, program in enumerate(programs)]
        try:
            for _ in range(args.runs):
                for size in raw:
                    raw[size].append(raw_run(data[:size]))
                for uploader in uploaders:
                    uploader.tcp_runs(data)
                    if not args.no_serial:
                        uploader.serial_run(data)
        finally:
            for uploader in uploaders:
                uploader.close()
    print(line("raw loopback TCP, 4 MB", raw[SIZE], SIZE))
    print(line("raw loopback TCP, 3 MB", raw[FLASH_SIZE], FLASH_SIZE))
    for uploader in uploaders:
        print(uploader.program)
        print(line("controller, TCP 3001", uploader.times["card"], SIZE))
        print(line("controller, TCP, flash", uploader.times["flash"], FLASH_SIZE))
        if uploader.times["serial"]:
            print(line("controller, UART0 pty", uploader.times["serial"], SIZE))
        print("  card / raw loopback TCP: %.2f   flash / raw loopback TCP: %.2f" % (
            statistics.median(uploader.times["card"]) / statistics.median(raw[SIZE]),
            statistics.median(uploader.times["flash"]) / statistics.median(raw[FLASH_SIZE])))


if __name__ == "__main__":
    main()
