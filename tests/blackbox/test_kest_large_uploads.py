"""Card files uploaded over Kest past the sizes at which the controller writes what it holds to
the card: every byte reaches the card, in order. An SD-card upload keeps what it receives in
memory until it holds more than 1,310,720 bytes, then writes the whole sectors of it and keeps the
rest for the next write; the last block writes whatever is left. Uploaded in blocks of 65,016
bytes (long frames, multiplier 255) over TCP 3001: one byte past that size, about 1.5 MB (plain
and as one zlib stream), and one byte past twice it; each compared with what was sent by its
SHA-256, read from the card image with mtools. A write that dropped what it held beyond its whole
sectors left each of these uploads a few hundred bytes short with every block answered 0. The
controller runs in virtual time."""
import hashlib
import os
import random
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, partition_start, run  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
MULTIPLIER = 255
BLOCK = MULTIPLIER * 255 - 9  # the largest block a long frame carries
CONFIG = '<CFG mult="%d"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>' % MULTIPLIER
WRITE_AT = 1310720  # held bytes past which an SD-card upload writes to the card


def card_digest(state, name):
    """The SHA-256 and size of a card file as mtools reads it (None when it cannot)."""
    image = card_image(state)
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::/" + name],
                       capture_output=True, env=MTOOLS_ENV)
    return (hashlib.sha256(r.stdout).hexdigest(), len(r.stdout)) if r.returncode == 0 else None


def upload(client, name, data, compressed):
    """Uploads the file in the largest blocks: the statuses of the open and of each block."""
    sent = zlib.compress(data, 6) if compressed else data
    opened = kest.upload_open_request(name, len(sent), BLOCK, inflated=len(data), compressed=compressed)
    statuses = [kest._status(client.data(opened, long=True), opened[1])]
    for number in range(1, -(-len(sent) // BLOCK) + 1):
        payload = kest.upload_block_request(number, sent[(number - 1) * BLOCK:number * BLOCK])
        statuses.append(kest._status(client.data(payload, long=True), 5))
    return statuses


class LargeCardUploads(unittest.TestCase):
    def test_uploads_past_the_card_write_size_reach_the_card_whole(self):
        cases = [
            # (name, size, compressed)
            ("PAST.BIN", WRITE_AT + 1, False),
            ("LARGE.BIN", 1500003, False),
            ("ZLARGE.BIN", 1500003, True),
            ("TWICE.BIN", 2 * WRITE_AT + 1, False),
        ]
        generator = random.Random(82)
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            tfs_image.add_file(state, "CONFIG.XML", CONFIG.encode(), "p")
            sent = {}
            with Controller(state, "--time", "virtual") as controller:
                controller.wait_for("Executing RW7305916")
                kest.wait_for_port(controller.address, 3001)
                client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=10.0),
                                         multiplier=MULTIPLIER, timeout=30.0, tries=1)
                try:
                    for name, size, compressed in cases:
                        with self.subTest(name=name, size=size, compressed=compressed):
                            # Half random bytes, half a text: a zlib stream of it is not one block.
                            data = generator.randbytes(size // 2)
                            data += b"".join(b"line %07d\r\n" % i for i in range(-(-(size - len(data)) // 14)))
                            data = data[:size]
                            sent[name] = (hashlib.sha256(data).hexdigest(), size)
                            statuses = upload(client, name, data, compressed)
                            self.assertEqual(set(statuses), {0}, statuses)
                finally:
                    client.close()
            for name, size, compressed in cases:
                with self.subTest(name=name, size=size, compressed=compressed):
                    self.assertEqual(card_digest(state, name), sent[name])


if __name__ == "__main__":
    unittest.main()
