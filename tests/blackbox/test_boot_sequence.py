"""The real signfw's boot sequence in virtual time, checked from outside: the console's progress,
the steady heartbeat, the system files mirrored on the SD card with the flash files' times (the
card's directory read here byte by byte, fsck.fat and mtools), the identity GUID.DAT, the address
switch's factory reset and new identity, the factory display name on every boot, CONFIG.XML
written back with every setting and "monrc" following it, and the automatic reboot at its
configured time."""
import calendar
import datetime
import math
import os
import re
import shutil
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import tfs_image
from signfw_runner import Controller, StateDir, card_image, fsck_card, partition_start, run

SOURCE = os.environ.get("SIGNFW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
FACTORY_CONFIG = ('<CFG type="64x256RGB16M.PLARN.Xum" ds="Xum Display" to="0" tph="65" tpl="55" ldl="6" '
                  'hdl="100" logmax="100000" gamma="2.50" mid="KM4069185.RBF">\r\n'
                  '<ADDR sw="" ertd="1" ip="172.16.192.25" msk="255.255.0.0"/>\r\n'
                  '<PORT type="DIRECT" num="1" protocol="Kest" baud="115200"/>\r\n'
                  '<PORT type="TCPIP" num="3001"  protocol="Kest"/>\r\n'
                  '<ENET spd="AUTO" dplx="AUTO"/>\r\n'
                  '</CFG>')


def boot(state, seconds, *extra):
    r = run(["--state", state, "--time", "virtual", "--for", str(seconds)] + list(extra), timeout=300)
    if r.returncode != 0:
        raise AssertionError("signfw failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
    return r.stdout


def flash_cat(state, name):
    """A flash file's data (None when there is none), read from the flash image by tfs_image."""
    entry = tfs_image.read_files(state).get(name)
    return entry[0] if entry is not None else None


def flash_times(state):
    """Name -> modification time (UTC seconds) of every flash file, read from the flash image."""
    return {name: mtime for name, (_, _, mtime) in tfs_image.read_files(state).items()}


def mtype(image, name):
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::" + name],
                       capture_output=True)
    return r.stdout if r.returncode == 0 else None


def mcopy_to(image, local, name):
    subprocess.run(["mcopy", "-o", "-i", "%s@@%d" % (image, partition_start(image) * 512), local, "::" + name],
                   check=True, capture_output=True)


def root_directory(image):
    """Name -> (size, UTC seconds) of the files in a FAT16 card's root directory, read from the
    boot sector and the directory entries (long names put together from their pieces)."""
    offset = partition_start(image) * 512
    with open(image, "rb") as f:
        f.seek(offset)
        boot_sector = f.read(512)
        per_sector, = struct.unpack_from("<H", boot_sector, 11)
        reserved, fats, entries = struct.unpack_from("<HBH", boot_sector, 14)
        per_fat, = struct.unpack_from("<H", boot_sector, 22)
        f.seek(offset + (reserved + fats * per_fat) * per_sector)
        directory = f.read(entries * 32)
    files = {}
    long_name = {}
    for i in range(0, len(directory), 32):
        entry = directory[i:i + 32]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5:
            long_name = {}
            continue
        if entry[11] == 0x0F:
            piece = entry[1:11] + entry[14:26] + entry[28:32]
            long_name[entry[0] & 0x1F] = piece.decode("utf-16-le").split("\0", 1)[0]
            continue
        if entry[11] & 0x18:
            long_name = {}
            continue
        short = entry[0:8].decode("latin-1").rstrip() + "." + entry[8:11].decode("latin-1").rstrip()
        name = "".join(long_name[k] for k in sorted(long_name)) if long_name else short.rstrip(".")
        long_name = {}
        t, d, size = struct.unpack_from("<HHI", entry, 22)
        stamp = datetime.datetime(1980 + (d >> 9), (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2)
        files[name] = (size, calendar.timegm(stamp.timetuple()))
    return files


def fsck_problems(image):
    return fsck_card(image)[0]


def log_entries(text):
    """(code, sec, ds) of every entry of a LOG.XML text."""
    return [(int(e.get("code")), int(e.get("sec")), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]


@unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("mtype"), "needs dosfstools and mtools")
class BootSequence(unittest.TestCase):
    def test_boot_reaches_its_heartbeat_and_mirrors_the_system_files(self):
        with StateDir() as state:
            # A small card: fsck reads all of it.
            out = boot(state, 30, "--card-mb", "32")
            self.assertRegex(out, r"Executing RW7305916\.\.\.[^.]*\.{15}\r?\n")
            self.assertEqual(out.count("Executing RW7305916"), 1, "30 s of heartbeats: no restart")
            image = card_image(state)
            directory = root_directory(image)
            flash = flash_times(state)
            for name in ("CONFIG.XML", "RW7305916.EXE", "SYSTEM.XML", "GUID.DAT"):
                with self.subTest(name=name):
                    self.assertEqual(mtype(image, name), flash_cat(state, name))
                    self.assertIn(name, directory)
                    self.assertLessEqual(abs(directory[name][1] - flash[name]), 2, "the card copy has the flash time")
            self.assertIn((1, "RESET"), [(c, ds) for c, _, ds in log_entries(mtype(image, "LOG.XML"))])
            self.assertEqual(fsck_problems(image), [])

    def test_the_display_name_is_the_factory_one_on_every_boot_of_a_fresh_folder(self):
        with StateDir() as state:
            names = []
            for _ in range(3):
                boot(state, 5)
                names.append(ET.fromstring(flash_cat(state, "STATUS.XML")).get("ds"))
            self.assertEqual(names, ["Xum Display"] * 3)
            self.assertEqual(ET.fromstring(flash_cat(state, "CONFIG.XML")).get("ds"), "Xum Display")

    def test_the_identity_is_kept_and_address_249_makes_a_new_one(self):
        with StateDir() as state:
            # The identity is made once the start-up pages are through (about 20 s).
            boot(state, 30)
            first = flash_cat(state, "GUID.DAT").decode("ascii")
            self.assertRegex(first, GUID)
            self.assertEqual(mtype(card_image(state), "GUID.DAT").decode("ascii"), first)
            boot(state, 30)
            self.assertEqual(flash_cat(state, "GUID.DAT").decode("ascii"), first, "kept across a restart")
            # The clock moves on (an identity is made from the clock), then the switch says 249.
            with Controller(state) as c:
                c.wait_for("Executing RW7305916")
                c.type("date 2031-05-06 07:08:09")
                c.type("date")
                c.wait_for("2031")
            out = boot(state, 30, "--address", "249")
            self.assertIn("Address 0xF9 - Delete GUID.DAT and KEY.XML files", out)
            new = flash_cat(state, "GUID.DAT").decode("ascii")
            self.assertRegex(new, GUID)
            self.assertNotEqual(new, first)
            self.assertEqual(mtype(card_image(state), "GUID.DAT").decode("ascii"), new)

    def test_address_254_resets_flash_and_card_to_the_factory_state(self):
        with StateDir() as state:
            boot(state, 10, "--card-mb", "32")
            tfs_image.add_file(state, "OLD.FYM", b"<MS/>")
            tfs_image.add_file(state, "CONFIG.XML", b'<CFG ds="Mine"><ADDR sw="7"/></CFG>', "p")
            local = os.path.join(state, "keep.txt")
            with open(local, "w") as f:
                f.write("on the card before")
            mcopy_to(card_image(state), local, "KEEP.TXT")
            out = boot(state, 10, "--address", "254")
            self.assertIn("Address 0xFE - reset controller to factory state", out)
            self.assertRegex(out, r"\.{13}\r?\n", "the boot went on")
            self.assertIsNone(flash_cat(state, "OLD.FYM"))
            self.assertIsNotNone(flash_cat(state, "RW7305916.EXE"))
            self.assertEqual(flash_cat(state, "CONFIG.XML").decode(), FACTORY_CONFIG)
            image = card_image(state)
            self.assertIsNone(mtype(image, "KEEP.TXT"), "the card was formatted")
            self.assertEqual(mtype(image, "CONFIG.XML").decode(), FACTORY_CONFIG)
            self.assertEqual(fsck_problems(image), [])
            # And it boots normally afterwards.
            out = boot(state, 10)
            self.assertRegex(out, r"\.{13}\r?\n")

    def test_config_written_back_keeps_every_setting_and_monrc_follows_it(self):
        fixture_path = os.path.join(SOURCE, "tests", "unit", "storage", "fixtures", "config_full.xml")
        with open(fixture_path, "rb") as f:
            # Mirroring on (the fixture switches it off) and the automatic reboot in 2099.
            fixture = f.read().replace(b'sdmode="2"', b'sdmode="0"').replace(b'startdate="6/15/24"',
                                                                             b'startdate="6/15/99"')
        with StateDir() as state:
            boot(state, 3)
            # The identity in DSC makes the controller write its configuration back at boot.
            tfs_image.add_file(state, "CONFIG.XML", fixture, "p")
            boot(state, 10)
            written = flash_cat(state, "CONFIG.XML")
            self.assertNotEqual(written, fixture)
            self.assertEqual(mtype(card_image(state), "CONFIG.XML"), written, "mirrored on the card")
            kept = pairs(ET.fromstring(written))
            # Everything the reader takes is there again, but for the identities (kept in
            # GUID.DAT) and the elements the reader reads without effect.
            ignored = {("ADDR", "id"), ("DSC", "id"), ("AUC", "id"), ("AUC", "port"), ("Turvo", "ver"), ("SIGN", "sdimode")}
            for element, name in pairs(ET.fromstring(fixture)):
                if (element, name) in ignored or element in ("TKR", "DVW"):
                    continue
                with self.subTest(element=element, attribute=name):
                    self.assertIn((element, name), kept)
            # Texts come back as they were given (escaped where needed).
            original, rewritten = ET.fromstring(fixture), ET.fromstring(written)
            for tag, name in (("CFG", "ds"), ("CFG", "acman"), ("ADDR", "dhcp"), ("SCRTY", "pswrd"),
                              ("DSC", "url"), ("AUC", "url"), ("GPRO", "gtable"), ("SK4", "ttable"),
                              ("TIME", "std"), ("DYNDNS", "host"), ("NTP", "pri")):
                self.assertEqual(attribute(rewritten, tag, name), attribute(original, tag, name), (tag, name))

            monrc = flash_cat(state, "monrc").decode()
            address = rewritten.find("ADDR")
            self.assertIn("set IPADD %s\n" % address.get("ip"), monrc)
            self.assertIn("set NETMASK %s\n" % address.get("msk"), monrc)
            self.assertIn("set GIPADD %s\n" % address.get("gtw"), monrc)
            self.assertRegex(monrc, r"^set ETHERADD [0-9A-Fa-f:]{17}\n")

            # Read again and written again (an identity brought in once more): the same bytes.
            again = written.replace(b"<DSC ", b'<DSC id="0123abcd-4567-89AB-cdef-0123456789ab" ')
            tfs_image.add_file(state, "CONFIG.XML", again, "p")
            boot(state, 10)
            self.assertEqual(flash_cat(state, "CONFIG.XML"), written)

    def test_config_written_back_leaves_out_the_discovery_port_and_writes_8_bits_as_mono256(self):
        identity = '<DSC id="0123abcd-4567-89AB-cdef-0123456789ab"/>'
        # The port table always holds its start records: serial 1, serial 2, TCP 3001, UDP 3702.
        start_ports = [("DIRECT", "1", "Kest"), ("DIRECT", "2", "RTD"), ("TCPIP", "3001", "Kest")]
        cases = [
            ("only the discovery port", "16x96RGB256",
             '<PORT type="UDPIP" num="3702" protocol="DSC"/>', "16X96MONO256", start_ports),
            ("the discovery port among others", "16x96TRI256",
             '<PORT type="TCPIP" num="3002" protocol="Kest"/><PORT type="UDPIP" num="3702" protocol="DSC"/>'
             '<PORT type="DIRECT" num="2" protocol="DE" baud="9600"/>', "16X96MONO256",
             [("DIRECT", "1", "Kest"), ("DIRECT", "2", "DEBUG"), ("TCPIP", "3002", "Kest")]),
        ]
        for what, colour, ports, written_type, written_ports in cases:
            with self.subTest(what), StateDir() as state:
                boot(state, 3)
                # The identity in DSC makes the controller write its configuration back at boot.
                config = '<CFG type="%s.PLARN.Xum" bseq="OFF">%s%s</CFG>' % (colour, ports, identity)
                tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
                boot(state, 10)
                root = ET.fromstring(flash_cat(state, "CONFIG.XML"))
                self.assertEqual(root.get("type"), written_type + ".PLARN.Xum")
                self.assertEqual([(p.get("type"), p.get("num"), p.get("protocol")) for p in root.iter("PORT")],
                                 written_ports)

    def test_an_automatic_reboot_two_minutes_ahead_comes_then(self):
        with StateDir() as state:
            boot(state, 3)
            start = time.time()
            reset = math.ceil((start + 120) / 60) * 60
            when = datetime.datetime.utcfromtimestamp(reset)
            config = ('<CFG><TIME dst="0" zn="0"/><AUTORESET startdate="%d/%d/%02d" resettime="%d:%02d" '
                      'frequencydays="1"/></CFG>' % (when.month, when.day, when.year % 100, when.hour, when.minute))
            tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
            out = boot(state, reset - start + 90)
            self.assertEqual(out.count("Executing RW7305916"), 2, "one restart:\n" + out)
            entries = log_entries(mtype(card_image(state), "LOG.XML"))
            triggered = [sec for code, sec, ds in entries if code == 2 and ds == "AUTO RESET TRIGGERED"]
            self.assertEqual(len(triggered), 1, entries)
            self.assertGreaterEqual(triggered[0], reset, "not before its time")
            self.assertLessEqual(triggered[0], reset + 60)


def pairs(root):
    return {(element.tag, name) for element in root.iter() for name in element.attrib}


def attribute(root, tag, name):
    return (root if root.tag == tag else root.find(".//" + tag)).get(name)


if __name__ == "__main__":
    unittest.main()
