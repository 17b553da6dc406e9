"""The SD card of a running signfw: the card image in the state folder, its --card-mb size,
and, once the controller has formatted it, what fsck.fat and mtools find on it."""
import os
import shutil
import subprocess
import unittest

from signfw_runner import StateDir, card_image, fsck_card, partition_start, run


class CardImage(unittest.TestCase):
    def test_a_new_state_folder_gets_a_sparse_card_of_the_size_asked(self):
        for mb in (100, 512):
            with self.subTest(mb=mb), StateDir() as state:
                r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", str(mb)])
                self.assertEqual(r.returncode, 0, r.stderr)
                st = os.stat(card_image(state))
                self.assertEqual(st.st_size, mb << 20)
                self.assertLess(st.st_blocks * 512, 64 << 20, "the image is sparse")

    def test_an_existing_card_keeps_its_size(self):
        with StateDir() as state:
            self.assertEqual(run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "64"]).returncode, 0)
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "512"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.path.getsize(card_image(state)), 64 << 20)
            self.assertIn("--card-mb 512: the card %s already exists and keeps its size (64 MB)" % card_image(state),
                          r.stderr)
            # The same size asked again, or none: nothing to say.
            for args in (["--card-mb", "64"], []):
                r = run(["--state", state, "--time", "virtual", "--for", "1"] + args)
                self.assertNotIn("keeps its size", r.stderr)

    def test_bad_card_sizes_get_a_message_and_exit_2(self):
        for value in ("0", "2049", "big", "-5"):
            with self.subTest(value=value):
                r = run(["--card-mb", value])
                self.assertEqual(r.returncode, 2)
                self.assertIn("--card-mb takes a size in MB, 1-2048", r.stderr)
        self.assertIn("--card-mb", run(["--help"]).stdout)


@unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("minfo"), "needs dosfstools and mtools")
class FormattedCard(unittest.TestCase):
    def test_the_card_the_controller_formatted_passes_fsck_and_mtools(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "30"], timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            image = card_image(state)
            start = partition_start(image)
            self.assertIsNotNone(start, "the controller's start-up did not format its card")
            problems, _ = fsck_card(image)
            self.assertEqual(problems, [])
            info = subprocess.run(["minfo", "-i", "%s@@%d" % (image, start * 512), "::"], capture_output=True,
                                  text=True)
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertIn('disk type="FAT16   "', info.stdout)


if __name__ == "__main__":
    unittest.main()
