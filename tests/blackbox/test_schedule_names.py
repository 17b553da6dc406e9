"""A running-schedule name in the card's SYSTEM.XML that names no schedule (the firmware image,
the identity, the logic image, the configuration): the real signfw refuses it with a LOG.XML
entry, and the flash file it names stays byte for byte as it was."""
import os
import shutil
import tempfile
import unittest

import tfs_image
from signfw_runner import StateDir, card_image
from test_boot_sequence import boot, flash_cat, mcopy_to, mtype


@unittest.skipUnless(shutil.which("mcopy") and shutil.which("mtype"), "needs mtools")
class ScheduleNames(unittest.TestCase):
    def test_a_file_that_is_no_schedule_is_never_replaced(self):
        with StateDir() as state, tempfile.TemporaryDirectory() as tmp:
            boot(state, 5)
            tfs_image.add_file(state, "GUID.DAT", b"6B29FC40-CA47-1067-B31D-00DD010662DA")
            for name in ("RW7305916.EXE", "GUID.DAT", "KM4069185.RBF", "CONFIG.XML"):
                with self.subTest(name=name):
                    before = flash_cat(state, name)
                    self.assertTrue(before, name)
                    system = os.path.join(tmp, "SYSTEM.XML")
                    with open(system, "wb") as f:
                        f.write(('<SYS>\r\n<SCH name="%s" tstamp="0"/>\r\n</SYS>\r\n' % name).encode())
                    mcopy_to(card_image(state), system, "SYSTEM.XML")
                    boot(state, 5)
                    boot(state, 5)
                    self.assertEqual(flash_cat(state, name), before)
                    log = mtype(card_image(state), "LOG.XML").decode("latin-1")
                    self.assertIn('code="3" ds="NOT A SCHEDULE %s"' % name, log)


if __name__ == "__main__":
    unittest.main()
