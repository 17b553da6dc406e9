"""The serial ports as a client on their pseudo-terminals sees them: the line rate that the
console's "idev -dN baud R" sets, read back with tcgetattr; and what goes out on a port leaves
nothing behind in the controller's memory."""
import os
import select
import termios
import time
import unittest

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

    def test_each_pseudo_terminal_shows_its_ports_rate_from_the_start(self):
        """A client that opens a serial port's pseudo-terminal as soon as its link appears finds
        the port's rate there: 115200 baud on serial port 1, 19200 on serial port 2. Before, it
        found the 38400 of any new pseudo-terminal until the firmware brought its ports up, a
        second or so later."""
        with StateDir() as state:
            with Controller(state):
                deadline = time.monotonic() + 60
                for name, speed in (("uart0", termios.B115200), ("uart1", termios.B19200)):
                    with self.subTest(port=name):
                        link = os.path.join(state, name)
                        while not os.path.exists(link) and time.monotonic() < deadline:
                            time.sleep(0.001)
                        fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                        try:
                            attrs = termios.tcgetattr(fd)
                        finally:
                            os.close(fd)
                        self.assertEqual((attrs[4], attrs[5]), (speed, speed))


def occurrences_in_memory(pid, needle):
    """How often the bytes lie in the process's writable memory (read through /proc/PID/mem;
    the sanitizer's shadow and reserved spaces, terabytes of mappings, are passed over)."""
    found = 0
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if not fields[1].startswith("rw") or high - low > (1 << 30):
                continue
            try:
                mem.seek(low)
                found += mem.read(high - low).count(needle)
            except OSError:
                continue
    return found


END = b"END OF THE FILE"
PRINTED = bytes(33 + (i * 13) % 94 for i in range(64 * 1024)) + END
PRINTS = 16
# The end of one print and the start of the next as the line carries them, one after the other:
# only a record of what was sent holds them so (the firmware prints the file piece by piece, and
# the UART model passes on a few hundred bytes at a time).
TWO_PRINTS_MEET = PRINTED[-1000:] + PRINTED[:1000]


class SerialOutput(unittest.TestCase):
    def test_what_goes_out_on_a_serial_port_is_not_kept(self):
        """The console on serial port 2 prints a 64 kB flash file sixteen times to a client that
        reads the port: afterwards no two prints lie one after the other anywhere in the
        controller's memory. Before, the program kept the first megabyte sent on each port for
        good (a record that only in-process tests read): all sixteen prints stayed in it, and a
        host busy on serial port 1 kept another megabyte there. The bytes are looked for in the
        controller's memory rather than its resident size, which moves with when the sanitizer's
        allocator maps and gives back pages."""
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "PRINTED.TXT", PRINTED)
            with Controller(state, "--time", "virtual") as c:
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
                for printed in range(1, PRINTS + 1):
                    c.type("flash cat PRINTED.TXT")
                    read_line_until(printed)
                    c.wait_for(END.decode(), count=printed)
                self.assertEqual(received.count(TWO_PRINTS_MEET), PRINTS - 1, "the line carried every print")
                kept = occurrences_in_memory(c.proc.pid, TWO_PRINTS_MEET)
                self.assertEqual(kept, 0, "the controller's memory holds %d places where one print runs into "
                                 "the next" % kept)


if __name__ == "__main__":
    unittest.main()
