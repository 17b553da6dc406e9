"""The serial ports as a client on their pseudo-terminals sees them: the line rate that the
console's "idev -dN baud R" sets, read back with tcgetattr."""
import os
import termios
import unittest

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


if __name__ == "__main__":
    unittest.main()
