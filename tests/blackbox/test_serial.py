"""The serial ports as a client on their pseudo-terminals sees them: the line rate that the
console's "idev -dN baud R" sets, read back with tcgetattr; and what goes out on a port leaves
nothing behind in the controller's memory."""
import os
import select
import termios
import unittest
from unittest import mock

import tfs_image
from signfw_runner import Controller, StateDir, wait_until


def output_speed(fd):
    return termios.tcgetattr(fd)[5]


class SerialLine(unittest.TestCase):
    def test_idev_baud_on_the_console_sets_the_rate_of_uart0s_pseudo_terminal(self):
        with StateDir() as state:
            with Controller(state) as c:
                c.wait_for("Executing RW7305916")
                fd = os.open(os.path.join(state, "uart0"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    # Serial port 1 comes up at 115200 baud.
                    self.assertTrue(wait_until(lambda: output_speed(fd) == termios.B115200, 20),
                                    "speed %d" % output_speed(fd))
                    c.type("idev -d0 baud 19200")
                    self.assertTrue(wait_until(lambda: output_speed(fd) == termios.B19200, 20),
                                    "speed %d" % output_speed(fd))
                    self.assertEqual(termios.tcgetattr(fd)[4], termios.B19200)  # input speed too
                    c.type("idev -d0 baud x")
                    c.wait_for("Usage: idev")
                    c.type("idev -d0 baud 12345")
                    c.type("idev")
                    c.wait_for("console: ")
                    self.assertEqual(output_speed(fd), termios.B19200)
                    # The line stays raw: no echo, no line editing, no translation.
                    attrs = termios.tcgetattr(fd)
                    self.assertEqual(attrs[3] & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
                    self.assertEqual(attrs[0] & (termios.ICRNL | termios.IXON), 0)
                finally:
                    os.close(fd)


def resident_kb(pid):
    """The process's resident memory (VmRSS), in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


END = b"END OF THE FILE"
PRINTED = bytes(33 + (i * 13) % 94 for i in range(64 * 1024)) + END
PRINTS = 16


class SerialOutput(unittest.TestCase):
    def test_what_goes_out_on_a_serial_port_is_not_kept(self):
        """The console on serial port 2 prints a 64 kB flash file sixteen times to a client that
        reads the port: after the first print, the controller's resident memory stays where it
        was. Before, the program kept the first megabyte sent on each port for good (a record that
        only in-process tests read): the prints grew it by 0.8-2.5 MB, and a host busy on serial
        port 1 by 2 MB."""
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "PRINTED.TXT", PRINTED)
            # A sanitizer build keeps freed memory aside for a while before it hands it out again:
            # this program gets it back at once, so that only memory kept in use counts.
            options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
            with mock.patch.dict(os.environ, {"ASAN_OPTIONS": options}):
                c = Controller(state, "--time", "virtual")
            with c:
                c.wait_for("UART1 on")
                line = os.open(os.path.join(state, "uart1"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                self.addCleanup(os.close, line)
                received = bytearray()

                def read_line_until(count):
                    """Reads the line until it brought the file's end count times."""
                    while received.count(END) < count:
                        self.assertTrue(c.alive(), "the controller ended")
                        if select.select([line], [], [], 0.2)[0]:
                            try:
                                received.extend(os.read(line, 1 << 16))
                            except BlockingIOError:
                                pass

                c.wait_for("Executing RW7305916")
                c.wait_for_network_test()
                c.type("idev")
                c.wait_for("console: UART1")
                before = None
                for printed in range(1, PRINTS + 1):
                    c.type("flash cat PRINTED.TXT")
                    read_line_until(printed)
                    c.wait_for(END.decode(), count=printed)
                    if before is None:
                        before = resident_kb(c.proc.pid)
                grown = resident_kb(c.proc.pid) - before
                # A record would keep most of the 960 kB printed since.
                self.assertLess(grown, 512, "the controller grew by %d kB while it printed 960 kB" % grown)


if __name__ == "__main__":
    unittest.main()
