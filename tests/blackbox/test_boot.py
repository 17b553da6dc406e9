"""The controller boots from its state folder, keeps running, and keeps its flash, environment
and clock across a restart; a damaged flash image is reported and recovered."""
import os
import subprocess
import time
import unittest

from signfw_runner import SIGNFW, Controller, StateDir, run


class Boot(unittest.TestCase):
    def test_fresh_state_folder_boots_and_keeps_running(self):
        with StateDir() as state:
            with Controller(state) as c:
                text = c.wait_for("Executing RW7305916")
                self.assertRegex(text, r"UART0 on /dev/pts/\d+")
                time.sleep(1.0)
                self.assertTrue(c.alive(), c.output.decode(errors="replace"))
                self.assertTrue(os.path.islink(os.path.join(state, "uart1")))
            self.assertFalse(os.path.lexists(os.path.join(state, "uart1")), "the link goes with the program")
            r = run(["--state", state, "flash", "ls"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("RW7305916.EXE", r.stdout)

    def test_flash_environment_and_clock_survive_a_restart(self):
        with StateDir() as state:
            with Controller(state) as c:
                c.wait_for("Executing RW7305916")
                c.type("set SIGNTEST kept-across-restart")
                c.type("date 2031-05-06 07:08:09")
                c.type("reset")
                # The program executes itself again on the same state folder.
                c.wait_for("Executing RW7305916", count=2)
                c.type("set")
                c.wait_for("SIGNTEST=kept-across-restart")
                c.type("date")
                c.wait_for("2031")

    def test_garbage_flash_image_is_reported_and_the_controller_boots(self):
        with StateDir() as state:
            with Controller(state) as c:
                c.wait_for("Executing RW7305916")
            image = os.path.join(state, "flash.img")
            self.assertTrue(os.path.exists(image))
            with open(image, "r+b") as f:
                f.seek(0)
                f.write(os.urandom(4096))
            with Controller(state, "--time", "virtual", "--for", "5") as c:
                text = c.wait_for("Executing RW7305916")
                self.assertIn("TFS", text)
                c.proc.wait(timeout=30)
                self.assertEqual(c.proc.returncode, 0, c.output.decode(errors="replace"))

    def test_truncated_flash_image_keeps_the_files_before_the_cut(self):
        with StateDir() as state:
            with Controller(state, "--time", "virtual", "--for", "2") as c:
                c.wait_for("Executing RW7305916")
                c.proc.wait(timeout=30)
            files = flash_files(state)
            self.assertGreaterEqual(len(files), 2, files)
            # Cut the image in the middle of the last file: every file before it stays.
            (first_name, first_address), (_, last_address) = files[0], files[-1]
            image = os.path.join(state, "flash.img")
            with open(image, "r+b") as f:
                f.truncate(last_address - FLASH_BASE + 100)
            r = run(["--state", state, "--time", "virtual", "--for", "2"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("TFS: flash image truncated", r.stdout + r.stderr)
            self.assertIn("Executing RW7305916", r.stdout)
            self.assertIn(first_name, [name for name, _ in flash_files(state)])

    def test_piped_console_input_is_a_peer_from_the_start(self):
        """A program that writes the console's input through a pipe is waited for like any peer:
        a line it writes within the grace runs even though the run's 20 s of controller time
        would be over long before; once its input ends, the clock no longer waits for it."""
        with StateDir() as state:
            self.assertEqual(run(["--state", state, "--time", "virtual", "--for", "1"]).returncode, 0)
            proc = subprocess.Popen([SIGNFW, "--state", state, "--time", "virtual", "--for", "20", "--peer-grace", "5"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                time.sleep(1.0)  # the writer is a second late
                out, _ = proc.communicate(b"set\n", timeout=120)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 0, out)
            self.assertIn(b"ETHERADD=", out)
            # Ten minutes of controller time with a grace of a minute: the input's end frees
            # the clock at once, so the run does not follow the host's for that minute.
            r = run(["--state", state, "--time", "virtual", "--for", "600", "--peer-grace", "60"],
                    input="set\n", timeout=50)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("ETHERADD=", r.stdout)


FLASH_BASE = 0xFF2C0000


def flash_files(state):
    """(name, flash address) of every file in the flash image, by address, read offline."""
    r = run(["--state", state, "flash", "ls"])
    files = []
    for line in r.stdout.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 5 and fields[-3].startswith("0x"):
            files.append((fields[0], int(fields[-3], 16)))
    return sorted(files, key=lambda f: f[1])

if __name__ == "__main__":
    unittest.main()
