"""Kest 80 08 with byte 2 = 1 removes a playlist entry and deletes its message file: it answers 0
only when the file is gone, from the store that keeps it, and 2 while it is still there. One
controller in virtual time with a card, Kest on serial port 1; each case its own message, alone in
the playlist, removed while it shows:

- a card message of three frames held 600 s each: the display has its file open to read the
  frames to come; the removal waits for the display to leave it and deletes it (answered 0, gone
  from the card). A removal that did not wait found it open and left it (answered 2).
- a `VOLATILE\\` message, kept in the flash whatever the card does: gone from the flash and from
  DIRECTORY.XML (answered 0). Before, it was looked for on the card only, answered 0 and stayed.
- a legacy control-code message (OLD.OMS, sent with the legacy command set), which the flash keeps
  too: gone from the flash and from DIRECTORY.XML (answered 0).
- a card message made read-only with mtools: answered 2, and the file is still there whole."""
import os
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, booted_state, wait_until  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_read, flash_read, mtools_target  # noqa: E402

FRAME = b'<FR ht="600"><WD x="0" y="0" w="64" h="16"><FO clr="31744"/>%s</WD></FR>'
SHOWING = b'<MS type="RGB32K">' + FRAME % b"1" + FRAME % b"2" + FRAME % b"3" + b"</MS>"
VOLATILE = b'<MS type="RGB32K">' + FRAME % b"V" + b"</MS>"
LOCKED = b'<MS type="RGB32K">' + FRAME % b"R" + FRAME % b"R2" + b"</MS>"
LEGACY = b"\x0c005\x02OLD\x03"  # form feed, hold time, the text


def kest_on_serial(test, state):
    """A controller in virtual time on the state folder and a Kest client on its serial port 1, both
    ended when the test ends."""
    controller = Controller(state, "--time", "virtual")
    test.addCleanup(controller.close)
    controller.wait_for("Executing RW7305916")
    client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=5.0)
    test.addCleanup(client.close)
    test.assertTrue(kest.end_modem_check(client.transport), "the modem check never ended")
    return controller, client


@unittest.skipUnless(shutil.which("mattrib"), "needs mtools")
class MessageRemoval(unittest.TestCase):
    def test_a_removal_with_its_file_answers_0_only_when_the_file_is_gone(self):
        state = booted_state(self)
        uploads = {"SHOWING.FYM": SHOWING, "VOLATILE\\V.FYM": VOLATILE, "LOCKED.FYM": LOCKED}
        controller, client = kest_on_serial(self, state)
        for name, data in uploads.items():
            self.assertEqual(set(kest.upload(client, name, data)), {0}, name)
        self.assertEqual(set(kest.legacy_upload(client, 5, "OLD", LEGACY)), {0})
        uploads["OLD.OMS"] = LEGACY
        controller.close()
        subprocess.run(["mattrib", "-i", mtools_target(state), "+r", "::/LOCKED.FYM"], check=True, env=MTOOLS_ENV,
                       capture_output=True)

        controller, client = kest_on_serial(self, state)
        answers = {}
        for name in uploads:
            status, entry = kest.add_to_playlist(client, name)
            self.assertEqual(status, 0, name)
            wait_until(lambda: (kest.running_message(client) or ("",))[0] == name,
                       failure="%s never showed" % name)
            answers[name] = kest.remove_from_playlist(client, name, entry, option=1)
        self.assertEqual(answers, {"SHOWING.FYM": 0, "VOLATILE\\V.FYM": 0, "LOCKED.FYM": 2, "OLD.OMS": 0})
        opened, directory, _ = kest.retrieve(client, "DIRECTORY.XML")
        self.assertEqual(opened.status, 0)
        listed = {e.get("name") for e in ET.fromstring(directory).iter("ENT")}
        controller.close()

        self.assertIsNone(card_read(state, "SHOWING.FYM"), "the showing message's file stayed")
        self.assertIsNone(flash_read(state, "VOLATILE\\V.FYM"), "the volatile message stayed in the flash")
        self.assertNotIn("VOLATILE\\V.FYM", listed)
        self.assertIsNone(flash_read(state, "OLD.OMS"), "the legacy message stayed in the flash")
        self.assertNotIn("OLD.OMS", listed)
        self.assertEqual(card_read(state, "LOCKED.FYM"), LOCKED)
        self.assertIn("LOCKED.FYM", listed)


if __name__ == "__main__":
    unittest.main()
