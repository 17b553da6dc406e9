"""Serial ports in real time: a host on serial port 1 uploads files at 115,200 baud (the factory's
rate), then at 19,200 and 2,400 after Kest's baud command, each file reaching the card whole,
while a real-time-data frame sent on serial port 2 in the middle of each upload is answered.
Bytes never reach the controller faster than the line carries them (baud / 10 bytes a second);
how close to that rate an upload comes is measured by bench/serial_upload.py, not here. The
controller runs in real time."""
import os
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, run  # noqa: E402
from test_ertd import REPLY_SIZE, PtyLink, ertd, reply  # noqa: E402
from test_kest_upload import card_read  # noqa: E402

CONFIG = '<CFG dlog="OFF"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
BLOCK = 246
# Seconds to wait on an answer: generous, since other work may hold the processors.
ANSWER_BUDGET = 30.0
SPEEDS = {115200: termios.B115200, 19200: termios.B19200, 2400: termios.B2400}


class CountingTransport(kest.SerialTransport):
    """Serial port 1's pseudo-terminal, counting the bytes the host puts on the line."""

    sent = 0

    def send(self, data):
        self.sent += len(data)
        super().send(data)


class SerialUploadInRealTime(unittest.TestCase):
    def setUp(self):
        folder = StateDir()
        self.state = folder.__enter__()
        self.addCleanup(folder.__exit__, None, None, None)
        r = run(["--state", self.state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        tfs_image.add_file(self.state, "CONFIG.XML", CONFIG.encode(), "p")
        self.controller = Controller(self.state)
        self.addCleanup(self.controller.close)
        self.controller.wait_for("Executing RW7305916")
        self.client = kest.KestClient(CountingTransport(os.path.join(self.state, "uart0")), timeout=ANSWER_BUDGET)
        self.addCleanup(self.client.close)
        self.port2 = PtyLink(os.path.join(self.state, "uart1"))
        self.addCleanup(self.port2.close)
        self.assertTrue(kest.end_modem_check(self.client.transport), "the modem check never ended")
        self.assertIsNotNone(self.client.ping())
        # Serial port 2 carries the console's lines too (the boot monitor's before the real-time-
        # data stack took the port, the network's after): an answer is read from its first byte.
        while self.port2.receive(0.5):
            pass

    def set_rate(self, baud):
        """Kest's baud command: acknowledged at the old rate, then the line takes the new one (the
        pseudo-terminal shows it)."""
        fd = self.client.transport.fd
        if termios.tcgetattr(fd)[5] == SPEEDS[baud]:
            return
        self.assertEqual(self.client.change_baud(baud).type, kest.REPLY)
        deadline = time.monotonic() + ANSWER_BUDGET
        while termios.tcgetattr(fd)[5] != SPEEDS[baud] and time.monotonic() < deadline:
            self.client.read_reply(0.05)
        self.assertEqual(termios.tcgetattr(fd)[5], SPEEDS[baud])

    def upload_with_a_frame_on_port_2(self, name, data):
        """Uploads the file block by block; with the middle block, a frame goes to serial port 2
        before the block's answer is read. The statuses, and port 2's answer."""
        client = self.client
        statuses = [kest.upload_open(client, name, len(data), BLOCK)]
        count = (len(data) + BLOCK - 1) // BLOCK
        answer = None
        for number in range(1, count + 1):
            payload = kest.upload_block_request(number, data[(number - 1) * BLOCK:number * BLOCK])
            if number != (count + 1) // 2:
                statuses.append(kest._status(client.data(payload), 5))
                continue
            client.request(kest.DATA, payload, expect_reply=False)
            self.port2.send(ertd("A", b"\x0100001"))
            got = client.read_reply()
            statuses.append(kest._status(got, 5) if got is not None and got.tag == client.tag else None)
            answer = self.port2_answer()
        return statuses, answer

    def port2_answer(self):
        """The first frame serial port 2 sends (the service console's lines share the port: what
        stands before the frame's first byte is passed over), or what came before the budget ran
        out."""
        got = b""
        deadline = time.monotonic() + ANSWER_BUDGET
        while time.monotonic() < deadline:
            start = got.find(b"\x16")
            if start >= 0 and len(got) - start >= REPLY_SIZE:
                return got[start:start + REPLY_SIZE]
            got += self.port2.receive(min(0.2, deadline - time.monotonic()))
        return got

    def test_uploads_are_whole_at_each_rate_and_port_2_answers_meanwhile(self):
        cases = [
            # (baud, file, size)
            (115200, "FAST.BIN", 8000),
            (19200, "MIDDLE.BIN", 3000),
            (2400, "SLOW.BIN", 500),
        ]
        for baud, name, size in cases:
            with self.subTest(baud=baud):
                self.set_rate(baud)
                data = bytes((i * 29 + baud + i // 256) % 256 for i in range(size))
                sent_before = self.client.transport.sent
                start = time.monotonic()
                statuses, answer = self.upload_with_a_frame_on_port_2(name, data)
                elapsed = time.monotonic() - start
                on_line = self.client.transport.sent - sent_before
                self.assertEqual(set(statuses), {0}, statuses)
                self.assertEqual(answer, reply("A", 0))
                self.assertEqual(card_read(self.state, name), data)
                # A busy machine only slows the upload: it cannot come in faster than the line
                # carried its frames. The line hands over a tick's worth of each frame at once (at
                # most a FIFO's 16 bytes, some 6% of a block's frame), so 90% of the line's time is
                # the least; bytes of 8 bits (input 25% faster than the line) come in below it.
                self.assertGreaterEqual(elapsed, 0.9 * on_line / (baud / 10), "%d bytes on the line" % on_line)


if __name__ == "__main__":
    unittest.main()
