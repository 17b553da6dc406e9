"""Starts the real signfw program for black-box tests and cleans up after it."""
import atexit
import json
import os
import queue
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

SIGNFW = os.environ.get("SIGNFW", "signfw")
# A new state folder's clock starts at the host's local standard time; the tests compare the
# controller's times with UTC, so the programs they start run in UTC (a test may set another).
os.environ["TZ"] = "UTC0"


def run(args, timeout=60, prefix=(), **kw):
    """Runs signfw to completion and returns the CompletedProcess. A controller run without a
    --bind of the test's own gets a loopback address of its own, as a Controller does: on
    127.0.0.1 it would share its ports with every other test's such run, and the one that came
    second would boot without them (no server threads, no network self-test). A prefix is a
    command that runs signfw (nsenter into a namespace, say), which must exec it."""
    args = list(args)
    slot = None
    if "--state" in args and "--bind" not in args:
        slot = min(set(range(3)) - _slots_in_use)
        _slots_in_use.add(slot)
        args = ["--bind", _own_loopback(slot)] + args  # before the options' errors and the commands
    try:
        return subprocess.run(list(prefix) + [SIGNFW] + args, capture_output=True, text=True, timeout=timeout, **kw)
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


def _wait_or_kill(process, timeout=10):
    """Waits for the process to end; one still running after the timeout (seconds) is killed."""
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _counts(fd):
    """(nanoseconds on a processor, nanoseconds ready to run while other work held the processors)
    of a thread, from its open schedstat; None where it cannot be read (the thread has ended) and
    (0, 0) where the kernel keeps no such counts. The kernel adds a wait for a processor when it
    ends, the whole wait at once."""
    try:
        fields = os.pread(fd, 128, 0).split()
        return int(fields[0]), int(fields[1])
    except OSError:
        return None
    except (IndexError, ValueError):
        return 0, 0


class _Threads:
    """The counts of every thread of some processes, read from schedstat files kept open."""

    LIST_EVERY = 10  # looks between two readings of the processes' lists of threads

    def __init__(self, pids):
        self.pids, self.files, self.looks = pids, {}, 0

    def look(self):
        """(the host's time in nanoseconds, {"pid/thread": its counts}) now."""
        if self.looks % self.LIST_EVERY == 0:
            for pid in self.pids:
                try:
                    threads = os.listdir("/proc/%d/task" % pid)
                except OSError:
                    continue
                for thread in threads:
                    key = "%d/%s" % (pid, thread)
                    if key not in self.files:
                        try:
                            self.files[key] = os.open("/proc/%d/task/%s/schedstat" % (pid, thread), os.O_RDONLY)
                        except OSError:
                            pass
        self.looks += 1
        counts = {}
        for key, fd in list(self.files.items()):
            count = _counts(fd)
            if count is None:  # the thread has ended
                os.close(self.files.pop(key))
            else:
                counts[key] = count
        return time.monotonic_ns(), counts

    def close(self):
        for fd in self.files.values():
            os.close(fd)
        self.files = {}


def _merged(spans):
    """The spans (start, end) as the fewest disjoint ones, in order."""
    merged = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def _held_off(looks):
    """Nanoseconds of the stretch the looks cover (host time, and each thread's counts) during
    which a thread waited for a processor and none ran."""
    start = looks[0][0]
    counted = {}  # per thread, its waits in order: (the look that first counted it, its length)
    ran = []  # per interval between two looks: (its start, its end, the longest a thread ran in it)
    for (t0, before), (t1, after) in zip(looks, looks[1:]):
        longest = 0
        for thread, (processor, ready) in after.items():
            processor0, ready0 = before.get(thread, (0, 0))  # a thread started meanwhile from 0
            longest = max(longest, processor - processor0)
            if ready > ready0:
                counted.setdefault(thread, []).append((t1, ready - ready0))
        ran.append((t0, t1, longest))
    # A thread's waits follow one another: each ends at the look that counted it, or where the
    # thread's next wait began if that is sooner. What lies before the stretch is left out.
    waits = []
    for thread_waits in counted.values():
        limit = None
        for counted_at, length in reversed(thread_waits):
            end = counted_at if limit is None else min(counted_at, limit)
            limit = end - length
            if end > start:
                waits.append((max(start, limit), end))
    waits = _merged(waits)
    held, i = 0, 0
    for t0, t1, longest in ran:
        waited = 0
        while i < len(waits) and waits[i][1] <= t0:
            i += 1
        j = i
        while j < len(waits) and waits[j][0] < t1:
            waited += min(waits[j][1], t1) - max(waits[j][0], t0)
            j += 1
        held += min(waited, max(0, (t1 - t0) - longest))
    return held


LOOK_EVERY = 0.002  # seconds between two of the watcher's looks at the counts


def _watch(test_pid):
    """The watcher's process: while a stretch is open ("watch ID PID" on standard input, until
    "done ID"), it looks at the counts of the controller PID's threads and of the test's every
    LOOK_EVERY seconds; at "done ID" it writes the stretch's looks as a line of JSON. It ends with
    its standard input."""
    stretches = {}
    pending = b""
    while True:
        readable, _, _ = select.select([0], [], [], LOOK_EVERY if stretches else None)
        if readable:
            data = os.read(0, 65536)
            if not data:
                return
            *lines, pending = (pending + data).split(b"\n")
            for line in lines:
                command, ident, *pid = line.decode().split()
                if command == "watch":
                    stretches[ident] = (_Threads([int(pid[0]), test_pid]), [])
                else:
                    threads, looks = stretches.pop(ident)
                    threads.close()
                    os.write(1, json.dumps(looks).encode() + b"\n")
        for threads, looks in stretches.values():
            looks.append(threads.look())


class _Watcher:
    """The test's one watcher process, started at the first stretch and ended with the test."""

    _lock = threading.Lock()
    _process = None
    _stretches = 0

    @classmethod
    def begin(cls, pid):
        with cls._lock:
            if cls._process is None:
                command = [sys.executable, os.path.abspath(__file__), "--watch", str(os.getpid())]
                cls._process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                atexit.register(cls._end)
            cls._stretches += 1
            ident = cls._stretches
            cls._process.stdin.write(b"watch %d %d\n" % (ident, pid))
            cls._process.stdin.flush()
            return ident

    @classmethod
    def done(cls, ident):
        """The looks of the stretch."""
        with cls._lock:
            cls._process.stdin.write(b"done %d\n" % ident)
            cls._process.stdin.flush()
            line = cls._process.stdout.readline()
        if not line:
            raise AssertionError("OwnTime: the watcher process ended (%s)" % cls._process.poll())
        return [(t, {key: tuple(count) for key, count in counts.items()}) for t, counts in json.loads(line)]

    @classmethod
    def _end(cls):
        cls._process.stdin.close()
        _wait_or_kill(cls._process)
        cls._process.stdout.close()


class OwnTime:
    """Times a stretch on the host's clock, less the time during which other work on the machine
    held the controller and the test off the processors: what is left is their own work and
    their own waits (the controller's for a tick, a lock, a peer), so a bound on it catches a
    wait of the controller's and no load of other processes trips it
    (tests/blackbox/test_own_time.py).

    Held off is every moment at which a thread of the controller or of the test was ready to run
    while none of them ran; each such moment counts once, however many threads waited in it.
    (Adding up each thread's waits took overlapping ones off two and three times: a dimming
    answered in 1 ms came out at -3.6 ms, a process held off for seconds seconds below zero.) A
    moment at which one of them ran is the stretch going on, though another waited; one at which
    all slept (on a timer, a lock, a peer) is their own wait. The test's threads all count, not
    only the timing one: they share Python's lock, and one held off while it holds the lock
    holds the timing thread off too.

    The kernel adds a wait for a processor to a thread's count (its run delay) only when the wait
    ends, and whole: a thread held off since before the stretch brings all of that wait in when
    it runs. So the counts are read when the stretch begins and ends, and between every
    LOOK_EVERY seconds by a watcher process (a process of its own, so that it never holds the
    test's Python lock). Each wait is placed to end at the read that first counted it, or where
    the thread's next wait began if that is sooner, and its part before the stretch is dropped;
    between two reads, no more is held off than the interval less the longest any thread ran in
    it. On a busy machine the reads come further apart (tens to hundreds of milliseconds) and the
    placing leans toward more held off: the figure errs short, not long, but by the last wait of
    a thread that ended within the stretch (the controller's threads do not end) and by what one
    thread ran while the one that mattered waited. It is never below zero (a figure below zero
    fails the test that took it). With the test itself at the lowest priority beside busy
    loops, the watcher may read nothing for seconds, and the figure falls toward zero. Where the
    kernel keeps no run delays, it is the plain host time.

        with OwnTime(controller.proc.pid) as took:
            ...
        took.seconds"""

    def __init__(self, pid):
        self.pid = pid
        self.seconds = None

    def __enter__(self):
        self._threads = _Threads([self.pid, os.getpid()])
        self._first = self._threads.look()
        self._stretch = _Watcher.begin(self.pid)
        return self

    def __exit__(self, exc_type, *exc):
        last = self._threads.look()
        self._threads.close()
        between = _Watcher.done(self._stretch)
        self._looks = [self._first] + [look for look in between if self._first[0] < look[0] < last[0]] + [last]
        elapsed = last[0] - self._first[0]
        self.seconds = (elapsed - _held_off(self._looks)) / 1e9
        if exc_type is None and self.seconds < 0:
            raise AssertionError("OwnTime: the controller's own time came out below zero (%.4f s of %.4f s): "
                                 "more was taken off than the stretch lasted" % (self.seconds, elapsed / 1e9))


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


def repeating(size, step, seed, modulus):
    """bytes((i * step + seed) % modulus for i in range(size)), made from one period of it: test
    content of megabytes in milliseconds rather than seconds."""
    period = bytes((i * step + seed) % modulus for i in range(modulus))
    return (period * (size // modulus + 1))[:size]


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


class Prepared:
    """State folders that take long to make (a flash a host filled over Kest), made once for a test
    process and copied for each test that starts from one: `copy(test, key, make)` runs
    make(state) on a new folder the first time a key is asked for, and keeps the folder and what
    make returned (what the tests need to know of the state); each call gives the test a copy of
    its own, removed when the test ends (or put where `to` says), and that value. A make that
    fails fails the test that asked, and the next one asks again. The kept folders go when the
    process ends."""

    def __init__(self):
        self._made = {}
        self._folders = []
        atexit.register(self._remove)

    def copy(self, test, key, make, to=None):
        if key not in self._made:
            folder = tempfile.TemporaryDirectory(prefix="signfw-prepared-")
            self._folders.append(folder)
            state = os.path.join(folder.name, "state")
            self._made[key] = (state, make(state))
        made, value = self._made[key]
        if to is None:
            state_dir = StateDir()
            to = state_dir.__enter__()
            test.addCleanup(state_dir.__exit__, None, None, None)
        subprocess.run(["cp", "-a", "--sparse=always", made, to], check=True)
        return to, value

    def _remove(self):
        for folder in self._folders:
            folder.cleanup()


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
    --bind of the test's own, it gets a loopback address of its own (`address`). A prefix runs
    it as run() says (`proc.pid` is then signfw's own)."""

    def __init__(self, state, *extra, prefix=()):
        extra = list(extra)
        self._slot = None
        if "--bind" not in extra:
            self._slot = min(set(range(3)) - _slots_in_use)
            _slots_in_use.add(self._slot)
            extra += ["--bind", _own_loopback(self._slot)]
        self.address = extra[extra.index("--bind") + 1]
        self.proc = subprocess.Popen(list(prefix) + [SIGNFW, "--state", state] + extra, stdin=subprocess.PIPE,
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
            _wait_or_kill(self.proc)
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


if __name__ == "__main__" and sys.argv[1:2] == ["--watch"]:
    _watch(int(sys.argv[2]))
