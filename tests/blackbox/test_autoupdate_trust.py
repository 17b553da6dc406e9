"""The real signfw's update client takes only what the update service signed, in virtual time
against the Python update service on loopback.

Once SecurityInit has given the controller the service's key, a reply that is unsigned, whose
token or signature has one byte changed (first or last byte, or the text's last character, or the
same bytes spelt another way), or that plays back a token the controller already holds (the one
its request carried, the first of the run, the default token) is refused: a poll reply's offer is
not taken, a chunk is not stored (three refused chunks end the download, like bad ones), the
next request still carries the token before it, LOG.XML says "AutoUpdate: reply signature failed"
for each, and the poll and download error counters count them. The image in the flash stays byte
for byte the running one with no restart; the same offer signed is committed. A service that
keeps offering the image the controller runs gets it committed once: one restart and one flash
copy in 400 s and more, and "DOWNLOADS" is empty from the commit on. `xum -d autoup stat` tells
whether the client is on.

Flash files are read with "signfw flash cat" and the flash image's records, card files with
mtools, hashes with hashlib."""
import calendar
import os
import shutil
import signal
import time
import unittest

import tfs_image
from autoupdate_service import REPLY_FAULTS, UpdateService, make_elf
from signfw_runner import Controller, StateDir, card_image
from test_autoupdate import flash, mtools, set_clock

CHUNK = 12000
SIGNATURE_FAILED = "AutoUpdate: reply signature failed"


@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
class SignedReplies(unittest.TestCase):
    def setUp(self):
        self.running = make_elf(revision=b"Gen II Firmware, REV 3.08", code_size=5000, seed=0)
        self.new = make_elf(revision=b"Gen II Firmware, REV 3.12", code_size=30000, seed=4)
        today = time.gmtime()
        start = calendar.timegm((today.tm_year, today.tm_mon, today.tm_mday, 14, 0, 0))
        self.service = UpdateService(self.new, chunk=CHUNK, window="2:00:00 PM", duration=7200,
                                     date="%d/%d/%d" % (today.tm_mon, today.tm_mday, today.tm_year))
        self.addCleanup(self.service.close)
        state_dir = StateDir()
        self.state = state_dir.__enter__()
        self.addCleanup(state_dir.__exit__, None, None, None)
        os.makedirs(self.state)
        config = ('<CFG ds="AU">\r\n<AUC url="%s" port="%d" client="ON"/>\r\n</CFG>\r\n'
                  % (self.service.url, self.service.port)).encode()
        tfs_image.add_file(self.state, "CONFIG.XML", config, "p")
        tfs_image.add_file(self.state, "RW7305916.EXE", self.running, "bEp")
        set_clock(self.state, start + 5 * 60)

    def log(self):
        return mtools("mtype", card_image(self.state), "::LOG.XML").decode()

    def downloads(self):
        listing = mtools("mdir", card_image(self.state), "-b", "::DOWNLOADS")
        self.assertIsNotNone(listing)
        return [line for line in listing.decode().splitlines() if line.strip()]

    def stop_at_the_restart(self, c):
        """Waits for the new start's SecurityInit (held unanswered, so the new start does nothing
        more) and ends the controller there."""
        self.service.next_request("SecurityInit")
        c.proc.send_signal(signal.SIGTERM)
        c.proc.wait(timeout=30)

    def test_only_signed_fresh_replies_are_taken_then_the_signed_offer_commits(self):
        service = self.service
        # A poll answered unsigned; then offers whose chunks are answered unsigned, then with
        # each fault in turn, three to an offer (a refused poll costs a 300 s interval).
        poll_faults = ["unsigned"]
        chunk_faults = ["unsigned"] * 3 + list(REPLY_FAULTS) + ["unsigned"] * (-len(REPLY_FAULTS) % 3)
        groups = [chunk_faults[i:i + 3] for i in range(0, len(chunk_faults), 3)]
        service.poll_faults = poll_faults + [{"chunks": group} for group in groups]
        service.offering = False
        service.hold_security_init = (2, service.hold_security_init[1])
        with Controller(self.state, "--time", "virtual") as c:
            service.next_request("SecurityInit")
            service.next_request("Poll")
            for fault in poll_faults:
                self.assertEqual(service.chunks_until_poll(), [], fault)
            for group in groups:
                self.assertEqual(service.chunks_until_poll(), [0, 0, 0], group)
            self.assertEqual(service.chunks_until_poll(), [])
            self.assertEqual(service.errors, [], "each refused reply left the token before it in use")
            self.assertEqual(flash(self.state, "cat", "RW7305916.EXE"), self.running)
            self.assertEqual(service.security_inits, 1, "no restart")
            c.type("xum -d autoup stat")
            shown = c.wait_for("Avid update Error Counter = ", timeout=60)
            details = shown[shown.rindex("AutoUpdater Details"):]
            self.assertIn("Status: On\n\r", details)
            self.assertIn("Poll Error Counter = %d\n\r" % len(poll_faults), details)
            self.assertIn("Security Error Counter = 0\n\r", details)
            # Each refused chunk reply, and each download they ended.
            self.assertIn("File dwnld Error Counter = %d\n\r" % (len(chunk_faults) + len(groups)), details)
            # The same offer, signed throughout: stored, and the controller starts again.
            service.poll_faults.append({})
            self.stop_at_the_restart(c)
        self.assertEqual(service.errors, [])
        self.assertEqual(flash(self.state, "cat", "RW7305916.EXE"), self.new)
        self.assertEqual(self.downloads(), [], "the commit empties DOWNLOADS")
        log = self.log()
        self.assertEqual(log.count(SIGNATURE_FAILED), len(poll_faults) + len(chunk_faults))

    def test_an_offer_of_the_running_image_is_committed_once(self):
        service = self.service
        service.offer_running = True
        with Controller(self.state, "--time", "virtual") as c:
            service.next_request("SecurityInit")
            self.assertEqual(service.chunks_until_poll(), [])
            self.assertEqual(service.chunks_until_poll(), list(range(0, len(self.new), CHUNK)))
            service.next_request("SecurityInit")
            # The restarted controller runs the offered image: it is offered at every poll, a
            # minute apart, and never fetched or stored again (8 polls: over 400 s).
            for n in range(8):
                action, _, body = service.requests.get(timeout=120)
                self.assertEqual(action, "Poll", n)
            c.proc.send_signal(signal.SIGTERM)
            c.proc.wait(timeout=30)
        self.assertEqual(service.errors, [])
        self.assertEqual(service.security_inits, 2, "one restart")
        self.assertEqual(flash(self.state, "cat", "RW7305916.EXE"), self.new)
        self.assertEqual(tfs_image.copies(self.state, "RW7305916.EXE"), 2, "one flash copy besides the first")
        self.assertEqual(self.downloads(), [])
        self.assertNotIn("AU Download Err", self.log())

    def test_the_console_shows_a_client_that_is_off(self):
        tfs_image.add_file(self.state, "CONFIG.XML", b'<CFG ds="AU">\r\n</CFG>\r\n', "p")
        with Controller(self.state, "--time", "virtual") as c:
            c.wait_for("Executing RW7305916", timeout=60)
            c.type("xum -d autoup stat")
            shown = c.wait_for("Avid update Error Counter = ", timeout=60)
        details = shown[shown.rindex("\n\r***********AutoUpdater Details***********\n\r"):]
        self.assertRegex(details, r"^\n\r\*+AutoUpdater Details\*+\n\rStatus: Off\n\r"
                                  r"Last Activity = \d+:\d+:\d+ \d+/\d+/\d+\n\rLast Poll = \d+:\d+:\d+ \d+/\d+/\d+\n\r"
                                  r"Poll Interval - 300\n\rPoll Error Counter = 0\n\rSecurity Error Counter = 0\n\r"
                                  r"File dwnld Error Counter = 0\n\rAvid update Error Counter = 0\n\r")
        self.assertEqual(self.service.requests.qsize(), 0)


if __name__ == "__main__":
    unittest.main()
