"""The report files of a controller that booted with files put on its card by mtools:
DIRECTORY.XML lists exactly the card's files of the root and the first-level folders (names and
sizes as mdir and mtype show them, times to the FAT's 2 s) with the free space mdir reports;
STATUS.XML and DIAGNOSTICS.XML are well formed and carry their attributes and labels with values
that match the controller (its CONFIG.XML, the part number it announced, the card's size).
The reports live in the controller's flash and are read offline with `signfw flash cat`."""
import calendar
import os
import re
import shutil
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from signfw_runner import SIGNFW, StateDir, run

START = 233            # partition start sector of the card image
SECTORS = 600000       # card size in sectors
CLUSTER = 16 * 512     # mkfs.fat -s 16
# mtools converts names through the locale's character set: UTF-8, as the controller's files carry them.
MTOOLS_ENV = dict(os.environ, TZ="UTC0", MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")

# (path on the card, size, UTC time); the deep file must not be listed.
FILES = [
    ("A.FYM", 5000, "2024-01-15T10:30:45"),
    ("IMAGES/LOGO.OGR", 40000, "2024-07-04T18:00:01"),
    ("Fun & Games/Rock & Roll.FYM", 777, "2023-12-31T23:59:58"),
    ("EMPTY.DAT", 0, "2024-02-29T00:00:00"),
    ("Long File Name Message.FYM", 123456, "2022-11-20T12:00:00"),
    ("IMAGES/DEEP/HIDDEN.TXT", 4, "2024-01-01T00:00:00"),
    ("Grüße Ä Ω.FYM", 321, "2024-03-03T03:03:02"),
]
FOLDERS = ["IMAGES", "IMAGES/DEEP", "EMPTYDIR", "Fun & Games"]

STATUS_ATTRIBUTES = ["mem", "fmem", "dmem", "vmem", "vfmem", "vr", "temp", "to", "dim", "adim", "dm", "type",
                     "ms", "id", "fr", "sch", "tstamp", "ds", "logsz", "auth"]
DIAGNOSTICS_LABELS = ["INTERNAL TEMPERATURE", "DISPLAY DRIVER VERSION", "BOOTLOADER VERSION", "MLC MICRO TYPE",
                      "MLC MICRO REV", "MLC EPLD TYPE", "MLC EPLD REV", "MAC ADDRESS", "LIGHT", "TEMP",
                      "LIGHT VERSION", "TEMP VERSION", "LIGHT TYPE", "TEMP TYPE", "MODULE TYPE", "IP ADDRESS",
                      "NET MASK", "GATEWAY ADDRESS", "REFRESH RATE", "DETECTED CLK", "MEMORY MAP", "DVI SIGNAL",
                      "SK4 MLC COMM STATUS", "SD CARD VENDER ID"]


def pattern(size, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(size)
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def mtools(*args, binary=False):
    r = subprocess.run(list(args), capture_output=True, env=MTOOLS_ENV)
    if r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout if binary else r.stdout.decode("utf-8")


def make_card(image, folder):
    """A FAT16 card with its partition at sector 233, filled as FILES says."""
    with open(image, "wb") as f:
        f.truncate(SECTORS * 512)
        mbr = bytearray(512)
        mbr[450] = 6
        struct.pack_into("<II", mbr, 454, START, SECTORS - START)
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    subprocess.run(["mkfs.fat", "-F", "16", "-s", "16", "--offset=%d" % START, image, str((SECTORS - START) // 2)],
                   check=True, capture_output=True)
    drive = "%s@@%d" % (image, START * 512)
    mtools("mmd", "-i", drive, *["::/" + d for d in FOLDERS])
    times = {}
    for n, (path, size, utc) in enumerate(FILES):
        local = os.path.join(folder, "put")
        with open(local, "wb") as f:
            f.write(pattern(size, n + 1))
        seconds = calendar.timegm(time.strptime(utc, "%Y-%m-%dT%H:%M:%S"))
        os.utime(local, (seconds, seconds))
        mtools("mcopy", "-m", "-o", "-i", drive, local, "::/" + path)
        times[path.replace("/", "\\")] = seconds
    return drive, times


def card_files(drive):
    """The card's files as DIRECTORY.XML names them, in its order (each first-level folder's files
    in the root's order, then the root's), with their sizes."""
    def bare(path):
        return [line[3:] for line in mtools("mdir", "-i", drive, "-b", "::" + path).splitlines()
                if line.startswith("::/")]

    def size(path):
        return len(mtools("mtype", "-i", drive, "::/" + path, binary=True))

    root = bare("/")
    files = []
    for entry in root:
        if entry.endswith("/"):
            files += [(inner.replace("/", "\\"), size(inner)) for inner in bare("/" + entry) if not inner.endswith("/")]
    files += [(entry, size(entry)) for entry in root if not entry.endswith("/")]
    return files


def bytes_free(drive):
    return int(re.search(r"([\d ]+) bytes free", mtools("mdir", "-i", drive, "::/")).group(1).replace(" ", ""))


def volume_bytes(drive):
    info = mtools("minfo", "-i", drive, "::")
    small = int(re.search(r"small size: (\d+) sectors", info).group(1))
    big = int(re.search(r"big size: (\d+) sectors", info).group(1))
    return (small or big) * 512


def clusters(size):
    return (size + CLUSTER - 1) // CLUSTER


@unittest.skipUnless(shutil.which("mkfs.fat") and shutil.which("mdir"), "needs dosfstools and mtools")
class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._state = StateDir()
        cls.state = cls._state.__enter__()
        os.makedirs(cls.state)
        cls.image = os.path.join(cls.state, "sdcard.img")
        cls.drive, cls.times = make_card(cls.image, cls.state)
        cls.boot = run(["--state", cls.state, "--time", "virtual", "--for", "30"], timeout=300)

    @classmethod
    def tearDownClass(cls):
        cls._state.__exit__(None, None, None)

    def flash_file(self, name):
        self.assertEqual(self.boot.returncode, 0, self.boot.stdout + self.boot.stderr)
        # Bytes as stored: the line ends are part of the format.
        r = subprocess.run([SIGNFW, "--state", self.state, "flash", "cat", name], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, "the controller's start-up did not write %s: %s" % (name, r.stderr))
        return r.stdout.decode("utf-8")

    def elements(self, name):
        text = self.flash_file(name)
        try:
            return text, ET.fromstring(text)
        except ET.ParseError as e:
            self.fail("%s is not well formed (%s):\n%s" % (name, e, text))

    def test_directory_lists_exactly_the_cards_files_with_their_times_and_the_free_space(self):
        text, root = self.elements("DIRECTORY.XML")
        self.assertEqual(root.tag, "DIR")
        self.assertEqual(list(root.attrib), ["mem", "fmem", "dmem", "vmem", "vfmem"])
        self.assertTrue(text.endswith("\r\n</DIR>"), "no line end after the end tag")
        entries = list(root)
        self.assertEqual([e.attrib for e in entries[-2:]], [{"name": "RTD.BIN"}, {"name": "DIAGDB.BIN"}])
        card = [e for e in entries[:-2] if not e.get("name").startswith("_FLASH\\")]
        flash = [e for e in entries[:-2] if e.get("name").startswith("_FLASH\\")]
        self.assertEqual(entries[:len(card)], card, "the card's files come before the flash's")
        self.assertTrue(flash, "the flash's files are listed under _FLASH\\")
        listed = [(e.get("name"), int(e.get("size"))) for e in card]
        on_card = card_files(self.drive)

        # The files put on the card before the boot: exactly as they are, the deep one left out.
        for path, seconds in self.times.items():
            entry = [e for e in card if e.get("name") == path]
            if path.count("\\") > 1:
                self.assertEqual(entry, [], path)
                continue
            self.assertEqual(len(entry), 1, path)
            self.assertEqual(int(entry[0].get("size")), dict(on_card)[path], path)
            # The factory configuration keeps daylight saving on with the March-November rule,
            # under which the report adds an hour to a card file's time.
            dst = 3600 if path == "IMAGES\\LOGO.OGR" else 0
            self.assertEqual(int(entry[0].get("sec")), seconds - seconds % 2 + dst, path)

        # Every file on the card, in its order; files the controller wrote after the report may
        # have grown since, or appeared, and that is all that may differ.
        now = dict(on_card)
        then = dict(listed)
        self.assertEqual([name for name in then if name in now], [name for name in now if name in then])
        changed = [name for name in set(now) | set(then) if now.get(name) != then.get(name)]
        for name in changed:
            self.assertNotIn(name, self.times)
        grown = sum(clusters(now.get(name, 0)) - clusters(then.get(name, 0)) for name in changed)
        # The free bytes are what an upload finds: the card's free space less the room kept for
        # the controller's own files (docs/kest.md), which holds at least a new copy of
        # PLAYLIST.XML at its largest (193,281 bytes) beside its room to grow there, and LOG.XML's
        # to 100,000 bytes, and no more than four times all of its files at their largest.
        kept = bytes_free(self.drive) + grown * CLUSTER - int(root.get("fmem"))
        largest = clusters(193281) + clusters(100000)
        self.assertGreaterEqual(kept, (largest + clusters(193281)) * CLUSTER - 2 * CLUSTER)
        self.assertLessEqual(kept, 4 * (largest + 3 * clusters(1148)) * CLUSTER)
        self.assertEqual(int(root.get("mem")), volume_bytes(self.drive))
        self.assertEqual(root.get("dmem"), "0")

    def test_status_is_well_formed_and_matches_the_controller(self):
        text, root = self.elements("STATUS.XML")
        self.assertEqual(root.tag, "STATUS")
        self.assertEqual(list(root.attrib), STATUS_ATTRIBUTES)
        self.assertTrue(text.endswith("</STATUS>\r\n"))
        part = re.search(r"Executing (\w+)", self.boot.stdout).group(1)
        self.assertEqual(root.get("vr"), part + "-3.12.4")
        config = ET.fromstring(self.flash_file("CONFIG.XML"))
        self.assertEqual(root.get("type"), config.get("type").replace("x", "X", 1))
        self.assertEqual(int(root.get("mem")), volume_bytes(self.drive))
        self.assertEqual(root.get("dm"), "1")
        self.assertEqual(root.get("auth"), "OFF")
        low, high = int(config.get("ldl", "6")), int(config.get("hdl", "100"))
        self.assertTrue(low <= int(root.get("adim")) <= high, root.get("adim"))
        children = list(root)
        self.assertEqual(children[-1].tag, "TIME")
        self.assertEqual(list(children[-1].attrib), ["sec", "zn", "dst", "dsta", "clk", "dclk"])
        for stype in children[:-1]:
            self.assertEqual(stype.tag, "STYPE")
            self.assertEqual(list(stype.attrib), ["ct", "h", "w", "x", "y", "pp"])

    def test_diagnostics_is_well_formed_with_its_labels_in_order(self):
        text, root = self.elements("DIAGNOSTICS.XML")
        self.assertEqual(root.tag, "DIAGNOSTICS")
        self.assertTrue(text.endswith("\r\n</DIAGNOSTICS>"), "no line end after the end tag")
        labels = [re.sub(r" \d+$", "", e.get("ds")) for e in root]
        self.assertEqual(labels, [label for label in DIAGNOSTICS_LABELS if label in labels])
        for label in DIAGNOSTICS_LABELS:
            if label not in ("GATEWAY ADDRESS", "SK4 MLC COMM STATUS"):
                self.assertIn(label, labels)
        for e in root:
            self.assertEqual(list(e.attrib), ["ds", "val"])
        # The card is present: its maker's id is a number.
        self.assertEqual(root[-1].get("ds"), "SD CARD VENDER ID")
        self.assertRegex(root[-1].get("val"), r"^\d+$")


if __name__ == "__main__":
    unittest.main()
