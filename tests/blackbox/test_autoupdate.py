"""The real signfw's firmware update client against the Python update service on loopback, in
virtual time: SecurityInit with the controller's key, signed polls whose body names the running
image and its MD5, a download in chunks with faults (a chunk cut short, a chunk whose hash is
wrong three times), a power cut part way (SIGKILL) and the resumed download from the partial
file on the card, then the commit into the flash and the restart into the new image.

The controller's clock is set to 14:05 UTC (zone 0) and the service offers the window
2:00 PM + 7,200 s. Flash files are read with "signfw flash ls/cat" and the flash image's
headers, card files with mtools, hashes with hashlib."""
import calendar
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import tfs_image
from autoupdate_service import UpdateService, b64md5, make_elf
from signfw_runner import SIGNFW, Controller, StateDir, card_image, partition_start

CHUNK = 12000


def flash(state, *args):
    r = subprocess.run([SIGNFW, "--state", state, "flash"] + list(args), capture_output=True, timeout=60)
    return r.stdout


def mtools(tool, image, *args):
    r = subprocess.run([tool, "-i", "%s@@%d" % (image, partition_start(image) * 512)] + list(args),
                       capture_output=True)
    return r.stdout if r.returncode == 0 else None


def set_clock(state, when):
    """The board's clock shows the UTC seconds when at the next start."""
    offset_ms = int((when - time.time()) * 1000)
    with open(os.path.join(state, "monitor.rtc"), "w") as f:
        f.write("offset_ms %d\n" % offset_ms)


@unittest.skipUnless(shutil.which("mtype") and shutil.which("readelf"), "needs mtools and binutils")
class UpdateRound(unittest.TestCase):
    def test_download_with_faults_resume_after_power_cut_commit_and_restart(self):
        running = make_elf(revision=b"Gen II Firmware, REV 3.08", code_size=5000, seed=0)
        new = make_elf(revision=b"Gen II Firmware, REV 3.12", code_size=40000, seed=3)
        with tempfile.NamedTemporaryFile(suffix=".elf") as f:
            f.write(new)
            f.flush()
            sections = subprocess.run(["readelf", "-h", "-S", "-W", f.name], capture_output=True, text=True).stdout
        self.assertIn("big endian", sections)
        self.assertIn("EXEC (Executable file)", sections)
        self.assertIn(".fyn_rev_id", sections)
        today = time.gmtime()
        start = calendar.timegm((today.tm_year, today.tm_mon, today.tm_mday, 14, 0, 0))
        service = UpdateService(new, chunk=CHUNK, window="2:00:00 PM", duration=7200,
                                date="%d/%d/%d" % (today.tm_mon, today.tm_mday, today.tm_year))
        self.addCleanup(service.close)
        fh = b64md5(new)
        wrong = b64md5(b"another image")
        unmarked = make_elf(revision=None, code_size=15000, seed=5)
        # Passes: a server error, a reply signed with another key, an offer whose hash is not
        # the image's, an image without the revision section, then the image with a chunk cut
        # short once and the next one with a wrong hash three times.
        service.poll_faults = ["500", "badsig", {"fh": wrong}, {"image": unmarked},
                               {"cut_short": [0], "bad_hash": {CHUNK: 3}}]
        partial = fh.replace("/", "-").split("=")[0]

        with StateDir() as state:
            os.makedirs(state)
            config = ('<CFG ds="AU">\r\n<AUC url="%s" port="%d" client="ON"/>\r\n</CFG>\r\n'
                      % (service.url, service.port)).encode()
            tfs_image.add_file(state, "CONFIG.XML", config, "p")
            tfs_image.add_file(state, "RW7305916.EXE", running, "bEp")
            set_clock(state, start + 5 * 60)

            # --- First run: the faults, then a power cut after the third good chunk. ---
            with Controller(state, "--time", "virtual") as c:
                action, headers, body = service.next_request("SecurityInit")
                self.assertRegex(headers["MachineId"], r"^[0-9A-Fa-f-]{36}$")
                self.assertEqual(headers["ClientName"], "EmbeddedCommercialController")
                self.assertEqual(headers["Host"], "127.0.0.1")
                _, headers, body = service.next_request("Poll")
                self.assertEqual(body.decode(), '<Req>\r\n<pat an="Zentrion"/>\r\n<fdt fn="RW7305916.EXE" fh="%s"/>'
                                 '\r\n</Req>\r\n' % b64md5(running))
                self.assertEqual(headers["Hash-Alg"], "MD5")
                # The server error and the refused signature: no download, polling goes on.
                self.assertEqual(service.chunks_until_poll(), [])
                self.assertEqual(service.chunks_until_poll(), [])
                whole = list(range(0, len(new), CHUNK))
                self.assertEqual(service.chunks_until_poll(), whole, "the offer with the wrong hash")
                self.assertEqual(service.chunks_until_poll(), list(range(0, len(unmarked), CHUNK)))
                # The next pass resumes at the second chunk; the fourth request gets no answer.
                service.hold_at = 3 * CHUNK
                self.assertEqual(service.chunks_until_poll(), [0, 0, CHUNK, CHUNK, CHUNK])
                asked = [int(service.next_request("GetFileChunk")[1]["ReceivedBytes"]) for _ in range(3)]
                self.assertEqual(asked, [CHUNK, 2 * CHUNK, 3 * CHUNK])
                c.proc.send_signal(signal.SIGKILL)
                c.proc.wait(timeout=30)
            service.hold_at = None
            service.held.set()
            self.assertEqual(flash(state, "cat", "RW7305916.EXE"), running, "no partial image in the flash")
            listing = mtools("mdir", card_image(state), "-a", "::DOWNLOADS")
            self.assertIsNotNone(listing)
            self.assertIn(partial.encode(), listing)
            kept = mtools("mtype", card_image(state), "::DOWNLOADS/" + partial)
            self.assertIsNotNone(kept)
            self.assertGreater(len(kept), 0)
            self.assertEqual(kept, new[:len(kept)])
            before = tfs_image.read_files(state)["CONFIG.XML"]
            while not service.requests.empty():
                service.requests.get()

            # --- Second run: resumed at the partial file's size, committed, restarted. ---
            with Controller(state, "--time", "virtual") as c:
                service.next_request("SecurityInit")
                service.next_request("Poll")
                self.assertEqual(int(service.next_request("GetFileChunk")[1]["ReceivedBytes"]), len(kept))
                # After the download: the poll that tells the service, then the restart and the
                # new image's first poll.
                service.next_request("Poll")
                service.next_request("SecurityInit")
                _, _, body = service.next_request("Poll")
                self.assertIn(('fh="%s"' % fh).encode(), body)
                # The service has nothing more to offer: the next pass empties the downloads.
                service.next_request("Poll")
                time.sleep(0.5)
            self.assertEqual(service.errors, [])

            self.assertEqual(flash(state, "cat", "RW7305916.EXE"), new)
            row = [line for line in flash(state, "ls").decode().splitlines() if " RW7305916.EXE " in line]
            self.assertEqual(len(row), 1)
            self.assertIn(" bEp ", row[0])
            after = tfs_image.read_files(state)["CONFIG.XML"]
            self.assertEqual(after[0], before[0], "CONFIG.XML keeps its content")
            self.assertEqual(after[2], before[2], "and its time stamp")
            self.assertIn("p", after[1])
            log = mtools("mtype", card_image(state), "::LOG.XML").decode()
            self.assertIn("Start Timestamp: %d" % start, log)
            for hs, at in ((wrong, len(new)), (b64md5(unmarked), len(unmarked)), (fh, CHUNK)):
                self.assertIn("AU Download Err - RW7305916.EXE, hs= %s @ %d" % (hs, at), log)
            self.assertIn("AutoUpdate: reply signature failed", log)
            # The card's copy at its root is the new image (the boot after the restart wrote it).
            self.assertEqual(mtools("mtype", card_image(state), "::RW7305916.EXE"), new)
            # Nothing waits for a window any more: the partial downloads are gone.
            listing = mtools("mdir", card_image(state), "-b", "::DOWNLOADS").decode()
            self.assertNotIn(partial, listing)


if __name__ == "__main__":
    unittest.main()
