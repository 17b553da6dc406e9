"""A write into the flash that is refused changes nothing: no other file is deleted and nothing
is kept beside it. Through the real program in virtual time with a card, long Kest frames
(multiplier 255) on TCP 3001 and 3002; the flash read from its image file (tfs_image.py), the
card with mtools.

Each upload below is opened while the flash has room for it; before its last block another host
(port 3002) takes that room, so the flash refuses the file at its commit, answered 2:
- a legacy schedule (SECOND.OSC) keeps the one stored before (FIRST.OSC) whole. Before, the
  flash then held no .OSC at all: a refusal was taken for a success (`>= 0`);
- a translation table sent into the flash (`_FLASH\\TABLE.TNS`) keeps the card's TABLE.TNS.
  Before, the card's copy was deleted whatever the flash answered.
And with the protected drive full: a CONFIG.XML upload leaves the monitor's start-up script
"monrc" as it was (the addresses of the CONFIG.XML before it); before, monrc was rewritten with
the new addresses first and kept. A CONFIG.XML that the start-up finds in the standard drive
stays there and in force; before, it was deleted before its move and the factory file took its
place."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from test_flash_compaction import HEADER, data, upload  # noqa: E402
from test_flash_room_held import SECOND_PORT, HeldRoomTest, config  # noqa: E402
from test_kest_upload import card_read, flash_read  # noqa: E402
from test_working_copies import card_put  # noqa: E402

PIECE = 1500


class RefusedAtTheCommit(HeldRoomTest):
    def leave(self, client, left):
        """A host's file takes the flash's room for a `_FLASH\\` upload (vfmem) but `left` bytes."""
        room = int(self.status(client).get("vfmem"))
        self.assertEqual(set(upload(client, "_FLASH\\FILL.BIN", data(room - left, 5))), {0})

    def take_the_room(self, other):
        """Another host stores a file of all the room a `_FLASH\\` upload has now."""
        room = int(self.status(other).get("vfmem"))
        self.assertEqual(set(upload(other, "_FLASH\\TAKE.BIN", data(room, 6))), {0})

    def test_a_legacy_schedule_refused_at_its_commit_keeps_the_one_stored_before(self):
        state = self.booted(card=True)
        controller, client = self.start(state)
        other = self.client(controller, SECOND_PORT)
        first = bytes([1, 0, 0, 1, 0, 0, 11, 31, 23, 59, 0x7F]) + b"FIRST".ljust(21, b"\x00")
        self.assertEqual(set(kest.legacy_upload(client, 11, "FIRST", first, block_size=kest.LEGACY_BLOCK)), {0})
        self.leave(client, 8192)
        second = data(2 * kest.LEGACY_BLOCK, 7)
        self.assertEqual(kest.legacy_upload_open(client, 11, "SECOND", len(second), kest.LEGACY_BLOCK), 0)
        self.assertEqual(kest.legacy_upload_block(client, 1, second[:kest.LEGACY_BLOCK]), 0)
        self.take_the_room(other)
        self.assertEqual(kest.legacy_upload_block(client, 2, second[kest.LEGACY_BLOCK:]), 2)
        schedules = {name: entry[0] for name, entry in tfs_image.read_files(state).items() if name.endswith(".OSC")}
        self.assertEqual(schedules, {"FIRST.OSC": first})

    def test_a_translation_table_refused_at_its_commit_keeps_the_cards_copy(self):
        state = self.booted(card=True)
        on_card = data(3000, 8)
        card_put(state, {"/TABLE.TNS": on_card})
        controller, client = self.start(state)
        other = self.client(controller, SECOND_PORT)
        self.leave(client, 8192)
        table = data(2 * PIECE, 9)
        self.assertEqual(kest.upload_open(client, "_FLASH\\TABLE.TNS", len(table), PIECE), 0)
        self.assertEqual(kest.upload_block(client, 1, table[:PIECE]), 0)
        self.take_the_room(other)
        self.assertEqual(kest.upload_block(client, 2, table[PIECE:]), 2)
        controller.close()
        self.assertIsNone(flash_read(state, "TABLE.TNS"))
        self.assertEqual(card_read(state, "TABLE.TNS"), on_card, "the card's table went")


class ARefusedConfiguration(HeldRoomTest):
    def test_leaves_the_monitors_script_as_it_was(self):
        state = self.booted(card=True)
        controller, client = self.start(state)
        first = config(True).replace(b"<ENET ", b'<ADDR ip="10.1.1.1" msk="255.0.0.0"/><ENET ')
        self.assertEqual(set(upload(client, "CONFIG.XML", first)), {0})
        client.close()
        controller.close()
        before = tfs_image.read_files(state)
        self.assertIn(b"10.1.1.1", before.get("monrc", (b"",))[0])
        # The protected drive, where CONFIG.XML lives, full: the next CONFIG.XML, longer than its
        # old copy and the deleted files' space together, has no room there, even with that space
        # won back and the new copy written in the old one's place.
        erased, dead = tfs_image.standard_drive(state, protected=True)
        tfs_image.add_file(state, "PROTECTED.BIN", data(erased - 2 * HEADER, 3), "p")
        _, client = self.start(state)
        longer = dead + len(first) + 1000
        second = first.replace(b"10.1.1.1", b"10.2.2.2").replace(b"<CFG ", b'<CFG ds="%s" ' % (b"D" * longer))
        self.assertEqual(upload(client, "CONFIG.XML", second)[-1], 2)
        after = tfs_image.read_files(state)
        self.assertTrue(after["CONFIG.XML"][0] == first, "CONFIG.XML changed")
        self.assertEqual(after["monrc"][0], before["monrc"][0], "the script took the refused configuration")


class AMoveIntoAFullProtectedDrive(HeldRoomTest):
    def test_leaves_the_configuration_where_it_was(self):
        """The start-up moves a CONFIG.XML it finds in the standard drive (an older controller's
        layout) into the protected drive; one that finds no room there stays where it was, and is
        the one in force. Before, it was deleted before its add, and the boot wrote the factory
        file in its place."""
        state = self.booted(card=True)
        # Longer than the copy the protected drive held, so that no compaction makes room.
        mine = config(True).replace(b"<CFG ", b'<CFG ds="Kept"%s ' % (b" " * 600))
        tfs_image.add_file(state, "CONFIG.XML", mine)
        erased, _ = tfs_image.standard_drive(state, protected=True)
        tfs_image.add_file(state, "PROTECTED.BIN", data(erased - 2 * HEADER, 3), "p")
        _, client = self.start(state)
        self.assertEqual(self.status(client).get("ds"), "Kept")
        self.assertTrue(tfs_image.read_files(state)["CONFIG.XML"][0] == mine, "CONFIG.XML changed")


if __name__ == "__main__":
    unittest.main()
