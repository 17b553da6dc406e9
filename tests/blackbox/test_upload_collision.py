"""An upload never waits under the XML files' lock for another host's upload. Host A (TCP 3001)
uploads BIG.FYM block by block, pausing 10 s before each block, so its working file BIG.FYM.UPL
stays open for writing across its pauses. Meanwhile host B (TCP 3002) opens an upload of BIG.FYM
30 times, and now and then opens an upload of a file named BIG.FYM.UPL, whose commit would
replace A's working file: each is answered 2 at once, and a dimming sent on serial port 1 while B's request
is on its way is answered 0 at once. A's upload completes whole. Before, each of B's requests
retried the delete (or the replace) of A's open file ten times 10 ticks apart, holding the lock
for a second, and the dimming waited behind it. The controller runs in virtual time; its peer
grace keeps its clock at the host's pace, so a wait of the controller's shows on the host's
clock; each answer is timed there less what other work on the machine took from the controller
and the test (signfw_runner.OwnTime)."""
import os
import statistics
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, OwnTime, StateDir, run  # noqa: E402

CONFIG = ('<CFG bseq="OFF"><ENET tcp_timeout="86400"/>'
          '<PORT type="TCPIP" num="3001" protocol="Kest"/><PORT type="TCPIP" num="3002" protocol="Kest"/>'
          '</CFG>').encode()
BLOCK = 246
DATA = bytes((i * 7 + 3) % 253 for i in range(3 * BLOCK - 40))
PAUSE = 10.0  # host seconds before each of A's blocks
OPENS_PER_PAUSE = 10
# The controller answers each of these requests in a few milliseconds of its own work; the lock's
# wait they replace was a second. The typical answer must come within 0.1 s (an open) or 0.2 s (a
# dimming), and none may come near the second. The times leave out what other work on a busy
# machine took from the controller and the test, so the half second is the controller's own, and
# only a wait of its own (the lock's second) comes near it.
TYPICAL_OPEN, TYPICAL_DIMMING, SLOWEST = 0.1, 0.2, 0.5


def timed(pid, call):
    """The call's result and the controller's own seconds it took."""
    with OwnTime(pid) as took:
        result = call()
    return result, took.seconds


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
                    thread = threading.Thread(target=lambda: answer.update(b=timed(controller.proc.pid, request)))
                    thread.start()
                    dimmed = timed(controller.proc.pid,
                                   lambda: kest.set_dimming(serial, False, 0x20 + len(dimmings) % 16))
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

        self.assertEqual([status for status, _ in opens], [2] * (OPENS_PER_PAUSE * len(blocks)))
        self.assertEqual([status for status, _ in commits], [2] * len(blocks))
        self.assertEqual({status for status, _ in dimmings}, {0})
        for what, times, typical in (("B's open", [t for _, t in opens], TYPICAL_OPEN),
                                     ("B's upload of the working name", [t for _, t in commits], TYPICAL_OPEN),
                                     ("the dimming", [t for _, t in dimmings], TYPICAL_DIMMING)):
            with self.subTest(what):
                self.assertLessEqual(statistics.median(times), typical, "%s: %s" % (what, times))
                self.assertLessEqual(max(times), SLOWEST, "%s: %s" % (what, times))


if __name__ == "__main__":
    unittest.main()
