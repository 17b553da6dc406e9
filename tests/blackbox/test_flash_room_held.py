"""The room the controller keeps in the flash for its own files holds at every write a host's
upload makes, whatever hosts do between an upload's open and its commit: through the real
program in virtual time, with long Kest frames (multiplier 255) on TCP 3001 and 3002, with a card
and without one ("sdmode" 10). The room the controller keeps shows in what it is for (the saves,
the event log) and at a boot without a card, which says when the flash holds less; LOG.XML is
read from the flash image (tfs_image.py), STATUS.XML over Kest.

- A file replaced on a flash a host filled, without a card: while the replacement is open (all
  but its last block sent) 120 events are logged, LOG.XML beginning anew among them, and LOG.XML
  holds all 120; the upload then completes.
- Two hosts race for the last room: host A opens `_FLASH\\A.BIN` and sends all but its last
  block, host B uploads `_FLASH\\B.BIN` of the same size, each of which fits alone: one of them
  is refused (at its open or its commit) with its reason on the console, the other stored, and
  the next boot finds the room the controller keeps whole.
- A CONFIG.XML raising `logmax` to 2,000,000 on a full flash without a card is refused or taken
  with `logmax` cut (LOG.XML says so); 120 events after it, and 120 after a restart, are all in
  LOG.XML.
- A card taken out of a controller whose flash a host filled (the configuration switched to
  "sdmode" 10): the boot says the flash holds less than the controller keeps without a card, and
  every playlist add refused for it has its type 11 entry in LOG.XML (docs/kest.md).
- A file uploaded at exactly the free figure (`fmem` without a card: a plain name and a `_FLASH\\`
  name; `vfmem` with one) is replaced at the same size 20 times, and 20 more after a restart.
- On a host disk without room for a compaction's journal (a tmpfs of the test's own), the live
  files it moves, though with room for the deleted file's space: the first upload that needs a
  compaction is refused at its open, with a card and without one, its line on the console naming
  the host's disk; without a card `fmem` equals `vfmem` and `dmem` is 0.
- An upload whose name is another upload's working name (Q.BIN.UPL beside an upload of Q.BIN),
  both orders, with a card and without one, the two interleaved block by block: each upload is
  stored whole or refused at its open, with the true reason.

The tests that start from a flash a host filled share one such state for a card and one for none,
made once (a fill uploads some 9 MB over Kest) and copied for each."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from test_flash_compaction import (HEADER, MULTIPLIER, FlashTest, HostDisk, data,  # noqa: E402
                                   mount_namespace_unavailable, upload)
from test_kest_upload import flash_read  # noqa: E402
from signfw_runner import Prepared  # noqa: E402

SECOND_PORT = 3002


def config(card, logmax=None):
    return ('<CFG type="16x64RGB16M.PLARN.Xum" bseq="OFF" dlog="ON" dlogserial="ON"%s%s mult="%d">'
            '<SCRTY user="Admin" pswrd="abc" auth="OFF"/><ENET tcp_timeout="86400"/>'
            '<PORT type="TCPIP" num="3001" protocol="Kest"/><PORT type="TCPIP" num="%d" protocol="Kest"/></CFG>'
            % ("" if card else ' sdmode="10"', ' logmax="%d"' % logmax if logmax else "", MULTIPLIER,
               SECOND_PORT)).encode()


def log_text(state):
    """LOG.XML in the flash image, as written so far."""
    return tfs_image.read_files(state).get("LOG.XML", (b"",))[0].decode(errors="replace")


def event(client, name):
    """An event the controller logs: a run of a schedule file that is not there (type 6, the
    name), which changes nothing else."""
    return kest.run_schedule(client, name)


# States made once for this file's tests and copied for each (a fill takes some 9 MB over Kest).
PREPARED = Prepared()


class HeldRoomTest(FlashTest):
    def booted(self, card, disk=None):
        """A state folder whose first boot wrote the factory files: on the host disk given, else
        a copy of one booted once for all the tests of the process."""
        if disk is not None:
            return self.booted_state(disk, config(card), ("--card-mb", "16"))
        return self.booted_once(config(card), 2)

    def filled(self, card, disk=None):
        """A copy of a state booted with a card or none whose flash a host filled with its own
        files up to the room the controller keeps (made once), in a folder of the test's own or
        on the host disk given: the state and {name: data} of the host's files."""
        def make(state):
            made, stored = self.booted(card), {}
            self.in_own_controller(made, lambda controller, client: stored.update(self.fill_with_host_files(
                client)))
            subprocess.run(["cp", "-a", "--sparse=always", made, state], check=True)
            return stored
        if disk is None:
            return PREPARED.copy(self, ("filled", card), make)
        state = os.path.join(disk.folder, "state")
        return state, PREPARED.copy(self, ("filled", card), make, to=disk.outside(state))[1]

    def client(self, controller, port=3001):
        kest.wait_for_kest(controller.address, port)
        client = kest.KestClient(kest.TcpTransport(controller.address, port, timeout=30.0), multiplier=MULTIPLIER,
                                 timeout=60.0, tries=1)
        self.addCleanup(client.close)
        return client

    def assert_logged(self, state, names, what):
        text = log_text(state)
        missing = [name for name in names if 'code="6" ds="%s"' % name not in text]
        self.assertEqual(missing, [], "%s: %d of %d events not in LOG.XML" % (what, len(missing), len(names)))


class AnUploadOpen(HeldRoomTest):
    def test_a_replacement_open_leaves_the_event_log_its_room(self):
        state = self.booted(card=False)
        _, client = self.start(state)
        # LOG.XML nearly full: the events below make it begin anew once, which takes a new copy's
        # room (its newest third comes along).
        filler = "F" * 90
        n = 0
        while len(log_text(state)) < 100000 - 40 * 60:
            event(client, "%s%05d.FYQ" % (filler, n))
            n += 1
        size = 360000
        self.assertEqual(set(upload(client, "BIG.BIN", data(size, 1))), {0})
        self.fill_with_host_files(client)

        content = data(size, 2)
        blocks = [content[i:i + BLOCK] for i in range(0, size, BLOCK)]
        self.assertEqual(kest.upload_open(client, "BIG.BIN", size, BLOCK), 0)
        for number, block in enumerate(blocks[:-1], 1):
            self.assertEqual(kest.upload_block(client, number, block), 0)
        names = ["EVT%03d.FYQ" % n for n in range(120)]
        for name in names:
            event(client, name)
        self.assert_logged(state, names, "while the replacement was open")
        self.assertEqual(kest.upload_block(client, len(blocks), blocks[-1]), 0)
        self.assertTrue(flash_read(state, "BIG.BIN") == content, "BIG.BIN is not the new version")


class TwoHosts(HeldRoomTest):
    def test_racing_for_the_last_room_leave_the_controllers_room_whole(self):
        state, stored = self.filled(card=False)
        controller, a = self.start(state)
        b = self.client(controller, SECOND_PORT)
        # Room for one of the two, not for both.
        freed = min((name for name, content in stored.items() if len(content) >= 65536), key=lambda n: len(stored[n]))
        self.assertEqual(kest.delete(a, "_FLASH\\" + freed), 0)
        room = int(self.status(a).get("fmem"))
        size = room // 2 + 8192
        first, second = data(size, 1), data(size, 2)
        blocks = [first[i:i + BLOCK] for i in range(0, size, BLOCK)]
        answers_a = [kest.upload_open(a, "_FLASH\\A.BIN", size, BLOCK)]
        for number, block in enumerate(blocks[:-1], 1):
            answers_a.append(kest.upload_block(a, number, block))
        answers_b = upload(b, "_FLASH\\B.BIN", second)
        if answers_a[-1] == 0:
            answers_a.append(kest.upload_block(a, len(blocks), blocks[-1]))
        stored_a, stored_b = set(answers_a) == {0}, set(answers_b) == {0}
        self.assertEqual(stored_a + stored_b, 1, "A answered %s, B %s" % (answers_a, answers_b))
        refused = ("A.BIN", answers_a) if stored_b else ("B.BIN", answers_b)
        self.assertEqual(refused[1][-1], 2, refused)
        files = tfs_image.read_files(state)
        for name, content, whole in (("A.BIN", first, stored_a), ("B.BIN", second, stored_b)):
            self.assertEqual(name in files and files[name][0] == content, whole, name)
        said = controller.wait_for("%s on TCP port" % refused[0])
        self.assertRegex(said, r"UPLOAD (REFUSED|FAILED): (_FLASH\\)?%s on TCP port \d+: needs %d bytes, free for "
                         % (re.escape(refused[0]), size))
        a.close()
        b.close()
        controller.close()
        self.assert_boot_finds_its_room(state)


class ALargerEventLog(HeldRoomTest):
    def test_on_a_full_flash_is_refused_or_cut_and_every_event_is_logged(self):
        state, _ = self.filled(card=False)
        controller, client = self.start(state)
        answer = set(upload(client, "CONFIG.XML", config(False, logmax=2000000)))
        self.assertIn(answer, ({0}, {2}))
        names = ["EVT%03d.FYQ" % n for n in range(120)]
        for name in names:
            event(client, name)
        self.assert_logged(state, names, "after the CONFIG.XML")
        if answer == {0}:
            self.assertIn('code="3" ds="logmax 2000000 cut to ', log_text(state))
        self.assertEqual(kest.restart(client, controller.address, 3001), 0)
        again = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=30.0), multiplier=MULTIPLIER,
                                timeout=60.0, tries=1)
        self.addCleanup(again.close)
        names = ["AFTER%03d.FYQ" % n for n in range(120)]
        for name in names:
            event(again, name)
        self.assert_logged(state, names, "after a restart")


class ACardTakenOut(HeldRoomTest):
    def test_of_a_full_flash_is_said_at_the_boot_and_every_refused_save_logged(self):
        state, _ = self.filled(card=True)
        # The card goes, and a file the host had before takes all but 125,000 bytes: LOG.XML (some
        # 100 KB without a card) has room, PLAYLIST.XML less than it grows to.
        erased, dead = tfs_image.standard_drive(state)
        tfs_image.add_file(state, "EARLIER.BIN", data(erased + dead - 125000 - HEADER))
        tfs_image.add_file(state, "CONFIG.XML", config(False), "p")
        erased, dead = tfs_image.standard_drive(state)
        controller, client = self.start(state)
        said = controller.wait_for("kept without a card")
        # The figure kept is the manual's (docs/kest.md, with the factory logmax); what is free is
        # the flash image's as the boot found it, and it falls short of what is kept by no more
        # than their difference, and by no less than that less what the controller's files (LOG.XML
        # at its 100,000 bytes and the small ones) take already.
        match = re.search(r"FLASH: (\d+) bytes free, (\d+) short of the 638384 kept without a card", said)
        self.assertIsNotNone(match, said)
        free, short = int(match.group(1)), int(match.group(2))
        self.assertEqual(free, erased + dead)
        self.assertLessEqual(short, 638384 - free)
        self.assertGreater(short, 638384 - free - 120000)
        # Entries that need no file, with long names that PLAYLIST.XML escapes ("&amp;"): the
        # list outgrows the flash's room.
        answers = [kest.add_to_playlist(client, "VOLATILE\\M%03d%s.FYM" % (n, "&" * 90))[0] for n in range(250)]
        self.assertTrue(set(answers) <= {0, 2}, answers)
        refused = answers.count(2)
        self.assertGreater(refused, 0, "the flash took every add: the test shows nothing")
        logged = log_text(state).count('code="11" ds="FLASH WRITE ERROR = -2 PLAYLIST.XML"')
        self.assertEqual(logged, refused, "adds refused, and their type 11 entries")


class ReplacedAtItsOwnSize(HeldRoomTest):
    def test_a_file_of_the_free_figure_is_replaced_again_and_again_also_after_a_restart(self):
        cases = [
            # (card, the name sent, the figure that tells its room, the room left for it)
            (False, "SAME.BIN", "fmem", 300000),
            (False, "_FLASH\\SAME.BIN", "fmem", 300000),
            (True, "_FLASH\\SAME.BIN", "vfmem", 100000),
        ]
        for card, name, figure, leave in cases:
            with self.subTest(card=card, name=name):
                state = self.booted(card)
                self.in_own_controller(state, lambda controller, client: self.replace_again_and_again(
                    controller, client, state, name, figure, leave))

    def replace_again_and_again(self, controller, client, state, name, figure, leave):
        room = int(self.status(client).get(figure))
        self.assertEqual(set(upload(client, "_FLASH\\FILLER.BIN", data(room - leave - HEADER, 9))), {0})
        size = int(self.status(client).get(figure))
        self.assertLess(abs(size - leave), 4096, size)
        self.assertEqual(set(upload(client, name, data(size, 0))), {0})
        stored = name.split("\\")[-1]
        for round_ in ("before", "after"):
            if round_ == "after":
                self.assertEqual(kest.restart(client, controller.address, 3001), 0)
                client = self.client(controller)
            for n in range(1, 21):
                content = data(size, n)
                self.assertEqual(set(upload(client, name, content)), {0}, "%s: replace %d %s a restart"
                                 % (name, n, round_))
            self.assertTrue(flash_read(state, stored) == content, "the flash holds another version")


@unittest.skipIf(mount_namespace_unavailable(), mount_namespace_unavailable())
class AHostDiskWithoutRoom(HeldRoomTest):
    def test_refuses_an_upload_that_needs_a_compaction_at_its_open(self):
        for card in (True, False):
            with self.subTest(card=card):
                disk = HostDisk(24)
                self.addCleanup(disk.close)
                state, stored = self.filled(card, disk)
                outside = disk.outside(state)
                controller, client = self.start(state, prefix=disk.prefix)
                # A host file near the flash's start deleted: a compaction would move nearly the
                # whole drive, and the journal (some 4.5 MB) has 2 MB on the disk, more than the
                # deleted file's 1 MB.
                self.assertEqual(kest.delete(client, "_FLASH\\HOST0.BIN"), 0)
                disk.fill(leave=2 << 20)
                # More than the erased room: only the deleted file's space makes room for it.
                erased, _ = tfs_image.standard_drive(outside)
                size = erased + 65536
                self.assertEqual(upload(client, "_FLASH\\NEXT.BIN", data(size)), [2],
                                 "an upload needing a compaction was opened")
                self.assertEqual(upload(client, "_FLASH\\SMALL.BIN", data(1000)), [2])
                # NEXT.BIN's line on the console names the host's disk, once (with a card the
                # debug log's echo puts it there).
                said = controller.wait_for("SMALL.BIN on TCP port 3001")
                self.assertRegex(said, r"UPLOAD REFUSED: _FLASH\\NEXT\.BIN on TCP port 3001: needs %d bytes, "
                                 r"[^\r\n]*; no room on the host disk for a compaction" % size)
                self.assertEqual(said.count("UPLOAD REFUSED: _FLASH\\NEXT.BIN"), 1)
                status = self.status(client)
                if not card:
                    self.assertEqual((status.get("fmem"), status.get("dmem")), (status.get("vfmem"), "0"))
                files = tfs_image.read_files(outside)
                for name, content in stored.items():
                    if name != "HOST0.BIN":
                        self.assertTrue(files[name][0] == content, name)
                client.close()
                controller.close()


class WorkingNames(HeldRoomTest):
    def test_an_upload_of_another_uploads_working_name_is_stored_or_refused_at_its_open(self):
        for card in (True, False):
            for first, second in (("Q.BIN", "Q.BIN.UPL"), ("Q.BIN.UPL", "Q.BIN")):
                for last in (first, second):
                    with self.subTest(card=card, first=first, second=second, committed_first=last):
                        self.interleave(card, first, second, last)

    def interleave(self, card, first, second, last):
        """Host A opens the first name, host B the second; each sends its first block, then the
        one named last sends its last block first."""
        state = self.booted(card)
        self.in_own_controller(state, lambda controller, a: self.interleaved(controller, a, first, second, last))

    def interleaved(self, controller, a, first, second, last):
        b = self.client(controller, SECOND_PORT)
        hosts = {first: a, second: b}
        contents = {first: data(2 * 246, 1), second: data(2 * 246, 2)}
        answers = {name: [kest.upload_open(hosts[name], name, 2 * 246, 246)] for name in (first, second)}
        order = (1, first), (1, second), (2, last), (2, first if last == second else second)
        for number, name in order:
            if answers[name][-1] == 0:
                answers[name].append(kest.upload_block(hosts[name], number,
                                                       contents[name][(number - 1) * 246:number * 246]))
        self.assertEqual(answers[first], [0, 0, 0], first)
        self.assertIn(answers[second], ([0, 0, 0], [2]), second)
        for name, content in contents.items():
            if answers[name] == [0, 0, 0]:
                opened, back, _ = kest.retrieve(a, name)
                self.assertEqual((opened.status, back), (0, content), name)
        if answers[second] == [2]:
            said = controller.wait_for("UPLOAD REFUSED: %s on TCP port %d" % (second, SECOND_PORT))
            self.assertIn("another host's upload is writing its working file under that name", said)
        b.close()


BLOCK = MULTIPLIER * 255 - 9

if __name__ == "__main__":
    unittest.main()
