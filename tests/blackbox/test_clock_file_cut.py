"""The monitor's small state files (the clock's offset in monitor.rtc, the last restart in
monitor.restart, the environment in monitor.env) are what the next start relies on. A power cut
keeps only what reached the disk: a file renamed into place before its data were synced may come
back empty, and a rename not synced with its folder may come back as the old file. So each file's
data are synced before its rename, and the folder after it (seen from outside with strace); and a
clock whose file holds no time after all is said to be lost at the next start, never set back
silently (the console's "date" shows the clock)."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
from datetime import datetime

import ci
from signfw_runner import Controller, StateDir

DATE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")
AHEAD = "2040-01-02 03:04:05"
STATE_FILES = ("monitor.rtc", "monitor.restart", "monitor.env")


def console_date(c):
    """The time the console's "date" command shows now."""
    before = len(DATE.findall(c.output.decode(errors="replace")))
    c.type("date")
    c.wait_for("\n", count=c.output.count(b"\n") + 1)
    deadline = time.monotonic() + 60
    while True:
        found = DATE.findall(c.output.decode(errors="replace"))
        if len(found) > before:
            return datetime.strptime(found[-1], "%Y-%m-%d %H:%M:%S")
        if time.monotonic() > deadline:
            raise AssertionError("no date on the console:\n" + c.output.decode(errors="replace"))
        c.wait_for("\n", count=c.output.count(b"\n") + 1)


def set_clock_ahead(state):
    """Starts the controller, sets its clock to AHEAD on the console and stops it (SIGTERM)."""
    with Controller(state, "--time", "virtual") as c:
        c.wait_for("Executing")
        c.type("date " + AHEAD)
        shown = console_date(c)
        assert shown >= datetime.strptime(AHEAD, "%Y-%m-%d %H:%M:%S"), shown
        c.proc.send_signal(signal.SIGTERM)
        assert c.proc.wait(timeout=60) == 143


class ClockFileCut(unittest.TestCase):
    def test_a_clock_whose_file_a_cut_emptied_is_kept_or_said_lost(self):
        """monitor.rtc emptied, as a cut leaves a file renamed in before its data reached the disk:
        the next start shows the clock set ahead, or says the clock was lost. The build before
        showed the host's time, a month or years back, and said nothing."""
        with StateDir() as state:
            set_clock_ahead(state)
            open(os.path.join(state, "monitor.rtc"), "w").close()
            with Controller(state, "--time", "virtual") as c:
                c.wait_for("Executing")
                shown = console_date(c)
                said = "the clock was lost" in c.output.decode(errors="replace")
                self.assertTrue(said or shown >= datetime.strptime(AHEAD, "%Y-%m-%d %H:%M:%S"),
                                "the clock went back to %s without a word:\n%s"
                                % (shown, c.output.decode(errors="replace")))

    def test_each_state_file_is_synced_before_its_rename_and_its_folder_after(self):
        """Every rename of monitor.rtc, monitor.restart and monitor.env into place, traced with
        strace through a start, a clock set on the console and a stop: the new file's data were
        synced (fsync or fdatasync) before, and the folder (fsync) after."""
        strace = shutil.which("strace")
        if not ci.have(self, strace is not None, "needs strace to watch the controller's system calls"):
            return
        probe = subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True)
        if not ci.have(self, probe.returncode == 0, "strace cannot trace here: " + probe.stderr.decode()):
            return
        with StateDir() as state:
            trace = os.path.join(os.path.dirname(state), "trace.txt")
            os.makedirs(state)
            prefix = [strace, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                      "-o", trace]
            with Controller(state, "--time", "virtual", prefix=prefix) as c:
                c.wait_for("Executing")
                c.type("date " + AHEAD)
                console_date(c)
                # The controller is strace's child: it is stopped itself, and strace ends with it.
                with open("/proc/%d/task/%d/children" % (c.proc.pid, c.proc.pid)) as f:
                    controller = int(f.read().split()[0])
                os.kill(controller, signal.SIGTERM)
                c.proc.wait(timeout=120)
            with open(trace) as f:
                lines = f.read().splitlines()
        folder = os.path.realpath(state)
        renamed = {name: 0 for name in STATE_FILES}
        faults = []
        for i, line in enumerate(lines):
            m = re.search(r'rename(?:at2?)?\(.*"([^"]+)", .*"[^"]*/(monitor\.\w+)"', line)
            if m is None or m.group(2) not in STATE_FILES:
                continue
            name = m.group(2)
            renamed[name] += 1
            source = os.path.join(folder, os.path.basename(m.group(1)))
            # A sync of the file renamed in since the last rename of that name: this rename's data.
            since = max([j for j in range(i) if re.search(r'rename.*"[^"]*%s"' % re.escape(os.path.basename(source)),
                                                         lines[j])] + [-1])
            synced = any(re.search(r'f(data)?sync\(\d+<%s>' % re.escape(source), lines[j]) for j in range(since + 1, i))
            folder_synced = any(re.search(r'fsync\(\d+<%s>' % re.escape(folder), later) for later in lines[i + 1:])
            if not synced:
                faults.append("%s renamed in before its data were synced (trace line %d)" % (name, i + 1))
            if not folder_synced:
                faults.append("%s renamed in, and its folder never synced after (trace line %d)" % (name, i + 1))
        self.assertGreater(renamed["monitor.rtc"], 0, "no rename of monitor.rtc traced:\n" + "\n".join(lines[-40:]))
        self.assertGreater(renamed["monitor.restart"], 0)
        self.assertEqual(faults, [], "\n".join(faults))


if __name__ == "__main__":
    unittest.main()
