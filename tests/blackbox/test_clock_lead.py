"""In virtual time the controller's clock runs ahead of the host's; however a run ends (SIGTERM,
SIGINT, kill -9, the end of --for), the next start's clock never shows a time before the last one
the console showed (read with the monitor's "date" command)."""
import re
import signal
import time
import unittest
from datetime import datetime

from signfw_runner import Controller, StateDir, run

DATE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")


def console_date(c):
    """The time the console's "date" command shows now."""
    before = len(DATE.findall(c.output.decode(errors="replace")))
    c.proc.stdin.write(b"date\n")
    c.proc.stdin.flush()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            c.wait_for("\n", timeout=0.2, count=c.output.count(b"\n") + 1)
        except AssertionError:
            pass
        found = DATE.findall(c.output.decode(errors="replace"))
        if len(found) > before:
            return datetime.strptime(found[-1], "%Y-%m-%d %H:%M:%S")
    raise AssertionError("no date on the console:\n" + c.output.decode(errors="replace"))


class ClockLead(unittest.TestCase):
    def test_the_clock_never_steps_back_across_runs_however_they_end(self):
        endings = [("SIGTERM", signal.SIGTERM, 143), ("kill -9", signal.SIGKILL, -9),
                   ("SIGINT", signal.SIGINT, 130), ("kill -9", signal.SIGKILL, -9),
                   ("kill -9", signal.SIGKILL, -9), ("SIGTERM", signal.SIGTERM, 143)]
        with StateDir() as state:
            self.assertEqual(run(["--state", state, "--time", "virtual", "--for", "30"]).returncode, 0)
            shown = None
            for what, sig, status in endings:
                with self.subTest(ending=what):
                    c = Controller(state, "--time", "virtual")
                    try:
                        c.wait_for("UART1 on")
                        first = console_date(c)
                        if shown is not None:
                            self.assertGreaterEqual(first, shown, "the clock went back after %s" % what)
                        c.wait_for("Executing", timeout=20)
                        time.sleep(1.5)  # virtual time runs ahead meanwhile
                        last = console_date(c)
                        self.assertGreaterEqual(last, first)
                        shown = console_date(c)
                        c.proc.send_signal(sig)
                        self.assertEqual(c.proc.wait(timeout=20), status)
                    finally:
                        c.close()
            r = run(["--state", state, "--time", "virtual", "--for", "5"])
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
