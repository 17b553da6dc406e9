#!/usr/bin/env python3
"""Memory under retrieval opens on three Kest ports at once: the controller (signfw, in real time
by default) serves Kest on serial port 1 and on two TCP ports (3001 and 3002, from CONFIG.XML),
and one host on each opens retrievals as fast as it can, round the files a host reads: a card
file, a flash file (`_FLASH\\`), DIRECTORY.XML, STATUS.XML, PLAYLIST.XML, LOG.XML and a missing
name, reading no block, the first block or every block. Every few seconds the controller's
resident memory (VmRSS) and its peak (VmHWM) are sampled from /proc and written, with the opens
so far (in all and on each port), as one line of the output, with its anonymous part (RssAnon: the
heap and the stacks, without the pages of the program's files); the first sample after the warm-up
is the reference. Not a test.

    retrieval_opens.py [--program build/signfw] [--minutes 30] [--interval 10] [--warm-up 60]
                       [--time real|virtual] [--ports serial,3001,3002] [--out FILE]
                       [--wrap "heaptrack -o FILE"]

--wrap runs the program under a tool (heaptrack, valgrind); the samples follow the program.
"""
import argparse
import multiprocessing
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402

# Two Kest TCP ports; a day's receive time-out, so that no host's pause ends a transfer.
CONFIG = (b'<CFG type="8x32MONO1.PLARN.Xum" bseq="OFF"><ENET tcp_timeout="86400"/>'
          b'<PORT type="TCPIP" num="3001" protocol="Kest"/><PORT type="TCPIP" num="3002" protocol="Kest"/>'
          b'</CFG>')
BLOCK = 246
CARD_FILE = "BENCH\\CARD.BIN"
FLASH_FILE = "FLASHED.BIN"


def pattern(size, seed):
    return bytes((i * 7 + seed) % 251 for i in range(size))


# (name, blocks read after the open: 0 none, 1 the first, None all).
ROUNDS = [
    (CARD_FILE, None), ("_FLASH\\" + FLASH_FILE, None), ("DIRECTORY.XML", 1), ("STATUS.XML", None),
    ("PLAYLIST.XML", None), ("LOG.XML", 1), ("MISSING.BIN", 0), (CARD_FILE, 0), ("_FLASH\\" + FLASH_FILE, 1),
    ("DIRECTORY.XML", None), ("STATUS.XML", 0), ("LOG.XML", None), (CARD_FILE, 1), ("PLAYLIST.XML", 0),
]


def own_address():
    return "127.0.%d.%d" % (60 + os.getpid() % 150, 2 + (os.getpid() >> 8) % 250)


def descendants(pid):
    """The process and its descendants, by their ids."""
    found = [pid]
    for parent in found:
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def program_pid(root, program):
    """The id of the program among the wrapper's descendants (the wrapper's own without one)."""
    name = os.path.basename(program)[:15]
    for pid in descendants(root):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == name:
                    return pid
        except OSError:
            pass
    return None


def memory_kb(pid):
    """VmRSS, VmHWM and RssAnon of the process, in kB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"], values["RssAnon"]


def connect(port, address, state):
    if port == "serial":
        client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=5.0, tries=5)
        return client
    kest.wait_for_port(address, int(port), 120)
    return kest.KestClient(kest.TcpTransport(address, int(port), timeout=30.0), timeout=30.0, tries=1)


def host(port, address, state, counter, failures, stop, start_round):
    """One host: opens retrievals round the list until told to stop, counting the opens."""
    client = connect(port, address, state)
    turn = start_round
    while not stop.is_set():
        name, blocks = ROUNDS[turn % len(ROUNDS)]
        turn += 1
        opened = kest.retrieve_open(client, name)
        with counter.get_lock():
            counter.value += 1
        if opened is None:
            with failures.get_lock():
                failures.value += 1
            continue
        if opened.status != 0:
            continue
        last = opened.count if blocks is None else min(blocks, opened.count)
        for number in range(1, last + 1):
            if kest.retrieve_block(client, number) is None:
                with failures.get_lock():
                    failures.value += 1
                break
    client.close()


def prepare(program, state, address):
    """A booted state folder (its card formatted) with two Kest TCP ports and the flash file."""
    r = subprocess.run([program, "--state", state, "--bind", address, "--time", "virtual", "--for", "30"],
                       capture_output=True, timeout=600)
    if r.returncode != 0:
        sys.exit("the first boot failed: %s" % r.stdout[-2000:].decode(errors="replace"))
    tfs_image.add_file(state, "CONFIG.XML", CONFIG, flags="p")
    tfs_image.add_file(state, FLASH_FILE, pattern(3 * BLOCK + 50, 3))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "signfw"))
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--warm-up", type=float, default=60, help="seconds of opens before the reference sample")
    parser.add_argument("--time", choices=("real", "virtual"), default="real")
    parser.add_argument("--ports", default="serial,3001,3002")
    parser.add_argument("--out", help="the samples also go to this file")
    parser.add_argument("--wrap", default="", help="a tool to run the program under")
    parser.add_argument("--state", help="the state folder (a new one in a temporary folder by default)")
    args = parser.parse_args()
    out = open(args.out, "w", buffering=1) if args.out else None

    def say(line):
        print(line, flush=True)
        if out:
            out.write(line + "\n")

    address = own_address()
    tmp = tempfile.TemporaryDirectory(prefix="retrieval-opens-")
    state = args.state or os.path.join(tmp.name, "state")
    prepare(args.program, state, address)
    log = open(os.path.join(os.path.dirname(state), "signfw.log"), "wb")
    command = shlex.split(args.wrap) + [args.program, "--state", state, "--bind", address]
    if args.time == "virtual":
        command += ["--time", "virtual"]
    controller = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  start_new_session=True)
    stop = multiprocessing.Event()
    workers = []
    try:
        pid = None
        deadline = time.monotonic() + 60
        while pid is None:
            pid = program_pid(controller.pid, args.program)
            if controller.poll() is not None or time.monotonic() > deadline:
                sys.exit("the controller did not start")
            time.sleep(0.1)
        ports = args.ports.split(",")
        if "serial" in ports:
            uart = os.path.join(state, "uart0")
            while not os.path.exists(uart):
                time.sleep(0.1)
            transport = kest.SerialTransport(uart)
            if not kest.end_modem_check(transport, 120):
                sys.exit("the modem check never ended")
            transport.close()
        kest.wait_for_port(address, 3001, 120)
        tcp = kest.KestClient(kest.TcpTransport(address, 3001, timeout=30.0), timeout=30.0)
        statuses = kest.upload(tcp, CARD_FILE, pattern(5 * BLOCK - 20, 9))
        if set(statuses) != {0}:
            sys.exit("the card file's upload failed: %r" % statuses)
        tcp.close()

        counters = [multiprocessing.Value("q", 0) for _ in ports]
        failures = multiprocessing.Value("q", 0)
        for i, port in enumerate(ports):
            worker = multiprocessing.Process(target=host,
                                             args=(port, address, state, counters[i], failures, stop, 5 * i))
            worker.start()
            workers.append(worker)
        say("# %s, %s time, ports %s, pid %d" % (args.program, args.time, args.ports, pid))
        say("# seconds    opens  opens/s  VmRSS_kB  VmHWM_kB  RssAnon_kB  growth_kB  failed  opens on %s"
            % " ".join(ports))
        start = time.monotonic()
        last_opens, last_time = 0, start
        time.sleep(args.warm_up)
        reference = None
        end = start + args.warm_up + args.minutes * 60
        while True:
            now = time.monotonic()
            each = [c.value for c in counters]
            opens = sum(each)
            rss, hwm, anon = memory_kb(pid)
            if reference is None:
                reference = rss
            rate = (opens - last_opens) / max(now - last_time, 1e-6)
            last_opens, last_time = opens, now
            say("%9.0f %8d %8.0f %9d %9d %11d %+10d %7d  %s" % (now - start, opens, rate, rss, hwm, anon,
                                                                rss - reference, failures.value,
                                                                " ".join(str(n) for n in each)))
            if now >= end or controller.poll() is not None or not all(w.is_alive() for w in workers):
                break
            time.sleep(min(args.interval, max(end - time.monotonic(), 0.1)))
    finally:
        stop.set()
        for worker in workers:
            worker.join(timeout=60)
            if worker.is_alive():
                worker.terminate()
                worker.join()
        if controller.poll() is None:
            # The program ends as at a power cut; under a wrapper the program alone, so that the
            # wrapper writes what it gathered.
            target = program_pid(controller.pid, args.program) or controller.pid
            os.kill(target, signal.SIGTERM if not args.wrap else signal.SIGINT)
            try:
                controller.wait(timeout=600)
            except subprocess.TimeoutExpired:
                controller.kill()
                controller.wait()
        log.close()
        tmp.cleanup()


if __name__ == "__main__":
    main()
