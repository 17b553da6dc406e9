"""Kest file management on serial port 1, seen by an independent client on the uart0
pseudo-terminal: rename and delete on the SD card (placed and checked with mtools) and in the
boot monitor's flash (placed in the flash image, checked with `signfw flash`), the refused
names, and the running message's name. The controller runs in virtual time."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import SIGNFW, Controller, StateDir, card_image, partition_start, run  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
CONFIG = '<CFG dlog="ON"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'

CARD_FILES = {
    "OLD.TXT": b"old text\r\n" * 40,
    "TAKEN.TXT": b"another file",
    "FOLDER/IN.TXT": bytes(range(256)) * 3,
    "GONE.TXT": b"to be deleted",
    "RET/DATA.BIN": bytes((i * 7 + 3) % 256 for i in range(1000)),
    "RET/EMPTY.TXT": b"",
    "VOLATILE/V.BIN": b"the card's copy",
}
FLASH_FILES = {
    "F1.BIN": bytes(range(200)),
    "TOEXE.BIN": b"\x7fELF" + bytes(60),
    "FLONLY.BIN": b"flash only",
    "KEEP.BIN": b"kept",
    "TAKEN.BIN": b"taken",
    "FR.BIN": bytes(range(256)) * 2 + b"tail",
    "VOLATILE\\V.BIN": b"the flash copy",
    "VOLATILE\\old.bin": b"kept so by an earlier build",
}
FLASH_TIME = 1234567890


def mtools_target(state):
    image = card_image(state)
    return "%s@@%d" % (image, partition_start(image) * 512)


def card_read(state, name):
    """The card file's bytes, None when it is not there."""
    r = subprocess.run(["mtype", "-i", mtools_target(state), "::/" + name], capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def flash_listing(state):
    """{name: flag letters} of the live flash files."""
    out = subprocess.run([SIGNFW, "--state", state, "flash", "ls"], capture_output=True, text=True).stdout
    files = {}
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 6:  # name, size, data, [flags], address, date, time
            files[fields[0]] = fields[3] if len(fields) == 7 else ""
    return files


def flash_read(state, name):
    r = subprocess.run([SIGNFW, "--state", state, "flash", "cat", name], capture_output=True)
    return r.stdout if r.returncode == 0 else None


class FileManagement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        r = run(["--state", cls.state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
        assert r.returncode == 0, r.stdout + r.stderr
        tfs_image.add_file(cls.state, "CONFIG.XML", CONFIG.encode("utf-8"), "p")
        for name, data in FLASH_FILES.items():
            tfs_image.add_file(cls.state, name, data, mtime=FLASH_TIME)
        target = mtools_target(cls.state)
        for folder in ("FOLDER", "RET", "VOLATILE"):
            subprocess.run(["mmd", "-i", target, "::/" + folder], check=True, env=MTOOLS_ENV, capture_output=True)
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in CARD_FILES.items():
                local = os.path.join(tmp, "f")
                with open(local, "wb") as f:
                    f.write(data)
                subprocess.run(["mcopy", "-o", "-i", target, local, "::/" + name], check=True, env=MTOOLS_ENV,
                               capture_output=True)
        cls.controller = Controller(cls.state, "--time", "virtual")
        cls.controller.wait_for("Executing RW7305916")
        cls.client = kest.KestClient(kest.SerialTransport(os.path.join(cls.state, "uart0")), timeout=2.0)
        assert kest.end_modem_check(cls.client.transport), "the modem check never ended"
        for _ in range(10):
            if cls.client.ping() is not None:
                break
        cls.client.timeout = 1.0

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def test_rename_on_the_card(self):
        state, client = self.state, self.client
        old = CARD_FILES["OLD.TXT"]
        cases = [
            # (old, new, option, status, what the card then holds: {name: bytes or None})
            ("OLD.TXT", "NEW.TXT", 1, 6, {"OLD.TXT": old, "NEW.TXT": None}),
            ("OLD.TXT", "OLD.TXT", 0, 0, {"OLD.TXT": old}),
            ("OLD.TXT", "NEW.TXT", 0, 0, {"OLD.TXT": None, "NEW.TXT": old}),
            ("OLD.TXT", "OTHER.TXT", 0, 1, {"OLD.TXT": None, "OTHER.TXT": None}),
            ("NEW.TXT", "TAKEN.TXT", 0, 1, {"NEW.TXT": old, "TAKEN.TXT": CARD_FILES["TAKEN.TXT"]}),
            ("FOLDER\\IN.TXT", "FOLDER\\OUT.TXT", 0, 0,
             {"FOLDER/IN.TXT": None, "FOLDER/OUT.TXT": CARD_FILES["FOLDER/IN.TXT"]}),
        ]
        for old_name, new_name, option, status, after in cases:
            with self.subTest(old=old_name, new=new_name, option=option):
                self.assertEqual(kest.rename(client, old_name, new_name, option), status)
                for name, data in after.items():
                    self.assertEqual(card_read(state, name), data, name)

    def test_rename_in_flash(self):
        state, client = self.state, self.client
        f1 = FLASH_FILES["F1.BIN"]
        cases = [
            # (old, new, status, {name: bytes or None} in flash afterwards)
            ("_FLASH\\F1.BIN", "F2.BIN", 1, {"F1.BIN": f1, "F2.BIN": None}),
            ("_FLASH\\MISSING.BIN", "_FLASH\\M2.BIN", 1, {"M2.BIN": None}),
            ("_FLASH\\F1.BIN", "_FLASH\\F2.BIN", 0, {"F1.BIN": None, "F2.BIN": f1}),
            ("_FLASH\\F2.BIN", "_FLASH\\F2.BIN", 0, {"F2.BIN": f1}),
            ("_FLASH\\F2.BIN", "_FLASH\\TAKEN.BIN", 1, {"F2.BIN": f1, "TAKEN.BIN": FLASH_FILES["TAKEN.BIN"]}),
            ("_FLASH\\TOEXE.BIN", "_FLASH\\APP.EXE", 0, {"TOEXE.BIN": None, "APP.EXE": FLASH_FILES["TOEXE.BIN"]}),
        ]
        for old_name, new_name, status, after in cases:
            with self.subTest(old=old_name, new=new_name):
                self.assertEqual(kest.rename(client, old_name, new_name), status)
                for name, data in after.items():
                    self.assertEqual(flash_read(state, name), data, name)
        flags = flash_listing(state)
        self.assertEqual(sorted(flags["APP.EXE"]), sorted("bE"))
        self.assertEqual(flags["F2.BIN"], "")

    def test_delete(self):
        state, client = self.state, self.client
        cases = [
            # (name, option, status, card file or None, flash file or None that must then be gone)
            ("GONE.TXT", 1, 6, None, None),
            ("GONE.TXT", 0, 0, "GONE.TXT", None),
            ("GONE.TXT", 0, 1, None, None),
            ("FLONLY.BIN", 0, 0, None, "FLONLY.BIN"),  # not on the card: the flash file goes
            ("_FLASH\\KEEP.BIN", 0, 0, None, "KEEP.BIN"),
            ("_FLASH\\KEEP.BIN", 0, 1, None, None),
        ]
        self.assertEqual(card_read(state, "GONE.TXT"), CARD_FILES["GONE.TXT"])
        for name, option, status, card_gone, flash_gone in cases:
            with self.subTest(name=name, option=option):
                self.assertEqual(kest.delete(client, name, option), status)
                if option:
                    self.assertEqual(card_read(state, "GONE.TXT"), CARD_FILES["GONE.TXT"])
                if card_gone:
                    self.assertIsNone(card_read(state, card_gone))
                if flash_gone:
                    self.assertIsNone(flash_read(state, flash_gone))

    def test_deleting_the_debug_log_closes_it_first(self):
        state, client = self.state, self.client
        self.assertEqual(kest.retrieve_open(client, "MARKER.ONE").status, 1)  # a line naming it
        self.assertIn(b"MARKER.ONE", card_read(state, "Debug.log"))
        self.assertEqual(kest.delete(client, "Debug.log"), 0)
        self.assertEqual(kest.retrieve_open(client, "MARKER.TWO").status, 1)
        log = card_read(state, "Debug.log")  # begun anew by the next line
        self.assertNotIn(b"MARKER.ONE", log)
        self.assertIn(b"MARKER.TWO", log)

    def test_bad_names_are_refused_and_change_nothing(self):
        state, client = self.state, self.client
        names = ["", "..\\TAKEN.TXT", "FOLDER\\..\\TAKEN.TXT", "\\TAKEN.TXT", "FOLDER\\\\IN.TXT", "FOLDER\\",
                 "TA*EN.TXT", "TAKEN.TXT\x01", "C:TAKEN.TXT", "_FLASH\\", "_FLASH\\\\KEEP.BIN"]
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(kest.delete(client, name), 2)
                self.assertEqual(kest.rename(client, name, "X.TXT"), 2)
                self.assertEqual(kest.rename(client, "TAKEN.TXT", name), 2)
        self.assertEqual(card_read(state, "TAKEN.TXT"), CARD_FILES["TAKEN.TXT"])
        self.assertIsNone(card_read(state, "X.TXT"))

    def test_device_bootload_finds_the_image_first(self):
        for name, selector, status in [("FR.BIN", 0x0001, 6), ("NOSUCH.BIN", 0xFFFF, 1), ("..\\FR.BIN", 0xFFFF, 1),
                                       ("TAKEN.TXT", 0xFFFF, 18), ("FR.BIN", 0xFFFF, 18)]:
            with self.subTest(name=name, selector=selector):
                self.assertEqual(kest.device_bootload(self.client, name, selector), status)

    def test_running_message_without_a_message(self):
        self.assertEqual(kest.running_message(self.client), ("", 0, 0))


    def test_retrieve_files_from_either_store(self):
        client = self.client
        data = CARD_FILES["RET/DATA.BIN"]
        cases = [
            # (name, mode, expected bytes, count, block size, reply lengths, time stamp)
            ("RET\\DATA.BIN", 0, data, 5, 246, [254] * 5, 0),
            ("RET\\DATA.BIN", 1, data, 5, 246, [254] * 4 + [1000 - 4 * 246 + 8], 0),
            ("RET\\EMPTY.TXT", 0, b"", 1, 246, [254], 0),
            ("_FLASH\\FR.BIN", 0, FLASH_FILES["FR.BIN"], 3, 246, [254] * 3, FLASH_TIME),
            ("FR.BIN", 0, FLASH_FILES["FR.BIN"], 3, 246, [254] * 3, FLASH_TIME),  # not on the card
            ("VOLATILE\\V.BIN", 0, FLASH_FILES["VOLATILE\\V.BIN"], 1, 246, [254], FLASH_TIME),
        ]
        for name, mode, expected, count, block_size, lengths, stamp in cases:
            with self.subTest(name=name, mode=mode):
                opened, got, got_lengths = kest.retrieve(client, name, mode)
                self.assertEqual(opened.status, 0)
                self.assertEqual(opened.name, name)
                self.assertEqual((opened.size, opened.count, opened.block_size, opened.time),
                                 (len(expected), count, block_size, stamp))
                self.assertEqual(got, expected)
                self.assertEqual(got_lengths, lengths)
                self.assertEqual(kest.retrieve_block(client, 1)[0], 4)  # the last block closed it

    def test_flash_names_are_known_in_any_case(self):
        """"_FLASH\\" and "VOLATILE\\" name the flash in any case, as the card's folder names
        would: an upload under "_flash\\x.bin" is the flash file x.bin (the card gets no "_flash"
        folder), and a "VOLATILE\\" file is one file whatever the case of its name (kept as
        "VOLATILE\\VOL.BIN"). Before, "_flash\\" and "Volatile\\" names went into card folders,
        and "VOLATILE\\vol.bin" was not found as "VOLATILE\\VOL.BIN"."""
        client, state = self.client, self.state
        cases = [
            # (the name uploaded, the flash file it is, other names that find it)
            ("_flash\\lower.bin", "lower.bin", ["_FLASH\\lower.bin"]),
            ("_Flash\\Mixed.BIN", "Mixed.BIN", ["_flash\\Mixed.BIN"]),
            ("VOLATILE\\vol.bin", "VOLATILE\\VOL.BIN", ["VOLATILE\\VOL.BIN", "volatile\\Vol.Bin", "_FLASH\\VOLATILE\\VOL.BIN"]),
            ("volatile\\W.BIN", "VOLATILE\\W.BIN", ["Volatile\\w.bin"]),
        ]
        for name, stored, others in cases:
            with self.subTest(name=name):
                content = ("the file sent as " + name).encode()
                self.assertEqual(set(kest.upload(client, name, content)), {0})
                self.assertEqual(flash_read(state, stored), content)
                for other in [name] + others:
                    opened, got, _ = kest.retrieve(client, other)
                    self.assertEqual((opened.status, got), (0, content), other)
        listing = subprocess.run(["mdir", "-a", "-b", "-i", mtools_target(state), "::/"], capture_output=True,
                                 env=MTOOLS_ENV, text=True).stdout.upper()
        self.assertNotIn("/_FLASH", listing)
        self.assertEqual(card_read(state, "VOLATILE/W.BIN"), None)
        # A file an earlier build kept under a name's own case is still found under it.
        opened, got, _ = kest.retrieve(client, "VOLATILE\\old.bin")
        self.assertEqual((opened.status, got), (0, FLASH_FILES["VOLATILE\\old.bin"]))
        # A name after "_FLASH\\" is the flash's, compared exactly; a volatile one in any case.
        self.assertEqual(kest.delete(client, "_FLASH\\LOWER.BIN"), 1)
        self.assertEqual(kest.delete(client, "_FLASH\\lower.bin"), 0)
        self.assertEqual(kest.delete(client, "volatile\\VOL.BIN"), 0)
        self.assertIsNone(flash_read(state, "lower.bin"))
        self.assertIsNone(flash_read(state, "VOLATILE\\VOL.BIN"))

    def test_retrieval_blocks_are_placed_by_number_and_padded_with_zeros(self):
        client = self.client
        data = CARD_FILES["RET/DATA.BIN"]
        self.assertEqual(kest.retrieve_open(client, "RET\\DATA.BIN").status, 0)
        for number in (1, 3, 2, 4):  # a block asked again or out of order is the file's own
            status, payload = kest.retrieve_block(client, number)
            self.assertEqual(status, 0)
            self.assertEqual(payload[8:], data[(number - 1) * 246:number * 246])
        status, payload = kest.retrieve_block(client, 5)
        self.assertEqual((status, len(payload)), (0, 254))
        self.assertEqual(payload[8:], data[984:] + bytes(230))

    def test_retrieval_refusals_change_nothing(self):
        client = self.client
        self.assertEqual(kest.retrieve_open(client, "RET\\DATA.BIN", mode=2).status, 6)
        self.assertEqual(kest.retrieve_block(client, 1)[0], 4)  # the refused open closed nothing new
        for name, status in [("RET\\MISSING.BIN", 1), ("_FLASH\\MISSING.BIN", 1), ("..\\DATA.BIN", 2),
                             ("\\RET\\DATA.BIN", 2), ("RET\\\\DATA.BIN", 2), ("RET\\DA?A.BIN", 2)]:
            with self.subTest(name=name):
                opened = kest.retrieve_open(client, name)
                self.assertEqual((opened.status, opened.count, opened.size), (status, 0, 0))
                self.assertEqual(kest.retrieve_block(client, 1)[0], 4)
        opened = kest.retrieve_open(client, "_FLASH\\FR.BIN")
        self.assertEqual(opened.status, 0)
        for number, option, status in [(0, 0, 3), (4, 0, 3), (1, 1, 6), (0xFFFFFFFF, 0, 3)]:
            with self.subTest(number=number, option=option):
                reply = kest.retrieve_block(client, number, option)
                self.assertEqual((reply[0], len(reply[1])), (status, 254))
                self.assertEqual(reply[1][3:], bytes(251))
        self.assertEqual(kest.retrieve_block(client, 3)[1][8:], FLASH_FILES["FR.BIN"][492:] + bytes(222))
        self.assertEqual(kest.retrieve_block(client, 3)[0], 4)

    def test_reports_and_real_time_data_are_made_on_request(self):
        client = self.client
        opened, data, _ = kest.retrieve(client, "DIRECTORY.XML")
        self.assertEqual(opened.status, 0)
        self.assertGreater(opened.time, 0)
        import xml.etree.ElementTree as ET
        ET.fromstring(data)  # a whole document
        opened, data, lengths = kest.retrieve(client, "RTD.BIN", mode=1)
        self.assertEqual((opened.status, opened.size, opened.time, len(data)), (0, 20000, 0, 20000))
        self.assertEqual(len(lengths), (20000 - 1) // 246 + 1)


if __name__ == "__main__":
    unittest.main()
