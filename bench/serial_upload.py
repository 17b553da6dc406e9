#!/usr/bin/env python3
"""Serial transfer benchmark: seconds to upload a file (400 KB by default) over serial port 1 (the
uart0 pseudo-terminal) into a controller running in real time, and to retrieve it again, as a
host would (Kest plain frames of 246-byte blocks, each answered before the next is asked for), at
each of the line rates asked for (115,200 and 19,200 baud by default, set with a PORT record in
CONFIG.XML). Each rate is set against its line's own limit, the file's size at baud / 10 bytes a
second, and against the time the frames' own bytes (the file's with the frames' headers and
checksums, the host's requests and the controller's answers: the line carries one at a time)
take on the line. Prints each run with the controller's processor time during it, the medians
and the share of the line's rate. Not a test.

    serial_upload.py [--runs N] [--size BYTES] [--baud RATE ...] PROGRAM

Several uploads and retrievals of one rate go to one controller (the file is replaced each
time)."""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

BLOCK = 246
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CONFIG = ('<CFG dlog="OFF"><SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
          '<PORT type="DIRECT" num="1" protocol="Kest" baud="%d"/></CFG>')


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Transfer:
    """One transfer's seconds, the controller's processor seconds and the bytes it put on the
    line both ways."""

    def __init__(self, seconds, cpu, on_line):
        self.seconds, self.cpu, self.on_line = seconds, cpu, on_line


def transfers(program, baud, data, runs):
    """Each upload and each retrieval of the file, on one controller in real time at the rate:
    two lists of Transfer."""
    signfw_runner.SIGNFW = program
    with tempfile.TemporaryDirectory(prefix="serial-upload-") as folder:
        state = os.path.join(folder, "state")
        r = signfw_runner.run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
        if r.returncode != 0:
            sys.exit(r.stdout + r.stderr)
        tfs_image.add_file(state, "CONFIG.XML", (CONFIG % baud).encode(), "p")
        with signfw_runner.Controller(state) as controller:
            controller.wait_for("Executing RW7305916")
            client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=5.0)
            on_line = [0]
            send, receive = client.transport.send, client.transport.receive

            def counted_send(frame):
                on_line[0] += len(frame)
                send(frame)

            def counted_receive(timeout):
                got = receive(timeout)
                on_line[0] += len(got)
                return got

            client.transport.send, client.transport.receive = counted_send, counted_receive

            def timed(transfer):
                on_line[0] = 0
                start, cpu = time.monotonic(), cpu_seconds(controller.proc.pid)
                transfer()
                return Transfer(time.monotonic() - start, cpu_seconds(controller.proc.pid) - cpu, on_line[0])

            def upload():
                statuses = kest.upload(client, "BENCH.BIN", data, BLOCK)
                if set(statuses) != {0}:
                    sys.exit("upload at %d baud failed: %r" % (baud, sorted(set(statuses), key=str)))

            def retrieval():
                opened, got, _ = kest.retrieve(client, "BENCH.BIN")
                if got != data:
                    sys.exit("retrieval at %d baud failed: %r" % (baud, opened and opened.status))

            try:
                if not kest.end_modem_check(client.transport):
                    sys.exit("the modem check on serial port 1 never ended")
                if all(client.ping() is None for _ in range(10)):
                    sys.exit("no answer to a ping on serial port 1")
                uploads, retrievals = [], []
                for run in range(runs):
                    for kind, transfer, done in (("upload", upload, uploads), ("retrieval", retrieval, retrievals)):
                        done.append(timed(transfer))
                        print("%6d baud, run %d, %s: %.2f s, the controller's processor time %.2f s"
                              % (baud, run + 1, kind, done[-1].seconds, done[-1].cpu), flush=True)
                return uploads, retrievals
            finally:
                client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=400 * 1024)
    parser.add_argument("--baud", type=int, action="append")
    parser.add_argument("program")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    data = bytes((i * 31 + (i >> 12)) % 256 for i in range(args.size))
    for baud in args.baud or [115200, 19200]:
        uploads, retrievals = transfers(program, baud, data, args.runs)
        limit = args.size / (baud / 10)
        for kind, done in (("upload", uploads), ("retrieval", retrievals)):
            median = statistics.median(t.seconds for t in done)
            on_line = statistics.median(t.on_line for t in done)
            print("%6d baud, %s: median %.2f s, %.2f KB/s; the line's limit %.2f s, %.2f KB/s; %.0f %% of the "
                  "line's rate" % (baud, kind, median, args.size / median / 1000, limit, baud / 10 / 1000,
                                   100 * limit / median))
            print("%6d baud, %s: the frames' %d bytes both ways take %.2f s on the line: %.0f %% of that"
                  % (baud, kind, on_line, on_line / (baud / 10), 100 * on_line / (baud / 10) / median), flush=True)


if __name__ == "__main__":
    main()
