"""Each console line starts on a line of its own: the boot's messages after the progress marks
that follow "Executing RW7305916", the pings and the port listing on the program's console, and,
at address switch 0, the link's line after the serial console's prompt. On the program's console
`help` names each command once, and the firmware's `date` says when the clock could not be
stored (here the state folder cannot take the clock's file)."""
import os
import re
import subprocess
import sys
import unittest

from signfw_runner import Controller, StateDir, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client  # noqa: E402

# Lines a boot prints that begin a line of their own; the boot of a fresh state folder prints
# each of them (a blank card, the network self-test's pings and their failures, the ports).
BOOT_LINES = ["_fx_partition_offset_calculate failed", "fx_media_driver_status failed", "!! BLANK SD CARD",
              "link enabled", "Pinging [", "Timeout 0x29", "Ping failed 0x29", "TCP 3001"]

COMMANDS = ["playlist", "DD", "quit", "nx_arp", "xum", "date", "help", "tfs", "set", "env", "reset", "version",
            "flash", "idev", "sensor"]


def line_starts(text, head):
    """For each place the text shows head: whether a line starts there."""
    return [at == 0 or text[at - 1] in "\r\n" for at in (m.start() for m in re.finditer(re.escape(head), text))]


class ConsoleLines(unittest.TestCase):
    def test_boot_messages_start_their_own_lines(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "60"], stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout
        # The progress marks go on the announcement's line, which then ends.
        self.assertRegex(out, r"Executing RW7305916\.*\r?\n")
        for head in BOOT_LINES:
            starts = line_starts(out, head)
            self.assertTrue(starts, "the boot never showed %r:\n%s" % (head, out))
            self.assertTrue(all(starts), "%r went on another line:\n%s" % (head, out))

    def test_the_link_line_after_the_serial_consoles_prompt_starts_a_line(self):
        with StateDir() as state:
            with Controller(state, "--address", "0") as c:
                c.wait_for("UART0 on")
                link = kest_client.SerialTransport(os.path.join(state, "uart0"))
                try:
                    seen = b""
                    # The serial console's prompt comes with the serial ports, the link's line
                    # once the network is up (in real time, some seconds later).
                    while b"link enabled" not in seen:
                        data = link.receive(60)
                        self.assertTrue(data, "serial port 1 went silent: %r" % seen)
                        seen += data
                finally:
                    link.close()
        text = seen.decode(errors="replace")
        self.assertIn("Xum>", text)
        self.assertTrue(all(line_starts(text, "link enabled")), repr(text))
        self.assertTrue(all(line_starts(text, "Xum>")), repr(text))

    def test_help_names_each_command_once_and_date_says_the_clock_was_not_stored(self):
        with StateDir() as state:
            # The clock's file cannot be written: its name is taken by a folder that holds a file.
            os.makedirs(os.path.join(state, "monitor.rtc", "taken"))
            r = run(["--state", state, "--time", "virtual", "--for", "10"],
                    input="help\ndate 2027-01-02 03:04:05\ndate\n")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout
        for name in COMMANDS:
            self.assertEqual(len(re.findall(r"^%s {2,}\S" % re.escape(name), out, re.M)), 1, (name, out))
        self.assertEqual(out.count("date: cannot store the clock offset"), 1, out)
        # The clock runs on at the time set, for this run.
        self.assertRegex(out, r"(?m)^2027-01-02 03:0\d:\d\d")


if __name__ == "__main__":
    unittest.main()
