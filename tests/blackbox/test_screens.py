"""The sign's own screens on the real signfw: the start-up pages in the frames the display logic
received (--frames, read with Pillow) against pictures an independent oracle draws in the system
font, "bseq" "OFF" leaving only the part number; the address switch's test pattern and saved test
patterns redraw by redraw against the oracle; a calibration file copied onto the card with mtools
reaching the display logic and written back to the flash; and the EDID table the EEPROM model
holds afterwards, read by edid-decode (tests/unit/screens/screens_oracle.py)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "unit", "display_core"))
sys.path.insert(0, os.path.join(HERE, "..", "unit", "screens"))

import display_play as play  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402
import screens_oracle as oracle  # noqa: E402
import tfs_image  # noqa: E402

distinct = play.distinct_pictures
in_order = play.in_order

SIGNFW = os.environ.get("SIGNFW", "signfw")


class Run:
    """One run of signfw on a fresh state folder: CONFIG.XML and other files in the flash, files
    (in folders too) copied onto a FAT16 card with mtools; afterwards the frames, the flash files
    asked for, the card's files asked for and the EEPROM's bytes."""

    def __init__(self, config_xml, seconds, card_files=None, flash_files=None, args=(), flash_reads=(),
                 card_reads=()):
        with tempfile.TemporaryDirectory(prefix="signfw-screens-") as tmp:
            state = os.path.join(tmp, "state")
            os.makedirs(state)
            tfs_image.add_file(state, "CONFIG.XML", config_xml, flags="p")
            for name, data in (flash_files or {}).items():
                tfs_image.add_file(state, name, data)
            flat = {n: d for n, d in (card_files or {}).items() if "/" not in n}
            drive = play.make_card(os.path.join(state, "sdcard.img"), flat)
            for name, data in (card_files or {}).items():
                if "/" in name:
                    folder = name.rsplit("/", 1)[0]
                    subprocess.run(["mmd", "-D", "s", "-i", drive, "::/" + folder], capture_output=True,
                                   env=play.MTOOLS_ENV)
                    local = os.path.join(tmp, "put.tmp")
                    with open(local, "wb") as f:
                        f.write(data)
                    subprocess.run(["mcopy", "-o", "-i", drive, local, "::/" + name], check=True,
                                   capture_output=True, env=play.MTOOLS_ENV)
            frames_dir = os.path.join(tmp, "frames")
            r = subprocess.run([SIGNFW, "--state", state, "--time", "virtual", "--for", str(seconds), "--frames",
                                frames_dir] + list(args), capture_output=True, text=True, timeout=300)
            self.returncode, self.console, self.stderr = r.returncode, r.stdout, r.stderr
            self.frames = []
            index = os.path.join(frames_dir, "frames.txt")
            lines = []
            if os.path.exists(index):
                with open(index) as f:
                    lines = f.readlines()
            for line in lines:
                m = re.match(r"(\S+) tick=(\d+) port=0 width=(\d+) height=(\d+)", line)
                if m:
                    with Image.open(os.path.join(frames_dir, m.group(1))) as img:
                        self.frames.append((int(m.group(2)), list(img.convert("RGB").getdata())))
            self.flash = {}
            for name in flash_reads:
                r = subprocess.run([SIGNFW, "--state", state, "flash", "cat", name], capture_output=True, timeout=60)
                self.flash[name] = r.stdout if r.returncode == 0 else None
            self.card = {}
            for name in card_reads:
                r = subprocess.run(["mtype", "-i", drive, "::/" + name], capture_output=True, env=play.MTOOLS_ENV)
                self.card[name] = r.stdout if r.returncode == 0 else None
            edid = os.path.join(state, "edid.bin")
            self.edid = None
            if os.path.exists(edid):
                with open(edid, "rb") as f:
                    self.edid = f.read()

    def pictures(self, convert):
        """The frames' pictures in order, each once in a row, as convert makes them."""
        out = []
        for _, rgb in self.frames:
            pic = convert(rgb)
            if not out or out[-1] != pic:
                out.append(pic)
        return out


def lit(width):
    def convert(rgb):
        return ["".join("#" if any(p) else "." for p in rgb[y:y + width]) for y in range(0, len(rgb), width)]
    return convert


def flat_rgb(pic):
    return [((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF) for row in pic for v in row]


def sign(rows, cols, colour, extra_attributes="", body=""):
    return ('<CFG type="%dx%d%s.PLARN.Xum"%s>%s</CFG>' % (rows, cols, colour, extra_attributes, body)).encode()


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class StartUpPages(unittest.TestCase):
    def test_the_pages_show_in_their_order_in_the_system_font(self):
        r = Run(sign(8, 100, "MONO1", ' ds="LOBBY"'), 40)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = r.pictures(lit(100))
        texts = ["Xum", "Plarion", "8x100", "MONO ", "OS 1.0", "RW7305916", "Rev 3.12.4", "HW:1", "SW:OFF",
                 "ETH:172.16.192.25", "MAC:02:00:00:53:46:01", "CLK:RTC", "LOBBY"]
        wanted = [oracle.lit_rows(oracle.page(100, 8, t)) for t in texts]
        self.assertTrue(in_order(seen, wanted), "\n\n".join("\n".join(s) for s in seen[:20]))

    def test_with_bseq_off_only_the_part_number_shows(self):
        r = Run(play.config(8, 100, "MONO1"), 12)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = r.pictures(lit(100))
        self.assertIn(oracle.lit_rows(oracle.page(100, 8, "RW7305916 Rev 3.12.4")), seen)
        for text in ("Xum", "RW7305916", "8x100"):
            self.assertNotIn(oracle.lit_rows(oracle.page(100, 8, text)), seen, text)


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class TestPatterns(unittest.TestCase):
    def test_address_switch_zero_cycles_through_pattern_zeros_sub_patterns(self):
        r = Run(play.config(8, 32, "MONO1"), 62, args=("--address", "0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        run = oracle.Patterns(32, 8)
        wanted = distinct([oracle.lit_rows(run.redraw(1, 0)) for _ in range(27)])
        seen = r.pictures(lit(32))
        self.assertTrue(in_order(seen, wanted), "\n\n".join("\n".join(s) for s in seen[:40]))

    def test_saved_test_patterns_redraw_in_the_colours_of_a_24_bit_sign(self):
        for pattern, redraws in ((1, 6), (19, 25)):
            with self.subTest(pattern=pattern):
                saved = ('<SYS>\r\n<DSP mod="2" tp="%d" src="0"/>\r\n</SYS>' % pattern).encode()
                r = Run(play.config(8, 32, "RGB16M"), int(12 + redraws * 1.6), card_files={"SYSTEM.XML": saved},
                        flash_files={"SYSTEM.XML": saved})
                self.assertEqual(r.returncode, 0, r.stderr)
                run = oracle.Patterns(32, 8)
                wanted = distinct([flat_rgb(run.redraw(24, pattern)) for _ in range(redraws)])
                seen = r.pictures(lambda rgb: rgb)
                self.assertTrue(in_order(seen, wanted), "pattern %d: %d of %d frames" % (
                    pattern, len(seen), len(wanted)))


@unittest.skipUnless(play.available() and shutil.which("edid-decode"), "needs mtools and edid-decode")
@needs_pillow
class CalibrationAndVideoInput(unittest.TestCase):
    def test_a_calibration_file_on_the_card_reaches_the_display_logic_and_the_eeprom_holds_the_edid(self):
        data = oracle.random_bytes(8 * 16 * 3, 7)
        name = "FACE0\\INTENSITY.BIN"
        r = Run(play.config(8, 16, "RGB16M").replace(b'bseq="OFF"', b'bseq="OFF" fc="1"'), 6,
                card_files={"FACE0/INTENSITY.BIN": data}, flash_reads=(name,), card_reads=("FACE0/INTENSITY.BIN",))
        self.assertEqual(r.returncode, 0, r.stderr)
        # Sent as frames while the logic is in calibration mode: each pixel as stored, blue first.
        picture = [(data[i + 2], data[i + 1], data[i]) for i in range(0, len(data), 3)]
        self.assertIn(picture, r.pictures(lambda rgb: rgb))
        self.assertEqual(r.flash[name], data, "written back to the flash")
        self.assertEqual(r.card["FACE0/INTENSITY.BIN"], data)

        self.assertIsNotNone(r.edid)
        self.assertEqual(len(r.edid), 128)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(r.edid)
            f.flush()
            out = subprocess.run(["edid-decode", f.name], capture_output=True, text=True).stdout
        for text in ("EDID Structure Version & Revision: 1.3", "Manufacturer: MRV", "Made in: week 1 of 2009",
                     "Maximum image size: 52 cm x 33 cm", "DTD 1:  1280x720", "108.000000 MHz (331 mm x 207 mm)",
                     "DTD 3:  1280x768", "Checksum: 0x6e"):
            self.assertIn(text, out)
        self.assertNotIn("should be", out)

    def test_a_calibration_file_of_the_wrong_size_is_refused(self):
        r = Run(play.config(8, 16, "RGB16M").replace(b'bseq="OFF"', b'bseq="OFF" fc="1"'), 6,
                card_files={"FACE0/INTENSITY.BIN": bytes(100)}, card_reads=("LOG.XML",))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.card["LOG.XML"].decode("latin-1"), r'code="11" ds="INTENSITY.BIN Size Invalid"')
        self.assertTrue(r.frames, "the display keeps going")


if __name__ == "__main__":
    unittest.main()
