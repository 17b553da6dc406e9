"""Working copies: a file the controller writes anew where the card holds none yet (the boot's
mirror of a flash file, CONFIG.XML here) is written to NAME.$$$ beside its name, marked hidden
and system, which takes the name once whole; a file it rewrites (LOG.XML at its maximum,
SYSTEM.XML) takes its new contents in free clusters that its own entry then names, with no copy.
A power cut at any card write of the boot of a prepared card leaves each file whole, old or new
(the new one not there yet, or whole), and no rewrite's copy; the next boot removes the copy a
cut left ("working copies removed:N") and leaves a card fsck.fat finds clean. The LOG.XML
rewrite is over 50 KB (more than the card cache holds) and SYSTEM.XML's small; again with a
user's files holding the usual working names, where the new file's copy takes another name and a
cut's copy still goes at the next boot. Only the controller's own working copies go (a new
file's NAME.$$$ or an upload's NAME.UPL, marked hidden and system): a host's or a user's
NAME.EXT.TMP beside NAME.EXT, a message's upload waiting as NAME.TMP, a hidden file, a hidden and
system file of another name or named as the suffix alone (".$$$", ".UPL") all stay, listed.
While an upload on serial port 1 is open (its working file OPEN.BIN.UPL on the card), no listing
(DIRECTORY.XML over TCP 3001, the console's `xum -d sd ls`) shows that file, a host's retrieval of
it answers 1 (no such file), and the upload then ends whole."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import SIGNFW, Controller, StateDir, booted_state, card_image, fsck_card, run  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_read  # noqa: E402
from test_kest_upload import mtools_target as target  # noqa: E402

LOG_MAX = 150000  # CONFIG.XML logmax: the prepared log is past it, so the boot's first entry rewrites it
CONFIG = b'<CFG logmax="%d"/>' % LOG_MAX
# 3,000 entries (about 168 KB): the third the rewrite keeps is about 56 KB.
OLD_LOG = (b"<LOG>\r\n" + b"".join(b'<ENT sec="%d" code="4" ds="MESSAGE%05d.FYM"/>\r\n' % (1700000000 + i, i)
                                   for i in range(3000)) + b"</LOG>\r\n")
RUN_SECONDS = "20"  # controller seconds of each cut run: its boot has done every card write by then
OPEN_BLOCK = 246


def card_paths(state):
    """Every file and folder on the card, "/A/B" (folders end in "/"), as mdir lists them (hidden
    ones too)."""
    r = subprocess.run(["mdir", "-/", "-a", "-b", "-i", target(state), "::/"], capture_output=True, env=MTOOLS_ENV,
                       text=True)
    return sorted(line[2:] for line in r.stdout.splitlines() if line.startswith("::/"))


def card_put(state, files):
    """Files and folders onto the card with mtools: {"/A/B": bytes, "/F/": None}."""
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, "f")
        for path, data in sorted(files.items()):
            if data is None:
                subprocess.run(["mmd", "-i", target(state), "::" + path.rstrip("/")], check=True, env=MTOOLS_ENV,
                               capture_output=True)
                continue
            with open(local, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-o", "-i", target(state), local, "::" + path], check=True, env=MTOOLS_ENV,
                           capture_output=True)


def log_entries(text):
    return [(e.get("sec"), e.get("code"), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]


def working_copies(paths):
    return [p for p in paths if p.upper().endswith((".$$$", ".UPL"))]


def card_delete(state, paths):
    for path in paths:
        subprocess.run(["mdel", "-i", target(state), "::" + path], check=True, env=MTOOLS_ENV, capture_output=True)


@unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("mtype"), "needs dosfstools and mtools")
class CutRewrites(unittest.TestCase):
    def setUp(self):
        self.prepared = booted_state(self)
        # The configuration changes what SYSTEM.XML holds: the next boot rewrites it too. The
        # card has no CONFIG.XML: the boot's mirror writes it anew.
        tfs_image.add_file(self.prepared, "CONFIG.XML", CONFIG, "p")
        card_delete(self.prepared, ["/CONFIG.XML"])
        card_put(self.prepared, {"/LOG.XML": OLD_LOG})
        self.old_system = card_read(self.prepared, "SYSTEM.XML")
        self.work = os.path.join(os.path.dirname(self.prepared), "work")

    def fresh(self):
        """The prepared state folder again, in the work folder."""
        shutil.rmtree(self.work, ignore_errors=True)
        subprocess.run(["cp", "-a", "--sparse=always", self.prepared, self.work], check=True)
        return self.work

    def cut_run(self, writes):
        """A boot of the prepared card cut after that many card writes: whether the cut came."""
        env = dict(os.environ, SIGNFW_CARD_CUT_AFTER_WRITES=str(writes))
        r = subprocess.run([SIGNFW, "--state", self.fresh(), "--time", "virtual", "--for", RUN_SECONDS], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertIn(r.returncode, (0, -9), r.stdout + r.stderr)
        return r.returncode == -9

    def assert_log_whole(self, text):
        """The old log, or the new one: the newest part of the old log's entries, then this boot's
        RESET."""
        self.assertIsNotNone(text, "LOG.XML is missing")
        if text == OLD_LOG:
            return
        new = log_entries(text)
        old = log_entries(OLD_LOG)
        self.assertEqual(new[-1][1:], ("1", "RESET"))
        kept = new[:-1]
        self.assertTrue(kept and kept == old[-len(kept):], "LOG.XML is neither the old log nor its newest part")
        self.assertLess(len(text), len(OLD_LOG) // 2)
        self.assertGreater(len(text), 51200, "the rewrite is larger than the card cache")

    def test_a_cut_at_any_write_leaves_every_file_whole_and_the_next_boot_removes_a_new_files_copy(self):
        # The boot without a cut: SYSTEM.XML's new version, and how many card writes it makes.
        self.assertFalse(self.cut_run(10 ** 9))
        new_system = card_read(self.work, "SYSTEM.XML")
        self.assertNotEqual(new_system, self.old_system, "the boot rewrites SYSTEM.XML")
        self.assert_log_whole(card_read(self.work, "LOG.XML"))
        self.assertEqual(card_read(self.work, "CONFIG.XML"), CONFIG)
        left = []  # the cuts that left a working copy on the card
        writes = 0
        while True:
            writes += 1
            if not self.cut_run(writes):
                break
            with self.subTest(writes=writes):
                self.assert_log_whole(card_read(self.work, "LOG.XML"))
                self.assertIn(card_read(self.work, "SYSTEM.XML"), (self.old_system, new_system))
                self.assertIn(card_read(self.work, "CONFIG.XML"), (None, CONFIG))
                copies = working_copies(card_paths(self.work))
                if copies:
                    left.append((writes, copies))
        made = {c for _, copies in left for c in copies}
        self.assertIn("/CONFIG.XML.$$$", made, "the new file's copy is left at some cut")
        self.assertEqual(made & {"/LOG.XML.$$$", "/SYSTEM.XML.$$$"}, set(), "a rewrite makes no copy")
        # The next boot after each cut that left a copy, and after the first and the last cut.
        for cut in sorted({1, writes - 1} | {w for w, _ in left}):
            with self.subTest(next_boot_after=cut):
                self.assertTrue(self.cut_run(cut))
                r = run(["--state", self.work, "--time", "virtual", "--for", RUN_SECONDS], timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                before = [c for w, copies in left if w == cut for c in copies]
                if before:
                    self.assertIn("working copies removed:%d" % len(before), r.stdout)
                self.assertEqual(working_copies(card_paths(self.work)), [])
                self.assertEqual(fsck_card(card_image(self.work)), ([], 0))
                self.assertEqual(card_read(self.work, "SYSTEM.XML"), new_system)
                self.assertEqual(card_read(self.work, "CONFIG.XML"), CONFIG)
                log_entries(card_read(self.work, "LOG.XML"))  # parses

    def test_a_cut_copy_under_another_name_goes_at_the_next_boot(self):
        # A user's files hold the usual working names: the new file's copy takes another, and
        # what a cut leaves of it is removed at the next boot all the same; the users' files stay.
        users = {"/CONFIG.XML.$$$": b"a user's file", "/SYSTEM.XML.$$$": b"another user's file",
                 "/LOG.XML.$$$": b"a third user's file"}
        card_put(self.prepared, users)
        self.assertFalse(self.cut_run(10 ** 9))
        whole = set(card_paths(self.work))
        self.assertLessEqual(set(users), whole)
        left = {}  # the cuts that left files the uncut boot does not, and those files
        writes = 0
        while True:
            writes += 1
            if not self.cut_run(writes):
                break
            extra = set(card_paths(self.work)) - whole
            if extra:
                left[writes] = extra
        self.assertIn("/CONFIG.XML~1.$$$", {p for extra in left.values() for p in extra},
                      "no cut left the new file's copy")
        for cut, extra in sorted(left.items()):
            with self.subTest(next_boot_after=cut, left=sorted(extra)):
                self.assertTrue(self.cut_run(cut))
                r = run(["--state", self.work, "--time", "virtual", "--for", RUN_SECONDS], timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(set(card_paths(self.work)) & extra, set(), "the cut's copy stayed")
                for path, data in users.items():
                    self.assertEqual(card_read(self.work, path[1:]), data)
                self.assertEqual(fsck_card(card_image(self.work)), ([], 0))


def card_mark(state, paths):
    """Marks files on the card as the controller marks its working copies (hidden, system)."""
    for path in paths:
        subprocess.run(["mattrib", "-i", target(state), "+h", "+s", "::" + path], check=True, env=MTOOLS_ENV,
                       capture_output=True)


def listings(client, controller):
    """The names DIRECTORY.XML lists, and the console's `sd ls` of the root."""
    opened, directory, _ = kest.retrieve(client, "DIRECTORY.XML")
    assert opened.status == 0, opened.status
    controller.take_output()
    mark = len(controller.output)
    controller.type("xum -d sd ls")
    controller.type("end-of-listing")
    controller.wait_for("Command not found: end-of-listing")
    listing = controller.output[mark:].decode(errors="replace")
    return {e.get("name") for e in ET.fromstring(directory).iter("ENT")}, listing


def in_listing(listing, name):
    return re.search(r"  %s\r?$" % re.escape(name), listing, re.M) is not None


@unittest.skipUnless(shutil.which("mtype") and shutil.which("mattrib"), "needs mtools")
class OnlyWorkingCopies(unittest.TestCase):
    def test_the_boot_removes_working_copies_only_and_no_listing_shows_one(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            cases = [
                # (path, on the card before the boot, marked as a working copy, a working copy)
                # Hidden and system under a working copy's name, as a card reader makes them:
                # without the mark the controller's own copies carry, a user's files, kept (the
                # boot's removal of the controller's copies is the cut test's above).
                ("/SYSTEM.XML.$$$", b"<SYS/>", True, False),
                ("/PLAYLIST.XML.$$$", b"", True, False),
                ("/FACE1/", None, False, False),
                ("/FACE1/INTENSITY.BIN", b"\x01" * 64, False, False),
                ("/FACE1/INTENSITY.BIN.$$$", b"\x02" * 64, True, False),
                ("/FACE1/BIG.FYM.UPL", b"a user's, hidden and system", True, False),
                # A user's files: whatever their names and attributes, not marked as the
                # controller marks its own.
                ("/SYSTEM.XML.TMP", b"a user's", False, False),
                ("/NOTES.TXT", b"notes", False, False),
                ("/NOTES.TXT.TMP", b"the user's notes, put on with a card reader", False, False),
                ("/FACE1/INTENSITY.BIN.TMP", b"\x03" * 64, False, False),
                ("/BACKUP.UPL", b"a user's", False, False),
                ("/PLAIN.$$$", b"a user's", False, False),
                # The suffix alone names no file's working copy, however it is marked.
                ("/.$$$", b"a user's, named as the suffix", True, False),
                ("/.UPL", b"a user's, named as the other suffix", True, False),
                ("/SHOW.TMP", b"a message's upload waiting", False, False),
                ("/SHOW.FYM", b"the message", False, False),
            ]
            card_put(state, {path: data for path, data, _, _ in cases})
            card_mark(state, [path for path, _, marked, _ in cases if marked])
            # Hidden and system files that are no working copies of the controller's.
            card_put(state, {"/WPSET.DAT": b"a card reader's", "/HIDDEN.UPL": b"hidden only"})
            card_mark(state, ["/WPSET.DAT"])
            subprocess.run(["mattrib", "-i", target(state), "+h", "::/HIDDEN.UPL"], check=True, env=MTOOLS_ENV,
                           capture_output=True)
            kept = [path for path, _, _, working in cases if not working and not path.endswith("/")]
            kept += ["/WPSET.DAT", "/HIDDEN.UPL"]
            # Over Kest: a host's own NOTES.TXT.TMP beside its NOTES.TXT, in a folder.
            uploads = {"DOCS\\NOTES.TXT": b"a host's notes", "DOCS\\NOTES.TXT.TMP": b"a host's older notes",
                       "CONFIG.XML.TMP": b"<CFG/>"}
            # An upload left open while the listings are taken.
            opened = bytes(i % 251 for i in range(2 * OPEN_BLOCK))
            for boot in range(3):
                with Controller(state, "--time", "virtual") as controller:
                    controller.wait_for("Executing RW7305916")
                    client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
                    kest.wait_for_kest(controller.address, 3001)
                    tcp = kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=30.0)
                    try:
                        self.assertTrue(kest.end_modem_check(client.transport), "the modem check never ended")
                        if boot == 0:
                            for name, data in uploads.items():
                                self.assertEqual(set(kest.upload(client, name, data)), {0}, name)
                        self.assertEqual(kest.upload_open(client, "OPEN.BIN", len(opened), OPEN_BLOCK), 0)
                        self.assertEqual(kest.upload_block(client, 1, opened[:OPEN_BLOCK]), 0)
                        listed, listing = listings(tcp, controller)
                        self.assertEqual(kest.retrieve_open(tcp, "OPEN.BIN.UPL").status, 1,
                                         "a retrieval of the open upload's working file")
                        self.assertEqual(kest.upload_block(client, 2, opened[OPEN_BLOCK:]), 0)
                        self.assertEqual(kest.retrieve(client, "OPEN.BIN")[1], opened)
                        for name, data in uploads.items():
                            self.assertEqual(kest.retrieve(client, name)[1], data, name)
                    finally:
                        tcp.close()
                        client.close()
                self.assertNotIn("working copies removed", controller.output.decode(errors="replace"))
                on_card = card_paths(state)
                for path, _, _, working in cases:
                    if path.endswith("/"):
                        continue
                    with self.subTest(path, boot=boot):
                        self.assertEqual(path in on_card, not working,
                                         "removed at the boot" if working else "kept")
                for path in kept:
                    name = path[1:].replace("/", "\\")
                    with self.subTest(path, boot=boot):
                        self.assertIn(path, on_card)
                        self.assertIn(name, listed, "DIRECTORY.XML lists it")
                        if "/" not in path[1:]:
                            self.assertTrue(in_listing(listing, name), "sd ls lists it")
                for name in uploads:
                    with self.subTest(name, boot=boot):
                        self.assertIn("/" + name.replace("\\", "/"), on_card)
                        self.assertIn(name, listed, "DIRECTORY.XML lists it")
                with self.subTest("the open upload's working file", boot=boot):
                    self.assertNotIn("OPEN.BIN.UPL", listed, "DIRECTORY.XML lists it")
                    self.assertFalse(in_listing(listing, "OPEN.BIN.UPL"), "sd ls lists it:\n" + listing)
                self.assertTrue(in_listing(listing, "CONFIG.XML.TMP"), listing)
                self.assertTrue(in_listing(listing, "CONFIG.XML"), listing)
            self.assertEqual(fsck_card(card_image(state)), ([], 0))


if __name__ == "__main__":
    unittest.main()
