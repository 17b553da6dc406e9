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
- a card message made read-only with mtools: answered 2, and the file is still there whole.

In real time the display may keep a message for longer than any wait of the removal's: here the
host sets the sign idle (display mode 7), which leaves the message on screen, its file open, until
the host sets normal operation again. A host removes the message on screen, each an entry added
with the option to delete its file: with 80 08 byte 2 = 0, and with the legacy stop (07). Once the
display has left the message (the message showing changes), its file is gone from the card.
Before, the removal waited a second for the display, answered 0 when it had not left and
never deleted the file: it stayed on the card for good. A read-only message removed so is
answered 2, LOG.XML names it, and it stays.

A deletion that waits for the display is for the file the name had when it was asked for: in
virtual time, each message on screen (red frames) while the sign is idle, the host removes it with
its file, or deletes it (80 04), and then sends a new copy of it (blue frames, waiting as
NAME.TMP for the display) or lists the name again, or both; once the display has left the message,
what the host was told last stands: the new copy is the file and plays, a name listed again keeps
its file and plays it, and a removal alone (also one sent after the new copy) takes its files.
Before, every file of the name went at the display's leave, the new copy and a listed one too. A
`_FLASH\\` message, read in place by the display, alike: its new copy is the name's file at once
(answered 0) and stays once the display has left the old one, which a removal alone takes. That
a removal answers at once, without first waiting for the display to close the file, is bounded in
the controller's own ticks, where no load of the host can reach it
(tests/system/message_removal_test.cpp)."""
import os
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, booted_state, wait_until  # noqa: E402
from test_kest_upload import MTOOLS_ENV, card_read, flash_read, mtools_target  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402

FRAME = b'<FR ht="600"><WD x="0" y="0" w="64" h="16"><FO clr="31744"/>%s</WD></FR>'
SHOWING = b'<MS type="RGB32K">' + FRAME % b"1" + FRAME % b"2" + FRAME % b"3" + b"</MS>"
VOLATILE = b'<MS type="RGB32K">' + FRAME % b"V" + b"</MS>"
LOCKED = b'<MS type="RGB32K">' + FRAME % b"R" + FRAME % b"R2" + b"</MS>"
LEGACY = b"\x0c005\x02OLD\x03"  # form feed, hold time, the text
# Shown between the removed messages: its frames change every second.
BASE = (b'<MS type="RGB32K">' + b''.join(b'<FR ht="1"><WD x="0" y="0" w="64" h="16"><FO clr="992"/>%s</WD></FR>' % t
                                         for t in (b"B1", b"B2")) + b"</MS>")
# A new copy of a message: its one frame in blue.
NEW_COPY = b'<MS type="RGB32K">' + b'<FR ht="600"><WD x="0" y="0" w="64" h="16"><FO clr="31"/>N</WD></FR></MS>'
IDLE, NORMAL = 7, 0  # display modes: idle keeps the message on screen and does nothing else
DELETE_FILE = 1  # the entry's option: delete its file when it is removed


def log_entries(text):
    """(code, ds) of every entry of a LOG.XML text."""
    return [(int(e.get("code")), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]


def stored(state, name):
    """The file of a message name in its store: the flash's for a `_FLASH\\` name, else the card's."""
    return flash_read(state, name[7:]) if name.startswith("_FLASH\\") else card_read(state, name)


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

    def test_in_real_time_a_removed_messages_file_goes_once_the_display_has_left_it(self):
        state = booted_state(self)
        removals = {
            "GONE.FYM": lambda client, entry: kest.remove_from_playlist(client, "GONE.FYM", entry),
            "STOPPED.FYM": lambda client, entry: kest.legacy_status(client, b"\x07\x00" + kest.legacy_name("STOPPED", 21)),
            "KEPT.FYM": lambda client, entry: kest.remove_from_playlist(client, "KEPT.FYM", entry),
        }
        controller, client = kest_on_serial(self, state)
        for name, data in [("BASE.FYM", BASE)] + [(name, SHOWING) for name in removals]:
            self.assertEqual(set(kest.upload(client, name, data)), {0}, name)
        controller.close()
        subprocess.run(["mattrib", "-i", mtools_target(state), "+r", "::/KEPT.FYM"], check=True, env=MTOOLS_ENV,
                       capture_output=True)

        controller = Controller(state)
        self.addCleanup(controller.close)
        kest.wait_for_kest(controller.address, 3001)

        def connect():
            # A connection of its own for each message (the port serves one at a time): one left
            # without traffic while a wait fails is closed by the controller.
            client = kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=5.0)
            self.addCleanup(client.close)
            return client

        client = connect()
        self.assertEqual(kest.add_to_playlist(client, "BASE.FYM")[0], 0)
        answers = {}
        for name, remove in removals.items():
            client.close()
            with self.subTest(message=name):
                client = connect()
                status, entry = kest.add_to_playlist(client, name, option=DELETE_FILE, mode=3)
                self.assertEqual(status, 0)
                wait_until(lambda: (kest.running_message(client) or ("",))[0] == name, failure="%s never showed" % name)
                self.assertEqual(kest.set_display_mode(client, IDLE), 0)
                answers[name] = remove(client, entry)
                self.assertIsNotNone(card_read(state, name), "the display still shows it: its file is still there")
                self.assertEqual(kest.set_display_mode(client, NORMAL), 0)
                wait_until(lambda: (kest.running_message(client) or (name,))[0] not in ("", name),
                           failure="the display never left %s" % name)
                if name != "KEPT.FYM":
                    wait_until(lambda: card_read(state, name) is None,
                               failure="%s stayed on the card after the display had left it" % name)
        self.assertEqual(answers, {"GONE.FYM": 0, "STOPPED.FYM": 0, "KEPT.FYM": 2})
        controller.close()

        self.assertEqual(card_read(state, "KEPT.FYM"), SHOWING)
        logged = log_entries(card_read(state, "LOG.XML"))
        self.assertTrue([ds for code, ds in logged if code == 11 and "KEPT.FYM" in ds],
                        "LOG.XML does not say KEPT.FYM was not deleted: %s" % logged[-5:])


def pipelined(client, *payloads):
    """Sends the requests one after the other without waiting, as a host that queues its
    commands does, and returns their replies' payloads (None for one that never came)."""
    tags = []
    for payload in payloads:
        client.request(kest.DATA, payload, expect_reply=False)
        tags.append(client.tag)
    replies = {}
    while len(replies) < len(tags):
        reply = client.read_reply(timeout=30)
        if reply is None:
            break
        if reply.tag in tags and len(reply.payload) >= 3:
            replies[reply.tag] = reply.payload
    return [replies.get(tag) for tag in tags]


@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
class RemovedAndAddedAgain(unittest.TestCase):
    def test_a_name_added_again_after_its_removal_with_the_file_finds_what_the_removal_left(self):
        """A host removes the message showing with its file (80 08, byte 2 = 1) and adds the name
        again in its next request, sent at once. While the sign plays messages the removal makes
        the display move on from it at once, and answers once the file is gone: the add answers 1
        (no such file), and the file is gone from its store, on the card and in the flash alike.
        While the sign is idle the display keeps the message on screen, the file waits for it, and
        the name added again keeps it: the add answers 0 and the message plays again once the sign
        plays again. Before, what the add found depended on whether the display had left the
        message first: sent at once, the add answered 0 and kept the file in both modes."""
        state = booted_state(self)
        controller, client = kest_on_serial(self, state)
        cases = [
            # (name, display mode while it is removed, the add's answer, the file left)
            ("CARD.FYM", NORMAL, 1, None),
            ("_FLASH\\FLASH.FYM", NORMAL, 1, None),
            ("IDLE.FYM", IDLE, 0, SHOWING),
            ("_FLASH\\IDLE.FYM", IDLE, 0, SHOWING),
        ]
        for name, mode, added, left in cases:
            with self.subTest(message=name, mode=mode):
                self.assertEqual(set(kest.upload(client, name, SHOWING)), {0})
                status, entry = kest.add_to_playlist(client, name, mode=3)
                self.assertEqual(status, 0)
                wait_until(lambda: (kest.running_message(client) or ("",))[0] == name, failure="%s never showed" % name)
                self.assertEqual(kest.set_display_mode(client, mode), 0)
                remove = bytes([0x80, 8, 1]) + kest.name_field(name) + struct.pack("<I", entry)
                removed, again = pipelined(client, remove, kest.add_request(name))
                self.assertEqual([removed[2], again[2]], [0, added])
                self.assertEqual(stored(state, name), left)
                self.assertEqual(kest.set_display_mode(client, NORMAL), 0)
                if added == 0:
                    # Its new entry shows once the display has left the message (and its file's
                    # deletion with it, the name being listed).
                    entry = struct.unpack_from("<I", again, 3)[0]
                    wait_until(lambda: (kest.running_message(client) or ("", 0))[:2] == (name, entry),
                               failure="%s never played again" % name)
                    self.assertEqual(kest.remove_from_playlist(client, name), 0)
                    self.assertEqual(stored(state, name), left, "the name added again lost its file")


def frame_colours(state):
    """(red, blue) lit pixels of the newest frame."""
    try:
        with Image.open(os.path.join(state, "frame.png")) as loaded:
            pixels = list(loaded.convert("RGB").getdata())
    except (OSError, ValueError):
        return 0, 0
    return (sum(1 for r, g, b in pixels if r >= 200 and g < 40 and b < 40),
            sum(1 for r, g, b in pixels if b >= 200 and r < 40 and g < 40))


@needs_pillow
class DeletionByIdentity(unittest.TestCase):
    def test_a_deletion_that_waits_for_the_display_takes_only_the_file_it_was_for(self):
        state = booted_state(self)
        _, client = kest_on_serial(self, state)
        self.assertEqual(set(kest.upload(client, "BASE.FYM", BASE)), {0})
        self.assertEqual(kest.add_to_playlist(client, "BASE.FYM")[0], 0)

        def remove(name, entry):
            self.assertEqual(kest.remove_from_playlist(client, name, entry), 0)

        def upload(name, entry):
            self.assertEqual(set(kest.upload(client, name, NEW_COPY)), {0})

        def list_again(name, entry):
            status, again = kest.add_to_playlist(client, name)
            self.assertEqual(status, 0)
            return again

        def delete(name, entry):
            self.assertEqual(kest.delete(client, name), 0)

        # (name, the host's steps while the message shows, its file once the display has left it,
        # whether it plays again)
        cases = [
            ("ALONE.FYM", [remove], None, False),
            ("RENEWED.FYM", [remove, upload, list_again], NEW_COPY, True),
            ("RELISTED.FYM", [remove, list_again], SHOWING, True),
            ("REPLACED.FYM", [delete, upload], NEW_COPY, False),
            ("AFTER.FYM", [upload, remove], None, False),
            ("AGAIN.FYM", [upload, remove, list_again], NEW_COPY, True),
            # The flash's messages, read in place by the display: a new copy is a new file of the
            # name at once, and the deletion that waited is for the file the name had before.
            ("_FLASH\\ALONE.FYM", [remove], None, False),
            ("_FLASH\\RENEWED.FYM", [remove, upload], NEW_COPY, False),
            ("_FLASH\\REPLACED.FYM", [delete, upload], NEW_COPY, False),
        ]
        for name, steps, left, plays in cases:
            with self.subTest(message=name):
                self.assertEqual(set(kest.upload(client, name, SHOWING)), {0})
                status, entry = kest.add_to_playlist(client, name, option=DELETE_FILE, mode=3)
                self.assertEqual(status, 0)
                wait_until(lambda: (kest.running_message(client) or ("",))[0] == name, failure="%s never showed" % name)
                self.assertEqual(kest.set_display_mode(client, IDLE), 0)
                again = None
                for step in steps:
                    again = step(name, entry) or again
                shown = NEW_COPY if name.startswith("_FLASH") and upload in steps else SHOWING
                self.assertEqual(stored(state, name), shown, "the display still shows it")
                self.assertEqual(kest.set_display_mode(client, NORMAL), 0)
                if plays:
                    wait_until(lambda: (kest.running_message(client) or ("", 0))[:2] == (name, again),
                               failure="%s never played again" % name)
                    colour = 1 if left == NEW_COPY else 0
                    wait_until(lambda: frame_colours(state)[colour] > 0, failure="%s showed other frames" % name)
                    # Out of the way of the next case's message (its frames are long).
                    self.assertEqual(kest.remove_from_playlist(client, name, again), 0)
                else:
                    wait_until(lambda: (kest.running_message(client) or (name,))[0] not in ("", name),
                               failure="the display never left %s" % name)
                self.assertEqual(stored(state, name), left)
                self.assertIsNone(stored(state, name[:-4] + ".TMP"), "the new copy still waits")
        opened, text, _ = kest.retrieve(client, "LOG.XML")
        self.assertEqual(opened.status, 0)
        unshown = [ds for code, ds in log_entries(text) if code == 3]
        self.assertEqual(unshown, [], "messages listed and not shown")


if __name__ == "__main__":
    unittest.main()
