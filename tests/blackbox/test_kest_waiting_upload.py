"""An upload of the message that is showing waits as NAME.TMP and takes the name NAME.FYM when
the display leaves the message: also when its playlist entry is removed first, and at the next
start when the display does not load it (standby). Seen through an independent Kest client on
uart0 of the real signfw in virtual time (the message holds its frame for 6000 s, so it is still
showing when the next request comes); the files are read back through Kest retrievals and the
card checks clean with fsck.fat afterwards."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, fsck_card, run, wait_until  # noqa: E402
from test_kest_state_kept import serial_client  # noqa: E402


def message(text):
    return ('<MS type="RGB32K"><FR ht="6000"><WD x="0" y="0" w="256" h="64"><JS h="C"/><JS v="M"/>'
            '<FO clr="31744"/>%s</WD></FR></MS>' % text).encode()


FIRST, SECOND, THIRD = message("FIRST"), message("SECOND"), message("THIRD")


@unittest.skipUnless(shutil.which("fsck.fat"), "needs dosfstools")
class WaitingUpload(unittest.TestCase):
    def card_file(self, client, name):
        return kest.retrieve(client, name)[1]

    def show(self, client):
        self.assertEqual(kest.add_to_playlist(client, "NEWS.FYM", mode=1)[0], 0)
        self.assertTrue(wait_until(lambda: (kest.running_message(client) or ("",))[0] == "NEWS.FYM"),
                        "NEWS.FYM never showed")

    def test_the_waiting_upload_takes_its_name_when_the_entry_goes_and_at_the_next_start(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with Controller(state, "--time", "virtual") as controller:
                controller.wait_for("Executing RW7305916")
                client = serial_client(state)
                try:
                    self.assertEqual(set(kest.upload(client, "NEWS.FYM", FIRST)), {0})
                    self.show(client)
                    # Showing: the new bytes wait under the swap name.
                    self.assertEqual(set(kest.upload(client, "NEWS.FYM", SECOND)), {0})
                    self.assertEqual(self.card_file(client, "NEWS.TMP"), SECOND)
                    self.assertEqual(self.card_file(client, "NEWS.FYM"), FIRST)
                    # The entry goes before the display loads the message again.
                    self.assertEqual(kest.remove_from_playlist(client, "NEWS.FYM"), 0)
                    self.assertTrue(wait_until(lambda: self.card_file(client, "NEWS.FYM") == SECOND),
                                    "the upload never took the message's name")
                    self.assertIsNone(self.card_file(client, "NEWS.TMP"))

                    # Showing again; an upload waits, and the display goes to standby: no load
                    # takes the waiting file, the next start does.
                    self.show(client)
                    self.assertEqual(set(kest.upload(client, "NEWS.FYM", THIRD)), {0})
                    self.assertEqual(kest.set_display_mode(client, 1), 0)
                    self.assertEqual(self.card_file(client, "NEWS.TMP"), THIRD)
                    self.assertEqual(kest.reset_display(client), 0)
                finally:
                    client.close()
                controller.wait_for("Executing RW7305916", count=2, timeout=60)
                client = serial_client(state)
                try:
                    self.assertEqual(kest.running_message(client)[0], "STANDBY")
                    self.assertEqual(self.card_file(client, "NEWS.FYM"), THIRD)
                    self.assertIsNone(self.card_file(client, "NEWS.TMP"))
                finally:
                    client.close()
            self.assertEqual(fsck_card(card_image(state)), ([], 0))


if __name__ == "__main__":
    unittest.main()
