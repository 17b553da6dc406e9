"""A card that takes no write: from a moment the test chooses, every write of the program to its
card image fails (EIO), as a worn-out card or a failing host disk does
(tests/support/card_write_refusal.c, preloaded). A host's delete, rename and upload to the card
are each answered with a failure, never 0, and the controller runs on and answers a ping. Once
the card takes writes again, an upload is answered 0, and the changes refused before stay
undone: the controller gives every file back as it was, and the card image (read with mtools once
the controller has stopped) holds them so, which fsck.fat finds clean. Before, the delete, the
rename and a small upload were answered 0 while the card stayed as it was, and a refused change
reached the card with the next one the card took."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import ci  # noqa: E402
import kest_client as kest  # noqa: E402
from signfw_runner import SIGNFW, Controller, booted_state, card_image, fsck_card, repeating  # noqa: E402
from test_kest_upload import card_names, card_read  # noqa: E402

KEEP = repeating(3000, 7, 1, 251)
GONE = repeating(2500, 5, 2, 241)
MOVE = repeating(4100, 3, 3, 239)
NEW = repeating(9000, 11, 4, 253)
SMALL = repeating(300, 13, 5, 247)  # less than a sector: its data wait in the caches for the commit


def refusal_shim():
    """The preload that makes the card refuse writes: named by SIGNFW_CARD_REFUSAL (CTest sets it),
    else the test build's, beside the program."""
    named = os.environ.get("SIGNFW_CARD_REFUSAL")
    if named:
        return named
    beside = os.path.join(os.path.dirname(os.path.abspath(SIGNFW)), "tests", "card_write_refusal.so")
    return beside if os.path.exists(beside) else None


@unittest.skipUnless(shutil.which("mtype") and shutil.which("fsck.fat"), "needs mtools and fsck.fat")
class CardRefusingWrites(unittest.TestCase):
    def test_changes_to_a_card_that_takes_no_write_are_not_answered_done(self):
        shim = refusal_shim()
        if not ci.have(self, shim is not None and os.path.exists(shim),
                       "needs the card refusal preload (SIGNFW_CARD_REFUSAL, built by the test build)"):
            return
        state = booted_state(self)
        switch = os.path.join(os.path.dirname(state), "card-refuses")
        controller = Controller(state, "--time", "virtual",
                                prefix=["env", "LD_PRELOAD=" + shim, "SIGNFW_CARD_REFUSAL_SWITCH=" + switch])
        self.addCleanup(controller.close)
        controller.wait_for("Executing RW7305916")
        kest.wait_for_kest(controller.address, 3001)
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=10.0), timeout=20.0, tries=1)
        self.addCleanup(client.close)
        for name, data in (("KEEP.BIN", KEEP), ("GONE.BIN", GONE), ("MOVE.BIN", MOVE)):
            self.assertEqual(kest.upload(client, name, data)[-1], 0, name)

        with open(switch, "w"):
            pass
        changes = [
            ("a delete", lambda: [kest.delete(client, "GONE.BIN")]),
            ("a rename", lambda: [kest.rename(client, "MOVE.BIN", "MOVED.BIN")]),
            ("an upload of a new file", lambda: kest.upload(client, "NEW.BIN", NEW)),
            ("an upload of a new file of less than a sector", lambda: kest.upload(client, "SMALL.BIN", SMALL)),
            ("an upload of a new copy of a file", lambda: kest.upload(client, "KEEP.BIN", NEW)),
        ]
        answered_done = []
        for what, change in changes:
            statuses = change()
            self.assertNotIn(None, statuses, "%s was not answered" % what)
            if statuses[-1] == 0:
                answered_done.append(what)
        self.assertEqual(answered_done, [], "answered 0 by a card that took no write")
        self.assertIsNotNone(client.ping(), "the controller no longer answers")

        os.remove(switch)
        self.assertEqual(kest.upload(client, "LATER.BIN", SMALL)[-1], 0, "an upload once the card takes writes")
        kept = (("KEEP.BIN", KEEP), ("GONE.BIN", GONE), ("MOVE.BIN", MOVE), ("LATER.BIN", SMALL))
        for name, data in kept:
            self.assertEqual(kest.retrieve(client, name)[1], data, "%s as the controller gives it" % name)
        client.close()
        controller.close()

        for name, data in kept:
            self.assertEqual(card_read(state, name), data, name)
        names = card_names(state)
        for name in ("MOVED.BIN", "NEW.BIN", "SMALL.BIN"):
            self.assertNotIn(name, names)
        lines, status = fsck_card(card_image(state))
        self.assertEqual(status, 0, lines)


if __name__ == "__main__":
    unittest.main()
