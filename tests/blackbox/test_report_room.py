"""The reports fit their part of the flash's room whatever a host stores: through the real program
in virtual time, long Kest frames (multiplier 255) on TCP 3001, the flash read from its image
file (tfs_image.py).

- Without a card ("sdmode" 10): a host's 9,400 one-byte files and a file of the rest of the room
  an upload had (`fmem`), then a restart. DIRECTORY.XML, a line per file, would be some 480 KB:
  the console says it is not kept in the flash, the flash holds no copy of it, and a retrieval
  builds it whole. 1,500 events follow, LOG.XML beginning anew among them: the last 200 are all
  in LOG.XML. Before, the restart stored that DIRECTORY.XML in the room kept for the saves and
  none of the last 200 reached LOG.XML.
- With a card: a host's file of all the room a `_FLASH\\` upload had (`vfmem`), 2,450 one-byte
  files in a card folder, a restart: each of 100 dimmings then changes at most 3 of the flash
  image's 4 KB pages (its SYSTEM.XML record and the old copy's deletion mark). Before, a
  DIRECTORY.XML of 138 KB took that room and the first dimmings compacted the flash: one of them
  rewrote 1,300 pages.
- A host's file of 1 MB under a report's name (`_FLASH\\DIAGNOSTICS.XML`), past the reports'
  part, without a card: the next upload still finds the room a host has (100 KB stored, `fmem`
  above 0). Counted past their part, the reports would leave hosts no room at all.

The host's 9,400 files are written into the flash image between two boots, each within the room
an upload had (9,400 uploads over Kest would cost a sync each)."""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from test_flash_compaction import MULTIPLIER, FlashTest, data, record, upload  # noqa: E402
from test_kest_upload import MTOOLS_ENV, mtools_target  # noqa: E402
from test_flash_room_held import log_text  # noqa: E402

PAGE = 4096


def card_config():
    return ('<CFG type="16x64RGB16M.PLARN.Xum" bseq="OFF" mult="%d"><SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
            '<ENET tcp_timeout="86400"/></CFG>' % MULTIPLIER).encode()


def pages_changed(before, after):
    return sum(1 for at in range(0, len(after), PAGE) if after[at:at + PAGE] != before[at:at + PAGE])


class ReportsWithinTheirPart(FlashTest):
    def test_many_host_files_leave_the_event_log_its_room_without_a_card(self):
        state = self.booted_state()
        controller, client = self.start(state)
        room = int(self.status(client).get("fmem"))
        client.close()
        controller.close()
        files = {"H%04d.BIN" % n: b"h" for n in range(9400)}
        tfs_image.add_files(state, files)
        tfs_image.add_file(state, "FILL.BIN", data(room - len(files) * record(1)))

        controller, client = self.start(state)
        names = ["%s%04d.FYQ" % ("E" * 80, n) for n in range(1500)]
        for name in names:
            kest.run_schedule(client, name)
        text = log_text(state)
        missing = [name for name in names[-200:] if 'code="6" ds="%s"' % name not in text]
        self.assertEqual(len(missing), 0, "%d of the last 200 events not in LOG.XML" % len(missing))
        self.assertIn('code="8" ds="LOG.XML"', text, "LOG.XML never began anew: the test shows nothing")

        self.assertIn("DIRECTORY.XML: ", controller.wait_for("not kept in the flash"))
        self.assertNotIn("DIRECTORY.XML", tfs_image.read_files(state), "a stale DIRECTORY.XML stayed")
        directory = kest.retrieve(client, "DIRECTORY.XML")
        self.assertEqual(directory[0].status, 0)
        listed = {e.get("name") for e in ET.fromstring(directory[1]).iter("ENT")}
        self.assertLessEqual(set(files) | {"FILL.BIN"}, listed)

    def test_many_card_files_leave_each_dimming_a_record_of_the_flash(self):
        state = self.booted_state(configuration=card_config(), options=("--card-mb", "16"))
        controller, client = self.start(state)
        room = int(self.status(client).get("vfmem"))
        self.assertEqual(set(upload(client, "_FLASH\\FILL.BIN", data(room))), {0})
        client.close()
        controller.close()
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for n in range(2450):
                paths.append(os.path.join(folder, "F%04d.TXT" % n))
                with open(paths[-1], "wb") as f:
                    f.write(b"c")
            subprocess.run(["mmd", "-i", mtools_target(state), "::/MANY"], check=True, env=MTOOLS_ENV)
            subprocess.run(["mcopy", "-i", mtools_target(state)] + paths + ["::/MANY/"], check=True, env=MTOOLS_ENV)

        _, client = self.start(state)
        image = os.path.join(state, "flash.img")
        with open(image, "rb") as f:
            before = f.read()
        changed = []
        for n in range(100):
            self.assertEqual(kest.set_dimming(client, False, 20 + n % 80), 0, "dimming %d" % n)
            with open(image, "rb") as f:
                after = f.read()
            changed.append(pages_changed(before, after))
            before = after
        self.assertLessEqual(max(changed), 3, "pages of the flash each dimming changed: %s" % changed)

    def test_a_host_file_under_a_reports_name_leaves_hosts_their_room(self):
        state = self.booted_state()
        _, client = self.start(state)
        self.assertEqual(set(upload(client, "_FLASH\\DIAGNOSTICS.XML", data(1000000))), {0})
        self.assertGreater(int(self.status(client).get("fmem")), 100000)
        self.assertEqual(set(upload(client, "_FLASH\\AFTER.BIN", data(100000, 1))), {0})
        self.assertEqual(tfs_image.read_files(state)["AFTER.BIN"][0], data(100000, 1))


if __name__ == "__main__":
    unittest.main()
