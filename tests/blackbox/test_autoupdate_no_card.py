"""The real signfw's firmware update without a card ("sdmode" 10), in virtual time against the
Python update service on loopback: the image is downloaded into memory. LOG.XML lives in the flash
with a maximum of 300 bytes, so that every second or third entry begins the file again with its
newest third; the service refuses to sign two replies for each chunk between the first and the
last, and each refusal is logged meanwhile. While the service keeps the last chunk unanswered, a
Kest host on TCP 3001 sets the dimming: nothing the update holds keeps it waiting, it is answered
0 at once and is in SYSTEM.XML. Released, the download ends, the image is whole at once (no second
download) and is stored in the flash, and the controller starts again.

Flash files are read with "signfw flash cat", the image compared byte for byte."""
import calendar
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from autoupdate_service import UpdateService, make_elf  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402
from test_autoupdate import flash, set_clock  # noqa: E402

CHUNK = 12000
KEST_TCP_PORT = 3001
LEVEL = 0x21


class UpdateWithoutACard(unittest.TestCase):
    def test_log_entries_during_the_download_leave_the_image_whole_and_no_buffer_waits_for_the_service(self):
        running = make_elf(revision=b"Gen II Firmware, REV 3.08", code_size=5000, seed=0)
        new = make_elf(revision=b"Gen II Firmware, REV 3.12", code_size=110000, seed=7)
        last = len(new) // CHUNK * CHUNK
        today = time.gmtime()
        start = calendar.timegm((today.tm_year, today.tm_mon, today.tm_mday, 14, 0, 0))
        service = UpdateService(new, chunk=CHUNK, window="2:00:00 PM", duration=7200,
                                date="%d/%d/%d" % (today.tm_mon, today.tm_mday, today.tm_year))
        self.addCleanup(service.close)
        # The chunk replies in order: the first chunk stored, then two refused before each of the
        # next ones is stored (three refusals in a row would end the download), up to the last.
        middle = range(CHUNK, last, CHUNK)
        service.poll_faults = [{"chunks": [None] + ["unsigned", "unsigned", None] * len(middle)}]
        service.hold_at = last

        with StateDir() as state:
            os.makedirs(state)
            config = ('<CFG ds="AU" sdmode="10" logmax="300">\r\n<AUC url="%s" port="%d" client="ON"/>\r\n'
                      '</CFG>\r\n' % (service.url, service.port)).encode()
            tfs_image.add_file(state, "CONFIG.XML", config, "p")
            tfs_image.add_file(state, "RW7305916.EXE", running, "bEp")
            set_clock(state, start + 5 * 60)

            with Controller(state, "--time", "virtual") as c:
                service.next_request("SecurityInit")
                service.next_request("Poll")
                asked = []
                while not asked or asked[-1] != last:
                    action, headers, _ = service.requests.get(timeout=120)
                    if action == "GetFileChunk":
                        asked.append(int(headers["ReceivedBytes"]))
                self.assertEqual(asked, [0] + [at for at in middle for _ in range(3)] + [last])

                # The service keeps the last chunk unanswered: a save meanwhile is answered at once.
                kest.wait_for_port(c.address, KEST_TCP_PORT)
                host = kest.KestClient(kest.TcpTransport(c.address, KEST_TCP_PORT, timeout=2.0), timeout=10.0,
                                       tries=1)
                try:
                    self.assertEqual(kest.set_dimming(host, False, LEVEL), 0,
                                     "the dimming waited for the update's download")
                finally:
                    host.close()
                self.assertEqual(len([r for r in list(service.requests.queue) if r[0] == "Poll"]), 0,
                                 "the download is still going on")
                service.hold_at = None
                service.held.set()

                # The download ends, the poll that tells the service, then the new start: the
                # image was whole the first time (a second download would begin at 0).
                after = []
                while not after or after[-1] != ("SecurityInit", None):
                    action, headers, _ = service.requests.get(timeout=120)
                    after.append((action, int(headers["ReceivedBytes"]) if action == "GetFileChunk" else None))
                self.assertEqual([a for a in after if a != ("GetFileChunk", last)],
                                 [("Poll", None), ("SecurityInit", None)])
            self.assertEqual(service.errors, [])

            self.assertEqual(flash(state, "cat", "RW7305916.EXE"), new, "the stored image is the offered one")
            log = flash(state, "cat", "LOG.XML").rstrip(b"\xff").decode()
            self.assertNotIn("AU Download Err", log)
            self.assertIn('code="8" ds="LOG.XML"', log, "the log began again with its newest third")
            system = ET.fromstring(flash(state, "cat", "SYSTEM.XML"))
            self.assertEqual((system.find("DIM").get("mod"), system.find("DIM").get("val")), ("0", str(LEVEL)))


if __name__ == "__main__":
    unittest.main()
