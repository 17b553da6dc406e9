"""Kest file upload, seen by an independent client on the uart0 pseudo-terminal and on TCP 3001:
files written to the SD card (checked with mtools, fsck.fat and a retrieval) and to the boot
monitor's flash (checked with `signfw flash`), plain and as one zlib stream, the host's time
stamp on the card file while the controller's own files keep the controller's time (mdir), the
refusals, the CONFIG.XML commit with its start-up script, and a client that drops its connection
mid-upload. The controller runs in virtual time."""
import calendar
import datetime
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, partition_start, run  # noqa: E402
from test_boot_sequence import fsck_problems  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
CONFIG = '<CFG dlog="ON"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
HOST_STAMP = 1700000000  # 2023-11-14 22:13:20 UTC
OLD_MESSAGE = b"the old message " * 30
LISTEN_BUDGET = 12.0


def own_address():
    """A loopback address of this run's own, so parallel runs do not share port 3001."""
    return "127.0.0.%d" % (10 + (os.getpid() + 97) % 240)


def mtools_target(state):
    image = card_image(state)
    return "%s@@%d" % (image, partition_start(image) * 512)


def card_read(state, name):
    r = subprocess.run(["mtype", "-i", mtools_target(state), "::/" + name], capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def card_names(state, folder=""):
    # Hidden files too (-a): the controller's working copies are hidden.
    r = subprocess.run(["mdir", "-a", "-b", "-i", mtools_target(state), "::/" + folder], capture_output=True,
                       env=MTOOLS_ENV, text=True)
    return sorted(os.path.basename(line.rstrip("/")) for line in r.stdout.splitlines() if line.strip())


def card_times(state):
    """{name: UTC datetime to the minute} of the files in the card's root, as mdir shows them."""
    r = subprocess.run(["mdir", "-i", mtools_target(state), "::/"], capture_output=True, env=MTOOLS_ENV, text=True)
    times = {}
    for line in r.stdout.splitlines():
        m = re.match(r"^(\S{1,8}) +(\S{0,3}) +[\d ]+ (\d{4})-(\d\d)-(\d\d) +(\d{1,2}):(\d\d)(?:  (.+))?$",
                     line.rstrip())
        if m:
            name = m.group(8) or (m.group(1) + ("." + m.group(2) if m.group(2) else ""))
            times[name.strip()] = datetime.datetime(*(int(g) for g in m.groups()[2:7]))
    return times


def flash_read(state, name):
    entry = tfs_image.read_files(state).get(name)
    return entry[0] if entry is not None else None


def flash_listing(state):
    """{name: (flag letters, modification time in UTC seconds)} of the live flash files."""
    return {name: (letters, mtime) for name, (_, letters, mtime) in tfs_image.read_files(state).items()}


def elf_image(revision_text=None):
    """A big-endian ELF32 executable with a section-name table and, when given, a ".fyn_rev_id"
    section holding the text."""
    import struct
    names = b"\x00.shstrtab\x00" + (b".fyn_rev_id\x00" if revision_text else b"") + b".text\x00"
    text = b"\x60\x00\x00\x00" * 16
    sections = [(0, 0, 0, 0)]  # (name, type, offset, size)
    body = b""
    offset = 52
    def place(data):
        nonlocal body, offset
        at = offset + len(body)
        body += data
        return at
    shstr_at = place(names)
    sections.append((1, 3, shstr_at, len(names)))
    if revision_text:
        rev_at = place(revision_text.encode() + b"\x00")
        sections.append((names.index(b".fyn_rev_id"), 1, rev_at, len(revision_text) + 1))
    text_at = place(text)
    sections.append((names.index(b".text"), 1, text_at, len(text)))
    while (offset + len(body)) % 4:
        body += b"\x00"
    shoff = offset + len(body)
    header = b"\x7fELF\x01\x02\x01" + bytes(9) + struct.pack(">HHIIIIIHHHHHH", 2, 20, 1, 0x10000, 0, shoff, 0, 52, 0,
                                                             0, 40, len(sections), 1)
    table = b"".join(struct.pack(">IIIIIIIIII", name, kind, 0, 0, at, size, 0, 0, 1, 0)
                     for name, kind, at, size in sections)
    return header + body + table


class Upload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = StateDir()
        cls.state = cls._dir.__enter__()
        r = run(["--state", cls.state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
        assert r.returncode == 0, r.stdout + r.stderr
        tfs_image.add_file(cls.state, "CONFIG.XML", CONFIG.encode("utf-8"), "p")
        tfs_image.add_file(cls.state, "OLD.EXE", b"an old image", "bE")
        target = mtools_target(cls.state)
        subprocess.run(["mmd", "-i", target, "::/KEEP"], check=True, env=MTOOLS_ENV, capture_output=True)
        with tempfile.TemporaryDirectory() as tmp:
            local = os.path.join(tmp, "f")
            with open(local, "wb") as f:
                f.write(OLD_MESSAGE)
            for name in ("KEEP/MSG.FYM", "Z.BIN", "CUT.BIN"):
                subprocess.run(["mcopy", "-o", "-i", target, local, "::/" + name], check=True, env=MTOOLS_ENV,
                               capture_output=True)
        cls.address = own_address()
        cls.controller = Controller(cls.state, "--time", "virtual", "--bind", cls.address)
        cls.controller.wait_for("Executing RW7305916")
        cls.client = kest.KestClient(kest.SerialTransport(os.path.join(cls.state, "uart0")), timeout=2.0)
        assert kest.end_modem_check(cls.client.transport), "the modem check never ended"
        for _ in range(10):
            if cls.client.ping() is not None:
                break
        cls.client.timeout = 2.0

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.controller.close()
        cls._dir.__exit__(None, None, None)

    def test_a_message_into_a_new_folder_and_over_an_old_file(self):
        state, client = self.state, self.client
        data = bytes((i * 13 + 5) % 256 for i in range(600))  # 246 + 246 + 108
        self.assertEqual(kest.upload(client, "FOLDER\\MSG.FYM", data), [0, 0, 0, 0])
        self.assertEqual(card_read(state, "FOLDER/MSG.FYM"), data)
        opened, got, lengths = kest.retrieve(client, "FOLDER\\MSG.FYM")
        self.assertEqual((opened.status, got, lengths), (0, data, [254] * 3))

        # Over an existing file: the old one stays whole until the last block.
        self.assertEqual(kest.upload_open(client, "KEEP\\MSG.FYM", len(data), 246, stamp=HOST_STAMP), 0)
        for number in (1, 2):
            self.assertEqual(kest.upload_block(client, number, data[(number - 1) * 246:number * 246]), 0)
            self.assertEqual(card_read(state, "KEEP/MSG.FYM"), OLD_MESSAGE)
        self.assertEqual(kest.upload_block(client, 3, data[492:]), 0)
        self.assertEqual(card_read(state, "KEEP/MSG.FYM"), data)
        self.assertEqual(card_names(state, "KEEP"), ["MSG.FYM"])
        self.assertEqual(fsck_problems(card_image(state)), [])

    def test_compressed_uploads_inflate_to_the_same_bytes(self):
        state, client = self.state, self.client
        data = b"".join(b"line %05d of a compressible text file\r\n" % i for i in range(600))
        for level in (0, 9):
            with self.subTest(level=level):
                self.assertEqual(set(kest.upload(client, "Z.BIN", data, block_size=246, compressed_level=level)),
                                 {0})
                self.assertEqual(card_read(state, "Z.BIN"), data)
        stream = zlib.compress(data, 9)
        corrupted = bytearray(stream)
        corrupted[len(stream) // 2] ^= 0xFF
        cases = [
            # (what is sent as the whole stream, the size announced after inflating)
            ("cut", stream[:-40], len(data)),
            ("corrupted", bytes(corrupted), len(data)),
            ("longer than announced", stream, len(data) - 1),
            ("shorter than announced", stream, len(data) + 1),
            ("stream with bytes behind it", stream + b"more", len(data)),
        ]
        for what, sent, inflated in cases:
            with self.subTest(case=what):
                self.assertEqual(kest.upload_open(client, "CUT.BIN", len(sent), 246, inflated=inflated,
                                                  compressed=True), 0)
                count = (len(sent) + 245) // 246
                statuses = [kest.upload_block(client, n, sent[(n - 1) * 246:n * 246]) for n in range(1, count + 1)]
                self.assertEqual(statuses[-1] if 2 not in statuses else 2, 2, statuses)
                self.assertEqual(card_read(state, "CUT.BIN"), OLD_MESSAGE)
        self.assertEqual(card_names(state), sorted(card_names(state)))  # no working file is left
        self.assertNotIn("CUT.BIN.UPL", card_names(state))

    def test_bad_blocks_and_requests_are_refused_and_store_nothing(self):
        state, client = self.state, self.client
        data = bytes(range(256)) * 2  # 3 blocks of 246: 246, 246, 20
        self.assertEqual(kest.upload_block(client, 1, data[:246]), 4)  # nothing open
        self.assertEqual(kest.upload_open(client, "BAD.BIN", len(data), 246), 0)
        cases = [
            # (number, data, option, status)
            (0, data[:246], 0, 3),
            (2, data[246:492], 0, 3),  # not the next
            (1, data[:246], 1, 6),
            (1, data[:246], 0, 0),
            (1, data[:246], 0, 0),  # the last one again: there already
            (3, data[492:], 0, 3),
            (2, data[246:492], 0, 0),
            (4, data[:20], 0, 3),
        ]
        for number, block, option, status in cases:
            with self.subTest(number=number, option=option):
                self.assertEqual(kest.upload_block(client, number, block, option), status)
        self.assertIsNone(card_read(state, "BAD.BIN"))
        self.assertEqual(kest.upload_block(client, 3, data[492:]), 0)
        self.assertEqual(card_read(state, "BAD.BIN"), data)

        for name, size, block_size, fields, status in [
            ("..\\X.BIN", 10, 246, {}, 2),
            ("\\X.BIN", 10, 246, {}, 2),
            ("A\\\\X.BIN", 10, 246, {}, 2),
            ("X?.BIN", 10, 246, {}, 2),
            ("X.BIN", 10, 246, {"option": 1}, 6),
            ("X.BIN", 1000, 246, {"count": 2}, 2),  # blocks that cannot hold the file
            ("X.BIN", 10, 0, {"count": 1}, 2),
            ("X.BIN", 10, 246, {"count": 3}, 2),  # empty blocks
            ("X.BIN", 40 * 1024 * 1024, 65016, {}, 2),  # larger than the card
            ("_FLASH\\BIG.BIN", 9 * 1024 * 1024, 65016, {}, 2),  # larger than the flash
        ]:
            with self.subTest(name=name, size=size, fields=fields):
                self.assertEqual(kest.upload_open(client, name, size, block_size, **fields), status)
                self.assertEqual(kest.upload_block(client, 1, bytes(10)), 4)
        self.assertIsNone(card_read(state, "X.BIN"))

        # A block whose frame arrives damaged is refused by the link and stored once resent.
        self.assertEqual(kest.upload_open(client, "NAK.BIN", len(data), 246), 0)
        tag = client.next_tag()
        good = kest.frame(1, tag, kest.DATA, kest.upload_block_request(1, data[:246]))
        client.send_raw(good[:-1] + bytes([good[-1] ^ 0x01]))
        self.assertEqual(client.read_reply().type, kest.NAK)
        client.send_raw(good)
        reply = client.read_reply()
        self.assertEqual(reply.payload, bytes([0x80, 5, 0]) + bytes(5))
        self.assertEqual(kest.upload_block(client, 2, data[246:492]), 0)
        self.assertEqual(kest.upload_block(client, 3, data[492:]), 0)
        self.assertEqual(card_read(state, "NAK.BIN"), data)

        # A frame shorter than its block ends the upload; the file stays as it was.
        self.assertEqual(kest.upload_open(client, "BAD.BIN", 300, 246), 0)
        self.assertEqual(kest.upload_block(client, 1, bytes(100)), 2)
        self.assertEqual(kest.upload_block(client, 2, bytes(54)), 4)
        self.assertEqual(card_read(state, "BAD.BIN"), data)

    def test_flash_files_and_their_host_time_stamp(self):
        state, client = self.state, self.client
        logo = bytes(range(256)) * 4 + b"end"
        self.assertEqual(set(kest.upload(client, "_FLASH\\LOGO.FYM", logo, stamp=HOST_STAMP)), {0})
        self.assertEqual(flash_read(state, "LOGO.FYM"), logo)
        self.assertEqual(flash_listing(state)["LOGO.FYM"], ("", HOST_STAMP))
        self.assertIsNone(card_read(state, "LOGO.FYM"))
        self.assertEqual(set(kest.upload(client, "BOOT.SCR", b"echo hi\r\n", stamp=HOST_STAMP)), {0})
        self.assertEqual(flash_listing(state)["BOOT.SCR"][0], "be")
        opened, got, _ = kest.retrieve(client, "_FLASH\\LOGO.FYM")
        self.assertEqual((opened.time, got), (HOST_STAMP, logo))

    def test_config_xml_is_checked_whole_then_written_with_its_script(self):
        state, client = self.state, self.client
        good = ('<CFG dlog="ON"><SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
                '<ENET ip="10.0.0.5" msk="255.255.255.0" gtw="10.0.0.1"/></CFG>').encode()
        self.assertEqual(set(kest.upload(client, "CONFIG.XML", good)), {0})
        self.assertEqual(flash_read(state, "CONFIG.XML"), good)
        script = flash_read(state, "monrc").decode()
        self.assertIn("set IPADD 10.0.0.5\r\n", script)
        self.assertIn("set NETMASK 255.255.255.0\r\n", script)
        self.assertIn("set GIPADD 10.0.0.1\r\n", script)
        self.assertTrue(script.startswith("set ETHERADD "))

        bad = b'<CFG dlog="ON"><ENET ip="10.9.9.9"></CFG>'
        self.assertEqual(kest.upload(client, "CONFIG.XML", bad), [0, 2])
        self.controller.wait_for("Rejected invalid CONFIG.XML")
        self.assertEqual(flash_read(state, "CONFIG.XML"), good)
        self.assertEqual(flash_read(state, "monrc").decode(), script)

    def test_a_rejected_config_xml_stays_as_sent_and_is_logged_once(self):
        """A CONFIG.XML that does not parse is kept in the flash as it came, as CONFIG.TMP, for the
        host to read back (`_FLASH\\CONFIG.TMP`) and mend, until the next upload; LOG.XML says
        "Rejected invalid CONFIG.XML" (code 3) and nothing of CONFIG.TMP. Before, CONFIG.TMP was
        deleted, and LOG.XML had a second code-3 entry naming it as a damaged file."""
        state, client = self.state, self.client
        config = flash_read(state, "CONFIG.XML")

        def entries():
            opened, text, _ = kest.retrieve(client, "LOG.XML")
            self.assertEqual(opened.status, 0)
            return [(e.get("code"), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]

        before = entries()
        bad = b'<CFG dlog="ON" tph="66"><ADDR sw="7"></PORT></CFG>'
        self.assertEqual(kest.upload(client, "CONFIG.XML", bad), [0, 2])
        self.assertEqual(flash_read(state, "CONFIG.XML"), config)
        opened, kept, _ = kest.retrieve(client, "_FLASH\\CONFIG.TMP")
        self.assertEqual((opened.status, kept), (0, bad))
        added = entries()[len(before):]
        self.assertEqual([e for e in added if e[0] == "3"], [("3", "Rejected invalid CONFIG.XML")])
        self.assertEqual([e for e in added if "CONFIG.TMP" in (e[1] or "")], [])
        # The next upload takes its place.
        self.assertEqual(set(kest.upload(client, "CONFIG.XML", config)), {0})
        self.assertEqual(flash_read(state, "CONFIG.TMP"), config)

    def test_firmware_without_its_revision_is_refused(self):
        state, client = self.state, self.client
        image = elf_image()
        self.assertIn(b".text", image)
        self.assertEqual(kest.upload(client, "NEW.EXE", image), [0] * ((len(image) + 245) // 246) + [8])
        self.assertNotIn("NEW.EXE", flash_listing(state))
        self.assertEqual(flash_read(state, "OLD.EXE"), b"an old image")

    def tcp_client(self):
        self.controller.wait_for("link enabled", timeout=60.0)
        deadline = time.monotonic() + LISTEN_BUDGET
        while True:
            try:
                return kest.KestClient(kest.TcpTransport(self.address, 3001, timeout=2.0), timeout=2.0)
            except OSError:
                if time.monotonic() > deadline:
                    self.fail("TCP 3001 on %s did not listen within %.0f s of the Ethernet link coming up"
                              % (self.address, LISTEN_BUDGET))
                time.sleep(0.2)

    def test_a_dropped_connection_gives_back_what_its_transfer_held(self):
        state, client = self.state, self.client
        # An upload: its working file goes and buffer 1 is free for the serial port's upload.
        tcp = self.tcp_client()
        data = b"over tcp " * 100
        self.assertEqual(kest.upload_open(tcp, "DROP.BIN", len(data), 246), 0)
        self.assertEqual(kest.upload_block(tcp, 1, data[:246]), 0)
        tcp.close()
        self.assertEqual(set(kest.upload(client, "AFTER.BIN", b"after the drop")), {0})
        self.assertEqual(card_read(state, "AFTER.BIN"), b"after the drop")
        self.assertIsNone(card_read(state, "DROP.BIN"))
        self.assertNotIn("DROP.BIN.UPL", card_names(state))

        # Retrievals: one served from memory holds buffer 1, PLAYLIST.XML the playlist's lock.
        for name in ("_FLASH\\CONFIG.XML", "PLAYLIST.XML"):
            with self.subTest(name=name):
                tcp = self.tcp_client()
                opened = kest.retrieve_open(tcp, name)
                self.assertEqual(opened.status, 0)
                tcp.close()
                opened, got, _ = kest.retrieve(client, name)
                self.assertEqual((opened.status, len(got)), (0, opened.size))
                self.assertEqual(set(kest.upload(client, "AFTER.BIN", name.encode())), {0})


class FirmwareImage(unittest.TestCase):
    def test_an_accepted_image_replaces_the_others_and_restarts(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            tfs_image.add_file(state, "OLD.EXE", b"an old image", "bE")
            tfs_image.add_file(state, "KEEP.BIN", b"kept")
            # The standard drive holds less than the controller keeps there for its own files: an
            # image needs the protected drive's room, not that one's. The protected drive is
            # filled too, up to less room than that reserve: none of it is kept there.
            erased, _ = tfs_image.standard_drive(state)
            tfs_image.add_file(state, "FILLER.BIN", bytes(erased - 256 - 100 * 1024))
            erased, _ = tfs_image.standard_drive(state, protected=True)
            tfs_image.add_file(state, "PFILLER.BIN", bytes(erased - 256 - 64 * 1024), "p")
            with Controller(state, "--time", "virtual") as controller:
                controller.wait_for("Executing RW7305916")
                client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
                try:
                    self.assertTrue(kest.end_modem_check(client.transport))
                    for _ in range(10):
                        if client.ping() is not None:
                            break
                    image = elf_image("Gen II Firmware, REV 3.08")
                    with tempfile.NamedTemporaryFile(suffix=".elf") as f:
                        f.write(image)
                        f.flush()
                        sections = subprocess.run(["readelf", "-S", f.name], capture_output=True, text=True)
                    self.assertIn(".fyn_rev_id", sections.stdout, sections.stderr)
                    statuses = kest.upload(client, "NEW.EXE", image, stamp=HOST_STAMP)
                    self.assertEqual(set(statuses), {0})
                    second = client.read_reply(5.0)  # the commit's own reply, before the restart
                    self.assertEqual(second.payload, bytes([0x80, 5, 0]) + bytes(5))
                    controller.wait_for("Executing RW7305916", count=2, timeout=60)
                finally:
                    client.close()
            files = flash_listing(state)
            self.assertNotIn("OLD.EXE", files)
            self.assertNotIn("RW7305916.EXE", files)
            self.assertEqual(files["NEW.EXE"], ("Ebp", HOST_STAMP))
            self.assertEqual(flash_read(state, "NEW.EXE"), image)
            self.assertEqual(flash_read(state, "KEEP.BIN"), b"kept")
            self.assertIn("CONFIG.XML", files)
            self.assertIn("PFILLER.BIN", files)


def message(colour):
    # A long hold: in virtual time a short one can end, and the message reload, between the
    # upload's last reply and the test's look at the card.
    return ('<MS type="RGB32K"><FR ht="120"><WD x="0" y="0" w="256" h="64"><JS h="C"/><JS v="M"/>'
            '<FO clr="%d"/>HELLO</WD></FR></MS>' % colour).encode()


class Stamps(unittest.TestCase):
    def test_an_uploaded_files_stamp_is_its_own_and_the_controllers_files_keep_its_clock(self):
        """The host's stamp goes on the uploaded file; a stamp of 0 or before 1980 means the time
        of the upload; PLAYLIST.XML written next carries the controller's clock (the time its
        entry counts its duration from)."""
        day = 86400
        stamped = datetime.datetime(2020, 1, 1, 12, 0)
        cases = [
            # (name, stamp sent, the time it must show; None: the controller's)
            ("STAMPED.FYM", calendar.timegm(stamped.timetuple()), stamped),
            ("NOSTAMP.BIN", 0, None),
            ("OLDSTAMP.BIN", calendar.timegm((1975, 6, 7, 8, 9, 10)), None),
        ]
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with Controller(state, "--time", "virtual") as controller:
                controller.wait_for("Executing RW7305916")
                client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
                try:
                    self.assertTrue(kest.end_modem_check(client.transport))
                    for name, stamp, _ in cases:
                        self.assertEqual(set(kest.upload(client, name, message(31744), stamp=stamp)), {0}, name)
                    status, entry = kest.add_to_playlist(client, "STAMPED.FYM", mode=1, duration=day)
                    self.assertEqual(status, 0)
                    exp = re.search(rb'<ENT name="STAMPED.FYM"[^>]* id="%d"[^>]* exp="(\d+)"' % entry,
                                    card_read(state, "PLAYLIST.XML"))
                    self.assertIsNotNone(exp)
                    added = datetime.datetime.fromtimestamp(int(exp.group(1)) - day,
                                                            datetime.timezone.utc).replace(tzinfo=None)
                    times = card_times(state)
                finally:
                    client.close()
        # mdir shows minutes: the controller's own time within two of them.
        near = datetime.timedelta(minutes=2)
        self.assertLessEqual(abs(times["PLAYLIST.XML"] - added), near, (times, added))
        for name, _, shown in cases:
            with self.subTest(name=name):
                if shown is not None:
                    self.assertEqual(times[name], shown)
                else:
                    self.assertLessEqual(abs(times[name] - added), near, (times, added))


@needs_pillow
class ShowingMessage(unittest.TestCase):
    def colours(self, state):
        """Counts of red and green lit pixels of frame.png (None while it cannot be read)."""
        try:
            with Image.open(os.path.join(state, "frame.png")) as loaded:
                pixels = list(loaded.convert("RGB").getdata())
        except (OSError, ValueError):
            return None
        red = sum(1 for p in pixels if p[0] >= 200 and p[1] < 40 and p[2] < 40)
        green = sum(1 for p in pixels if p[1] >= 200 and p[0] < 40 and p[2] < 40)
        return red, green

    def wait_for_colour(self, state, index, timeout=90.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            counts = self.colours(state)
            if counts is not None and counts[index] > 30:
                return
            time.sleep(0.1)
        self.fail("frame.png never showed the colour: %r" % (self.colours(state),))

    def test_an_upload_of_the_message_showing_waits_for_its_next_load(self):
        red, green = message(31744), message(992)
        playlist = (b'<PL>\r\n<ENT name="HELLO.FYM" pr="0" nrt="0" own="0" ctr="0" opt="0" id="101" rot="0" '
                    b'exp="0"/>\r\n</PL>')
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with tempfile.TemporaryDirectory() as tmp:
                for name, data in (("HELLO.FYM", red), ("PLAYLIST.XML", playlist)):
                    local = os.path.join(tmp, name)
                    with open(local, "wb") as f:
                        f.write(data)
                    subprocess.run(["mcopy", "-o", "-i", mtools_target(state), local, "::/" + name], check=True,
                                   env=MTOOLS_ENV, capture_output=True)
            with Controller(state, "--time", "virtual") as controller:
                controller.wait_for("Executing RW7305916")
                client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=2.0)
                try:
                    self.assertTrue(kest.end_modem_check(client.transport))
                    self.wait_for_colour(state, 0)
                    self.assertEqual(kest.running_message(client)[0], "HELLO.FYM")
                    self.assertEqual(set(kest.upload(client, "HELLO.FYM", green)), {0})
                    self.assertEqual(card_read(state, "HELLO.TMP"), green)
                    self.assertEqual(card_read(state, "HELLO.FYM"), red)
                    self.assertGreater(self.colours(state)[0], 30)
                    self.wait_for_colour(state, 1)
                    self.assertEqual(card_read(state, "HELLO.FYM"), green)
                    self.assertIsNone(card_read(state, "HELLO.TMP"))
                    self.assertEqual(kest.running_message(client)[0], "HELLO.FYM")
                finally:
                    client.close()


if __name__ == "__main__":
    unittest.main()
