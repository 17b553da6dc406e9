"""Serial ports in real time send no faster than their lines carry (baud / 10 bytes a second): a
file retrieved with Kest over serial port 1 at 115,200 baud, and a file the console prints on
serial port 2 at 19,200, each reach the client whole and take at least 90 % of the time their
bytes take on the line (a lower bound: a busy machine only makes them slower). Before, the
transmitter sent at once: 100,000 bytes came back over serial port 1 in 0.8 s, where the line
needs 8.7 s. How close to the line's rate a retrieval comes is measured by
bench/serial_upload.py, not here. The controller runs in real time."""
import os
import select
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, booted_state  # noqa: E402

CONFIG = '<CFG dlog="OFF"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
RETRIEVED = bytes((i * 37 + i // 253) % 256 for i in range(60000))
END = b"END OF THE PRINT"
PRINTED = bytes(33 + (i * 13) % 94 for i in range(5000)) + END
# Seconds to wait on an answer: generous, since other work may hold the processors.
ANSWER_BUDGET = 30.0


def line_seconds(size, baud):
    """The time a line takes to carry the bytes: ten bits each."""
    return size / (baud / 10)


class SerialOutputInRealTime(unittest.TestCase):
    def setUp(self):
        self.state = booted_state(self)
        tfs_image.add_file(self.state, "CONFIG.XML", CONFIG.encode(), "p")
        tfs_image.add_file(self.state, "RETR.BIN", RETRIEVED)
        tfs_image.add_file(self.state, "PRINTED.TXT", PRINTED)
        self.controller = Controller(self.state)
        self.addCleanup(self.controller.close)
        self.controller.wait_for("Executing RW7305916")

    def test_a_retrieval_on_serial_port_1_takes_its_line_time(self):
        client = kest.KestClient(kest.SerialTransport(os.path.join(self.state, "uart0")), timeout=ANSWER_BUDGET)
        self.addCleanup(client.close)
        self.assertTrue(kest.end_modem_check(client.transport), "the modem check never ended")
        self.assertIsNotNone(client.ping())
        start = time.monotonic()
        opened, data, _ = kest.retrieve(client, "RETR.BIN")
        elapsed = time.monotonic() - start
        self.assertEqual(opened.status, 0)
        self.assertEqual(data, RETRIEVED)
        # The answers alone hold the file's bytes: the line needs at least their time.
        self.assertGreaterEqual(elapsed, 0.9 * line_seconds(len(RETRIEVED), 115200))

    def test_a_console_print_on_serial_port_2_takes_its_line_time(self):
        line = os.open(os.path.join(self.state, "uart1"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, line)
        self.controller.wait_for_network_test()
        self.controller.type("idev")
        self.controller.wait_for("console: UART1")
        received = bytearray()
        start = time.monotonic()
        self.controller.type("flash cat PRINTED.TXT")
        deadline = start + ANSWER_BUDGET + line_seconds(len(PRINTED), 19200)
        while END not in received and time.monotonic() < deadline:
            if select.select([line], [], [], 0.2)[0]:
                try:
                    received.extend(os.read(line, 1 << 16))
                except BlockingIOError:
                    pass
        elapsed = time.monotonic() - start
        self.assertIn(PRINTED, received)
        self.assertGreaterEqual(elapsed, 0.9 * line_seconds(len(PRINTED), 19200))


if __name__ == "__main__":
    unittest.main()
