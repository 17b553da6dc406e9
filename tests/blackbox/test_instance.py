"""One signfw per state folder, and what a run leaves behind: a second start on a folder in use
exits 2 naming the running process; after a kill -9 the folder is free again and the card and
LOG.XML stay sound; the uart0/uart1 links always point at the running program's own terminals and
are gone after it ends; SIGINT and SIGTERM switch the controller off with one line and status
128 + the signal number."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from signfw_runner import Controller, StateDir, WhenChanged, card_image, fsck_card, partition_start, run

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def terminals(console):
    """The pseudo-terminals a run's console announced, by UART number."""
    return {int(n): path for n, path in re.findall(r"UART(\d) on (\S+)", console)}


def links(state):
    return {n: os.readlink(os.path.join(state, "uart%d" % n))
            for n in (0, 1) if os.path.islink(os.path.join(state, "uart%d" % n))}


def start(state):
    c = Controller(state)
    c.wait_for("UART1 on")
    return c


class OneControllerPerFolder(unittest.TestCase):
    @unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("mtype"), "needs dosfstools and mtools")
    def test_a_second_start_exits_2_naming_the_first_and_kill_9_frees_the_folder(self):
        with StateDir() as state:
            # A formatted card with a LOG.XML first.
            self.assertEqual(run(["--state", state, "--time", "virtual", "--for", "20"]).returncode, 0)
            image = card_image(state)
            start_sector = partition_start(image)

            def entries():
                log = subprocess.run(["mtype", "-i", "%s@@%d" % (image, start_sector * 512), "::/LOG.XML"],
                                     capture_output=True, env=MTOOLS_ENV, check=True).stdout
                return [(e.get("sec"), e.get("code"), e.get("ds")) for e in ET.fromstring(log).iter("ENT")]

            def entries_meanwhile():
                """LOG.XML's entries as the running controller's card holds them, or None while
                an entry is being written over the closing line (each card write is synced, so
                the reader may well come in the middle of one)."""
                try:
                    return entries()
                except (ET.ParseError, subprocess.CalledProcessError):
                    return None

            seen = entries()
            watched = WhenChanged(image, entries_meanwhile)
            for round in range(10):
                first = start(state)
                try:
                    if round % 2:
                        # Killed once this boot has logged its start (the card is read as it runs).
                        first.wait_for("Executing", timeout=20)
                        deadline = time.monotonic() + 60
                        now = watched()
                        while (now is None or len(now) <= len(seen)) and time.monotonic() < deadline:
                            time.sleep(0.05)
                            now = watched()
                        self.assertEqual(now[:len(seen)], seen)
                        self.assertEqual(now[-1][1:], ("1", "RESET"))
                        seen = now
                    second = run(["--state", state, "--time", "virtual", "--for", "1"])
                    self.assertEqual(second.returncode, 2, second.stderr)
                    self.assertRegex(second.stderr, r"^signfw: state folder %s is in use by process %d\b"
                                     % (re.escape(state), first.proc.pid))
                    self.assertEqual(len(second.stderr.splitlines()), 1, second.stderr)
                finally:
                    first.proc.kill()
                    first.proc.wait()
                    first.close()
            r = run(["--state", state, "--time", "virtual", "--for", "20"], timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)

            problems, _ = fsck_card(image)
            self.assertEqual(problems, [])
            # Every entry from before the kills is kept: the five logged starts and the last run's.
            final = entries()
            self.assertEqual(final[:len(seen)], seen)
            self.assertGreaterEqual(len(final), 4 + 5 + 1)

    def test_offline_flash_commands_read_a_folder_in_use(self):
        with StateDir() as state:
            with Controller(state, "--time", "virtual") as c:
                c.wait_for("UART1 on")
                for _ in range(3):
                    r = run(["--state", state, "flash", "ls"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")
                    self.assertIn("CONFIG.XML", r.stdout)


class LinksAndSignals(unittest.TestCase):
    def test_links_point_at_the_running_programs_terminals_and_go_at_exit(self):
        with StateDir() as state:
            first = start(state)
            self.assertEqual(links(state), terminals(first.output.decode()))
            first.proc.kill()
            first.proc.wait()
            first.close()
            self.assertEqual(len(links(state)), 2, "a kill -9 leaves its links")

            second = start(state)
            mine = terminals(second.output.decode())
            self.assertEqual(len(mine), 2)
            self.assertEqual(links(state), mine)
            second.close()
            self.assertEqual(links(state), {})

            r = run(["--state", state, "--time", "virtual", "--for", "2"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(links(state), {})

    def test_sigint_and_sigterm_switch_off_with_one_line_and_their_status(self):
        for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")):
            with self.subTest(signal=name), StateDir() as state:
                c = Controller(state)
                c.wait_for("UART1 on")
                c.proc.send_signal(sig)
                self.assertEqual(c.proc.wait(timeout=10), 128 + sig)
                out = c.wait_for("switched off")
                self.assertEqual([l for l in out.splitlines() if "signfw:" in l],
                                 ["signfw: %s: the controller is switched off" % name])
                c.close()
                self.assertEqual(links(state), {})


if __name__ == "__main__":
    unittest.main()
