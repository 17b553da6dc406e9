"""Runs the real signfw on a state folder made for one message test, as a user would set it up:
CONFIG.XML (and any control-code message) in the flash, message files, fonts and PLAYLIST.XML
copied onto a FAT16 card with mtools; then reads back every frame the display logic received
(--frames: PNGs and frames.txt) with Pillow, and the card's LOG.XML."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BLACKBOX = os.path.join(HERE, "..", "..", "blackbox")
if BLACKBOX not in sys.path:
    sys.path.insert(0, BLACKBOX)

import tfs_image  # noqa: E402  (the flash writer of the black-box tests)
from ci import Image  # noqa: E402  (Pillow's: the tests that play say needs_pillow)

SIGNFW = os.environ.get("SIGNFW", "signfw")
START = 233          # partition start sector of the card
SECTORS = 262144     # 128 MB card
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
# Before the first message the controller shows its start-up pages: with "bseq" "OFF" two blank
# pages and the part number, about a second each (two with sign sections). A run lasts that much
# longer than asked.
START_PAGES_SECONDS = 8


def available():
    return all(shutil.which(t) for t in ("mkfs.fat", "mcopy", "mtype"))


def playlist(*names, first_id=101):
    """PLAYLIST.XML with one regular entry per name."""
    entries = "".join('<ENT name="%s" pr="0" nrt="0" own="0" ctr="0" opt="0" id="%d" rot="0" exp="0"/>\r\n'
                      % (n, first_id + i) for i, n in enumerate(names))
    return ("<PL>\r\n" + entries + "</PL>").encode()


def config(rows, cols, colour, extra=""):
    """A CONFIG.XML for a sign of that size and colour keyword, without start-up pages."""
    return ('<CFG type="%dx%d%s.PLARN.Xum" bseq="OFF">%s</CFG>' % (rows, cols, colour, extra)).encode()


def make_card(image, files):
    with open(image, "wb") as f:
        f.truncate(SECTORS * 512)
        mbr = bytearray(512)
        mbr[450] = 6
        struct.pack_into("<II", mbr, 454, START, SECTORS - START)
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    subprocess.run(["mkfs.fat", "-F", "16", "--offset=%d" % START, image, str((SECTORS - START) // 2)],
                   check=True, capture_output=True)
    drive = "%s@@%d" % (image, START * 512)
    folder = os.path.dirname(image)
    for name, data in files.items():
        local = os.path.join(folder, "put.tmp")
        with open(local, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-o", "-i", drive, local, "::/" + name], check=True, capture_output=True,
                       env=MTOOLS_ENV)
        os.unlink(local)
    return drive


class Frame:
    def __init__(self, name, tick, port, width, height, rgb, brightness=None):
        self.name, self.tick, self.port, self.width, self.height = name, tick, port, width, height
        self.rgb = rgb
        self.brightness = brightness

    def lit(self):
        """Rows of "#" (any colour) and "." (black)."""
        return ["".join("#" if any(self.rgb[y * self.width + x]) else "." for x in range(self.width))
                for y in range(self.height)]


class Play:
    """One run of the controller; frames (in the order received, each differing from the one
    before on its port), the console and the card's LOG.XML afterwards."""

    def __init__(self, config_xml, card_files, seconds, flash_files=None, args=(), state_files=None):
        self._tmp = tempfile.TemporaryDirectory(prefix="signfw-display-")
        state = os.path.join(self._tmp.name, "state")
        os.makedirs(state)
        # Files of the state folder itself (monitor.rtc, sensors.rc).
        for name, data in (state_files or {}).items():
            with open(os.path.join(state, name), "wb") as f:
                f.write(data)
        tfs_image.add_file(state, "CONFIG.XML", config_xml, flags="p")
        for name, data in (flash_files or {}).items():
            tfs_image.add_file(state, name, data)
        self.drive = make_card(os.path.join(state, "sdcard.img"), card_files)
        frames_dir = os.path.join(self._tmp.name, "frames")
        r = subprocess.run([SIGNFW, "--state", state, "--time", "virtual", "--for",
                            str(seconds + START_PAGES_SECONDS), "--frames",
                            frames_dir] + list(args), capture_output=True, text=True, timeout=300)
        self.returncode, self.console, self.stderr = r.returncode, r.stdout, r.stderr
        self.frames = []
        index = os.path.join(frames_dir, "frames.txt")
        lines = []
        if os.path.exists(index):
            with open(index) as f:
                lines = f.readlines()
        if lines:
            for line in lines:
                m = re.match(r"(\S+) tick=(\d+) port=(\d+) width=(\d+) height=(\d+)", line)
                if not m:
                    continue
                with Image.open(os.path.join(frames_dir, m.group(1))) as loaded:
                    img = loaded.convert("RGB")
                b = re.search(r" brightness=(\d+)", line)
                self.frames.append(Frame(m.group(1), int(m.group(2)), int(m.group(3)), img.width, img.height,
                                         list(img.getdata()), int(b.group(1)) if b else None))
        self.frame_png = None
        png = os.path.join(state, "frame.png")
        if os.path.exists(png):
            with Image.open(png) as loaded:
                img = loaded.convert("RGB")
            self.frame_png = Frame("frame.png", 0, 0, img.width, img.height, list(img.getdata()))
        r = subprocess.run(["mtype", "-i", self.drive, "::/LOG.XML"], capture_output=True, env=MTOOLS_ENV)
        self.log = r.stdout.decode("latin-1")
        r = subprocess.run(["mtype", "-i", self.drive, "::/PLAYLIST.XML"], capture_output=True, env=MTOOLS_ENV)
        self.playlist = r.stdout.decode("latin-1")
        self._tmp.cleanup()

    def port(self, port=0):
        return [f for f in self.frames if f.port == port]

    def logged(self, code, text):
        return '<ENT sec="' in self.log and re.search(r'code="%d" ds="%s"' % (code, re.escape(text)), self.log)


def distinct_pictures(pictures):
    """The pictures in order, each once in a row."""
    out = []
    for p in pictures:
        if not out or out[-1] != p:
            out.append(p)
    return out


def distinct(frames):
    """The frames' lit pictures in order, each once in a row."""
    return distinct_pictures([f.lit() for f in frames])


def in_order(sequence, wanted):
    """Whether the wanted pictures appear in the sequence in this order."""
    i = 0
    for item in sequence:
        if i < len(wanted) and item == wanted[i]:
            i += 1
    return i == len(wanted)


def show(pictures):
    """Pictures as text, for failure messages."""
    return "\n\n".join("\n".join(p) for p in pictures)
