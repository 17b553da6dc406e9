"""An upload never waits under the XML files' lock for another host's upload. Host A (TCP 3001)
uploads BIG.FYM block by block, pausing 10 s before each block, so its working file BIG.FYM.UPL
stays open for writing across its pauses. Meanwhile host B (TCP 3002) opens an upload of BIG.FYM
30 times, and now and then opens an upload of a file named BIG.FYM.UPL, whose commit would
replace A's working file: each is answered 2 (the working name's upload at its open), and a
dimming sent on serial port 1 while B's request is on its way is answered 0. A's upload completes
whole. Before, each of B's requests retried the delete (or the replace) of A's open file ten times
10 ticks apart, holding the lock for a second, and the dimming waited behind it. That the answers
come at once, within a few of the controller's ticks, is shown in virtual time by the system test
UploadCollision (tests/system/upload_collision_test.cpp): timed here on the host's clock, an
answer's own time reached the bound on a busy machine, where a dimming's syncs wait for the disk.
The controller runs in virtual time; its peer grace keeps its clock at the host's pace, so that
A's upload is not given up in its pauses."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, run  # noqa: E402

CONFIG = ('<CFG bseq="OFF"><ENET tcp_timeout="86400"/>'
          '<PORT type="TCPIP" num="3001" protocol="Kest"/><PORT type="TCPIP" num="3002" protocol="Kest"/>'
          '</CFG>').encode()
BLOCK = 246
DATA = bytes((i * 7 + 3) % 253 for i in range(3 * BLOCK - 40))
PAUSE = 10.0  # host seconds before each of A's blocks
OPENS_PER_PAUSE = 10


class UploadCollision(unittest.TestCase):
    def test_a_second_upload_of_a_name_being_written_is_refused_at_once(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            tfs_image.add_file(state, "CONFIG.XML", CONFIG, flags="p")
            with Controller(state, "--time", "virtual", "--peer-grace", "60") as controller:
                controller.wait_for("Executing RW7305916")
                serial = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=10.0)
                self.addCleanup(serial.close)
                self.assertTrue(kest.end_modem_check(serial.transport), "the modem check never ended")
                kest.wait_for_kest(controller.address, 3001)
                a = kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=30.0)
                self.addCleanup(a.close)
                kest.wait_for_port(controller.address, 3002)
                b = kest.KestClient(kest.TcpTransport(controller.address, 3002), timeout=30.0)
                self.addCleanup(b.close)

                opens, dimmings, commits = [], [], []

                def b_and_a_dimming(request):
                    """B's request on its way, a dimming on serial port 1 meanwhile."""
                    answer = {}
                    thread = threading.Thread(target=lambda: answer.update(b=request()))
                    thread.start()
                    dimmed = kest.set_dimming(serial, False, 0x20 + len(dimmings) % 16)
                    thread.join()
                    dimmings.append(dimmed)
                    return answer["b"]

                blocks = [DATA[i:i + BLOCK] for i in range(0, len(DATA), BLOCK)]
                self.assertEqual(kest.upload_open(a, "BIG.FYM", len(DATA), BLOCK), 0)
                for number, block in enumerate(blocks, 1):
                    pause_end = time.monotonic() + PAUSE
                    for _ in range(OPENS_PER_PAUSE):
                        opens.append(b_and_a_dimming(lambda: kest.upload_open(b, "BIG.FYM", 10, BLOCK)))
                        time.sleep(PAUSE / (OPENS_PER_PAUSE + 2))
                    # A file named as A's working file, whose commit would replace that file:
                    # refused at its open.
                    commits.append(b_and_a_dimming(lambda: kest.upload_open(b, "BIG.FYM.UPL", 10, BLOCK)))
                    time.sleep(max(0.0, pause_end - time.monotonic()))
                    self.assertEqual(kest.upload_block(a, number, block), 0, "A's block %d" % number)
                self.assertEqual(kest.retrieve(a, "BIG.FYM")[1], DATA, "A's upload is whole")

        self.assertEqual(opens, [2] * (OPENS_PER_PAUSE * len(blocks)))
        self.assertEqual(commits, [2] * len(blocks))
        self.assertEqual(set(dimmings), {0})


if __name__ == "__main__":
    unittest.main()
