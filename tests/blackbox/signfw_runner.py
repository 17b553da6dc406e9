"""Starts the real signfw program for black-box tests and cleans up after it."""
import atexit
import os
import queue
import re
import signal
import subprocess
import tempfile
import threading
import time

SIGNFW = os.environ.get("SIGNFW", "signfw")
# A new state folder's clock starts at the host's local standard time; the tests compare the
# controller's times with UTC, so the programs they start run in UTC (a test may set another).
os.environ["TZ"] = "UTC0"


def run(args, timeout=60, **kw):
    """Runs signfw to completion and returns the CompletedProcess. A controller run without a
    --bind of the test's own gets a loopback address of its own, as a Controller does: on
    127.0.0.1 it would share its ports with every other test's such run, and the one that came
    second would boot without them (no server threads, no network self-test)."""
    args = list(args)
    slot = None
    if "--state" in args and "--bind" not in args:
        slot = min(set(range(3)) - _slots_in_use)
        _slots_in_use.add(slot)
        args = ["--bind", _own_loopback(slot)] + args  # before the options' errors and the commands
    try:
        return subprocess.run([SIGNFW] + args, capture_output=True, text=True, timeout=timeout, **kw)
    finally:
        if slot is not None:
            _slots_in_use.discard(slot)


def wait_until(predicate, limit=60.0, failure=None):
    """The predicate's first true value within the limit (seconds of real time), else its last;
    given a failure message, a value that never came true fails the test with it instead."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    value = predicate()
    if not value and failure is not None:
        raise AssertionError(failure)
    return value


def _run_delay(path):
    """Nanoseconds a thread has spent ready to run while other work held the processors (the
    second field of its schedstat; 0 where the kernel keeps none)."""
    try:
        with open(path) as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return 0


class OwnTime:
    """Times a stretch on the host's clock, less the time that the controller's threads and the
    thread timing it spent ready to run while other work on the machine held the processors
    (the kernel's run delay). What is left is the controller's own work and its own waits (for
    a tick, a lock, a peer): no load of other processes makes it longer, so a bound on it
    catches a wait of the controller's without failing on a busy machine. The kernel adds a
    wait to the count when it ends, so one that began before the stretch counts whole, and
    under a load that keeps the controller waiting for a processor much of the time its waits
    for ticks are taken off too: the measure errs short, never long. Where the kernel keeps no
    run delays, it is the plain host time.

        with OwnTime(controller.proc.pid) as took:
            ...
        took.seconds"""

    def __init__(self, pid):
        self.pid = pid
        self.seconds = None

    def _delays(self):
        try:
            tasks = os.listdir("/proc/%d/task" % self.pid)
        except OSError:
            tasks = []
        delays = {tid: _run_delay("/proc/%d/task/%s/schedstat" % (self.pid, tid)) for tid in tasks}
        delays["timing"] = _run_delay("/proc/self/task/%d/schedstat" % threading.get_native_id())
        return delays

    def __enter__(self):
        self._before = self._delays()
        self._start = time.monotonic()
        return self

    def __exit__(self, *exc):
        elapsed = time.monotonic() - self._start
        delays = self._delays()
        waited = sum(d - self._before.get(tid, 0) for tid, d in delays.items())
        self.seconds = elapsed - waited / 1e9


class WhenChanged:
    """A reader of a file (a card image, read with mtools) that reads it anew only once the file
    has changed since its last read, and at least every `every` seconds of host time (a write
    may land in the same tick of the file clock as the last look). A wait that polls a card with
    a program costs that program's start at every look (some 60 ms of processor time for mtype),
    mostly on an image nobody has written meanwhile."""

    def __init__(self, path, read, every=1.0):
        self.path, self.read, self.every = path, read, every
        self._stamp, self._value, self._at = None, None, None

    def __call__(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            stamp = None
        now = time.monotonic()
        if stamp is None or stamp != self._stamp or now - self._at >= self.every:
            self._stamp, self._at = stamp, now
            self._value = self.read()
        return self._value


def frame_ticks(frames):
    """The controller's ticks of the frames shown so far, in the order shown, from the frames.txt
    of a --frames folder (none before the first)."""
    try:
        with open(os.path.join(frames, "frames.txt")) as f:
            return [int(t) for t in re.findall(r" tick=(\d+) ", f.read())]
    except FileNotFoundError:
        return []


def card_image(state):
    """The SD card image in a state folder."""
    return os.path.join(state, "sdcard.img")


def partition_start(image):
    """The first partition's start sector of a card image (None without a partition table)."""
    with open(image, "rb") as f:
        mbr = f.read(512)
    if len(mbr) < 512 or mbr[510:512] != b"\x55\xaa" or mbr[450] == 0:
        return None
    return int.from_bytes(mbr[454:458], "little")


def _copy_sparse(image, part, offset):
    """The image from offset on into a new file, holes kept: only the stretches the image holds
    data in are read (a sparse 512 MB card holds a few hundred kB)."""
    block = 1 << 20
    with open(image, "rb") as src, open(part, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        dst.truncate(max(size - offset, 0))
        at = offset
        while at < size:
            try:
                at = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:  # no data after at
                break
            end = os.lseek(src.fileno(), at, os.SEEK_HOLE)
            while at < end:
                src.seek(at)
                data = src.read(min(block, end - at))
                dst.seek(at - offset)
                dst.write(data)
                at += len(data)


def fsck_card(image):
    """fsck.fat -n on a card image's first partition: (the lines it says, both output streams, but
    its banner and its summary; its exit status). A card without a partition table gives
    (["no partition table"], 1)."""
    start = partition_start(image)
    if start is None:
        return ["no partition table"], 1
    part = image + ".part"
    _copy_sparse(image, part, start * 512)
    try:
        r = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    finally:
        os.remove(part)
    lines = [line for line in (r.stdout + r.stderr).splitlines()
             if line and not line.startswith(("fsck.fat ", "  Auto-removing", "Leaving filesystem unchanged", part))]
    return lines, r.returncode


class StateDir:
    """A fresh state folder in a temporary directory."""

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="signfw-state-")
        return os.path.join(self._tmp.name, "state")

    def __exit__(self, *exc):
        self._tmp.cleanup()


def booted_state(test, card_mb=16):
    """A state folder of the test's own, removed when the test ends, booted once for a second of
    virtual time: its card formatted, its flash files written."""
    state_dir = StateDir()
    state = state_dir.__enter__()
    test.addCleanup(state_dir.__exit__, None, None, None)
    r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", str(card_mb)])
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    return state


_controllers = []


def console_tails(limit=3000):
    """The end of the console of the last controllers this process started with Controller, with
    whether it still runs: what a failed test shows to explain itself."""
    parts = []
    for c in _controllers[-3:]:
        c.take_output()
        state = "running" if c.proc.poll() is None else "ended with %s" % c.proc.returncode
        parts.append("--- signfw %d (%s), the end of its console:\n%s"
                     % (c.proc.pid, state, c.output[-limit:].decode(errors="replace")))
    return "\n".join(parts)


@atexit.register
def _end_left_controllers():
    """A test whose set-up failed may never close its controller: none outlives the test run."""
    for c in _controllers:
        if c.proc.poll() is None:
            c.proc.kill()
            c.proc.wait()


_slots_in_use = set()


def _own_loopback(slot):
    """A loopback address no other test process uses: its ports (Kest TCP 3001 among them) are
    then this controller's alone. Two controllers on one address would leave the second without
    the ports the first holds, and with them its server threads and their network self-test.
    Apart from the per-test addresses some tests choose in 127.0.0.0/15."""
    pid = os.getpid() & 0x3FFFFF
    return "127.%d.%d.%d" % (64 + 64 * slot + (pid >> 16), (pid >> 8) & 0xFF, pid & 0xFF)


class Controller:
    """A running signfw whose console (standard input and output) the test talks to. Without a
    --bind of the test's own, it gets a loopback address of its own (`address`)."""

    def __init__(self, state, *extra):
        extra = list(extra)
        self._slot = None
        if "--bind" not in extra:
            self._slot = min(set(range(3)) - _slots_in_use)
            _slots_in_use.add(self._slot)
            extra += ["--bind", _own_loopback(self._slot)]
        self.address = extra[extra.index("--bind") + 1]
        self.proc = subprocess.Popen([SIGNFW, "--state", state] + extra, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
        _controllers.append(self)
        self.output = b""
        self._chunks = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            data = self.proc.stdout.read1(4096) if hasattr(self.proc.stdout, "read1") else os.read(
                self.proc.stdout.fileno(), 4096)
            if not data:
                return
            self._chunks.put(data)

    def take_output(self):
        """Adds what the console has shown meanwhile to `output`, without waiting."""
        while True:
            try:
                self.output += self._chunks.get_nowait()
            except queue.Empty:
                return

    def wait_for(self, text, timeout=60.0, count=1):
        """Waits until the console has shown text (count times); returns all output so far."""
        deadline = time.monotonic() + timeout
        needle = text.encode()
        while self.output.count(needle) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("console never showed %r; it showed:\n%s" % (text, self.output.decode(errors="replace")))
            try:
                self.output += self._chunks.get(timeout=min(left, 0.2))
            except queue.Empty:
                if self.proc.poll() is not None and self._chunks.empty():
                    raise AssertionError("signfw ended (%s) before showing %r:\n%s" % (
                        self.proc.returncode, text, self.output.decode(errors="replace")))
        return self.output.decode(errors="replace")

    def wait_for_network_test(self, timeout=120.0):
        """Waits for the boot's network self-test to have had its say on the console: it prints
        its pings there, and the last, to an address outside the test's networks, ends with
        "Ping failed". Tests that read the console line by line wait for it first."""
        return self.wait_for("Ping failed", timeout=timeout)

    def type(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        if self._slot is not None:
            _slots_in_use.discard(self._slot)
            self._slot = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
