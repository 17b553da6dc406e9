"""A file a user or a host put on the card under a name the controller works under takes no save,
trim or upload of another file away, and stays byte for byte.

Saves and uploads: a user's SYSTEM.XML.$$$ and NOTES.TXT.UPL (ordinary files, put on with mtools)
and a host's uploaded Q.FYM.UPL: a dimming answers 0 and SYSTEM.XML holds it, uploads of NOTES.TXT
and Q.FYM answer 0 and are whole on the card, the three files are still there as they were, and
no working copy is left (the controller's own go under another name while these hold theirs).
Before, the dimming and both uploads answered 2 for as long as the files were there; a build that
deleted a user's NOTES.TXT.UPL to make room for the upload's working file loses it.

Saves in a full root folder (FAT16: 512 entries, filled with a user's files by mtools), where no
working copy can be made: a dimming and a playlist addition answer 0, SYSTEM.XML and PLAYLIST.XML
hold them (each file takes its new contents through its own entry), and every file stays: the
user's, and the boot's copies of CONFIG.XML and the firmware image, which a mirror that could not
rewrite them deleted from the card.

The log's bound: a logging sign (two messages of one second each, every play logged) for 1,200 s
of its time with CONFIG.XML logmax 3,000, against a user's LOG.XML.$$$ and, in a second case, a
full root folder (FAT16: 512 entries, filled with a user's files by mtools): LOG.XML stays within
its maximum (and the one entry that may reach past it), holds the newest plays, and the user's
files are untouched. Before, LOG.XML grew without end once its working copy could not be made:
past 50 KB by the end of the run."""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import booted_state, card_image, fsck_card, partition_start, run  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_names, card_read, mtools_target  # noqa: E402
from test_message_removal import kest_on_serial  # noqa: E402

LOG_MAX = 3000
RUN_SECONDS = 1200
MESSAGE = b'<MS type="RGB32K"><FR ht="1"><WD x="0" y="0" w="64" h="16"><FO clr="31744"/>%s</WD></FR></MS>'
PLAYLIST = (b'<PL>\r\n<ENT name="A.FYM" pr="0" nrt="0" own="0" ctr="0" opt="2" id="11" rot="0" exp="0"/>\r\n'
            b'<ENT name="B.FYM" pr="0" nrt="0" own="0" ctr="0" opt="2" id="12" rot="0" exp="0"/>\r\n</PL>')
USER_FILE = b"a user's file, put on the card with a card reader\r\n" * 3


def card_put(state, files):
    """{"NAME": bytes} into the card's root with mtools, in one call per hundred files."""
    with tempfile.TemporaryDirectory() as tmp:
        names = sorted(files)
        for at in range(0, len(names), 100):
            locals_ = []
            for name in names[at:at + 100]:
                local = os.path.join(tmp, name)
                with open(local, "wb") as f:
                    f.write(files[name])
                locals_.append(local)
            subprocess.run(["mcopy", "-o", "-i", mtools_target(state)] + locals_ + ["::/"], check=True,
                           env=MTOOLS_ENV, capture_output=True)


def root_entries(state):
    """Directory entries the card's root has in use (a short name takes one) and can hold."""
    image = card_image(state)
    with open(image, "rb") as f:
        f.seek(partition_start(image) * 512)
        boot = f.read(512)
        bps = int.from_bytes(boot[11:13], "little")
        reserved = int.from_bytes(boot[14:16], "little")
        fats = boot[16]
        capacity = int.from_bytes(boot[17:19], "little")
        fat_sectors = int.from_bytes(boot[22:24], "little")
        f.seek(partition_start(image) * 512 + (reserved + fats * fat_sectors) * bps)
        root = f.read(capacity * 32)
    used = sum(1 for i in range(capacity) if root[32 * i] not in (0x00, 0xE5))
    return used, capacity


def fill_root(test, state):
    """Fills the card's root folder to its last entry with a user's small files: {name: bytes}."""
    used, capacity = root_entries(state)
    files = {"U%04d.TXT" % i: b"%d\r\n" % i for i in range(capacity - used)}
    card_put(state, files)
    test.assertEqual(root_entries(state), (capacity, capacity))
    return files


def log_entries(text):
    return [(int(e.get("sec")), e.get("code"), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]


def working_copies(state):
    return [n for n in card_names(state) if n.upper().endswith((".$$$", ".UPL")) and n not in
            ("SYSTEM.XML.$$$", "NOTES.TXT.UPL", "Q.FYM.UPL", "LOG.XML.$$$")]


class UserFileNames(unittest.TestCase):
    def test_saves_and_uploads_go_on_beside_a_users_files_of_their_working_names(self):
        state = booted_state(self)
        card_put(state, {"SYSTEM.XML.$$$": USER_FILE, "NOTES.TXT.UPL": USER_FILE + b"notes"})
        controller, client = kest_on_serial(self, state)

        host_file = b"a host's file that has the name of another's working file" * 40
        self.assertEqual(set(kest.upload(client, "Q.FYM.UPL", host_file)), {0})
        notes = bytes(range(256)) * 23
        message = MESSAGE % b"Q" + b"<!-- %s -->" % (b"x" * 700)
        answers = {
            "dimming": kest.set_dimming(client, False, 40),
            "NOTES.TXT": kest.upload(client, "NOTES.TXT", notes)[-1],
            "Q.FYM": kest.upload(client, "Q.FYM", message)[-1],
        }
        self.assertEqual(answers, {"dimming": 0, "NOTES.TXT": 0, "Q.FYM": 0})
        controller.close()

        self.assertIn(b'<DIM mod="0" val="40"/>', card_read(state, "SYSTEM.XML"))
        self.assertEqual(card_read(state, "NOTES.TXT"), notes)
        self.assertEqual(card_read(state, "Q.FYM"), message)
        kept = {"SYSTEM.XML.$$$": USER_FILE, "NOTES.TXT.UPL": USER_FILE + b"notes", "Q.FYM.UPL": host_file}
        for name, data in kept.items():
            with self.subTest(kept=name):
                self.assertEqual(card_read(state, name), data)
        self.assertEqual(working_copies(state), [])
        self.assertEqual(fsck_card(card_image(state)), ([], 0))

    def test_saves_go_on_in_a_full_root_folder(self):
        # (the case, CONFIG.XML in the flash): with the mirror on, the boot's copies of CONFIG.XML
        # and the firmware image to the card come first and must take their places too.
        for why, config in (("the flash mirrored", None), ("no mirroring", b'<CFG sdmode="2"/>')):
            with self.subTest(why):
                state = booted_state(self)
                if config is not None:
                    tfs_image.add_file(state, "CONFIG.XML", config, "p")
                card_put(state, {"A.FYM": MESSAGE % b"A"})
                users = fill_root(self, state)
                before = set(card_names(state))
                controller, client = kest_on_serial(self, state)
                dimmed = kest.set_dimming(client, False, 40)
                added = kest.add_to_playlist(client, "A.FYM")
                controller.close()

                self.assertEqual(dimmed, 0)
                self.assertIsNotNone(added)
                self.assertEqual(added[0], 0)
                self.assertIn(b'<DIM mod="0" val="40"/>', card_read(state, "SYSTEM.XML"))
                playlist = ET.fromstring(card_read(state, "PLAYLIST.XML"))
                self.assertEqual([(e.get("name"), e.get("id")) for e in playlist.iter("ENT")],
                                 [("A.FYM", str(added[1]))])
                self.assertEqual(sorted(before - set(card_names(state))), [], "files went from the card")
                self.assertEqual(card_read(state, "U0000.TXT"), users["U0000.TXT"])
                self.assertEqual(fsck_card(card_image(state)), ([], 0))


class LogBound(unittest.TestCase):
    def prepared(self):
        """A card with the two messages and their logged playlist, logmax 3,000 in CONFIG.XML."""
        state = booted_state(self)
        tfs_image.add_file(state, "CONFIG.XML", b'<CFG logmax="%d" sdmode="2"/>' % LOG_MAX, "p")
        card_put(state, {"A.FYM": MESSAGE % b"A", "B.FYM": MESSAGE % b"B", "PLAYLIST.XML": PLAYLIST})
        return state

    def test_log_xml_keeps_its_maximum_whatever_the_card_holds(self):
        def users_log_copy(state):
            card_put(state, {"LOG.XML.$$$": USER_FILE})
            return {"LOG.XML.$$$": USER_FILE}

        def full_root(state):
            return fill_root(self, state)

        for why, users in (("a user's LOG.XML.$$$", users_log_copy), ("a full root folder", full_root)):
            with self.subTest(why):
                state = self.prepared()
                kept = users(state)
                started = log_entries(card_read(state, "LOG.XML"))[-1][0]
                r = run(["--state", state, "--time", "virtual", "--for", str(RUN_SECONDS)], timeout=900)
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                log = card_read(state, "LOG.XML")
                entries = log_entries(log)
                plays = [e for e in entries if e[1] == "4"]
                longest = max(len(line) + 1 for line in log.split(b"\n"))
                self.assertLessEqual(len(log), LOG_MAX + longest, "LOG.XML past its maximum")
                self.assertGreater(len(plays), 10, entries)
                self.assertGreaterEqual(plays[-1][0], started + RUN_SECONDS - 30, "the newest plays are missing")
                self.assertEqual([e[0] for e in entries], sorted(e[0] for e in entries))
                names = set(card_names(state))
                for name, data in kept.items():
                    self.assertIn(name, names)
                    self.assertEqual(hashlib.sha256(card_read(state, name)).hexdigest(),
                                     hashlib.sha256(data).hexdigest(), name)
                self.assertEqual(fsck_card(card_image(state)), ([], 0))


if __name__ == "__main__":
    unittest.main()
