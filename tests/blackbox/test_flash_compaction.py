"""The flash as hosts fill it and make it compact, through the real program in virtual time,
without a card ("sdmode" 10), with long Kest frames (multiplier 255) on TCP 3001. Sizes and dead
space are read from the flash image file (tfs_image.py); a compaction shows there as the standard
drive's dead space gone.

- A two-frame message with a 24-bit picture in each frame plays from the flash while a host
  deletes files and uploads others that only a compaction makes room for: two compactions during
  one of its plays, five during a later one. Another message with other pictures (DECOY.FYM)
  follows it in the flash. Every frame the display logic received from the message's first on
  (--frames, read with Pillow) shows one of the message's own two pictures, as sent. Before, two
  compactions left the message reading another file's bytes: its second frame showed no picture.
- A host fills the flash with its own files as far as its uploads are let, then sets the dimming
  (80 0E) again and again for 10 s: every answer is 0 and the level is then in the flash's
  SYSTEM.XML, and the bytes the process writes per dimming (/proc/PID/io, wchar), once the first
  compaction has moved the host's files behind the boot's own, stay within a few SYSTEM.XML
  records, the median one under 4 KB; with the flash so full the host's next upload is refused at
  its open. Before, every save compacted the flash: 13.6 MB written per dimming.
- Dead space in the protected drive (CONFIG.XML uploaded a dozen times): a `_FLASH\\` upload 2 KB
  larger than the room STATUS.XML gives a host's upload (`fmem`) is refused at its open, before
  any block; one 2 KB smaller is stored. Eight 1 MB uploads of one name in a row are each answered 0 and the last reads back
  equal. Before, the protected drive's dead space counted as room: the open answered 0 and the
  last block 2.
- The state folder on a 24 MB tmpfs of the test's own (in a mount namespace of its own): with
  room on it, the dimmings compact the flash; then with a host file near the flash's start
  deleted and the disk filled up to 1 MB, the compaction's journal (some 4.5 MB) cannot be
  written. The console says so once, the saves that need it answer 2, and each dimming then takes
  no more processor time and writes no more bytes than one with room did; after a kill and a boot
  on the full disk every host file is whole and the flash's SYSTEM.XML holds the last level
  answered 0. Before, nothing was said and every save wrote the journal up to the full disk
  again."""
import ctypes
import mmap
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402
from signfw_runner import Controller, Prepared, StateDir, repeating, run  # noqa: E402

MULTIPLIER = 255
BLOCK = MULTIPLIER * 255 - 9  # the largest block a long frame carries
HEADER = 256
BOOTED = "Executing RW7305916"
STANDARD_END = tfs_image.PROTECTED_BASE - tfs_image.FLASH_BASE


def config():
    return ('<CFG type="16x64RGB16M.PLARN.Xum" bseq="OFF" sdmode="10" mult="%d">'
            '<SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>' % MULTIPLIER).encode()


def record(size):
    return (HEADER + size + 15) // 16 * 16


def boot_room(state):
    """The most a host's upload could store in the flash at the state folder's last boot:
    `vfmem` of the STATUS.XML that boot wrote into the flash."""
    return int(ET.fromstring(tfs_image.read_files(state)["STATUS.XML"][0]).get("vfmem"))


def data(size, seed=0):
    return repeating(size, 7, seed, 251)


def upload(client, name, content):
    return kest.upload(client, name, content, block_size=BLOCK)


def figures(pid):
    """(processor seconds, bytes handed to write calls) of the process so far. The bytes are
    those the program writes: what the disk is sent for them depends on how the host's page
    cache holds the file (a sync of a 2 KB save sent 2 MB of a file that one large write put
    there)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open("/proc/%d/io" % pid) as f:
        written = next(int(line.split(":")[1]) for line in f if line.startswith("wchar:"))
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), written


# States that take long to make (a first boot, a flash a host filled), made once for a test process
# and copied for each test that starts from one.
PREPARED = Prepared()


class FlashTest(unittest.TestCase):
    def booted_state(self, disk=None, configuration=None, options=()):
        """A state folder whose first boot wrote the factory files into the flash (with the
        configuration given, else this file's), in a temporary folder, or on the host disk given
        (the path as its programs see it)."""
        if disk is None:
            folder = StateDir()
            state = folder.__enter__()
            self.addCleanup(folder.__exit__, None, None, None)
        else:
            state = os.path.join(disk.folder, "state")
        tfs_image.add_file(disk.outside(state) if disk else state, "CONFIG.XML", configuration or config(), "p")
        r = run(["--state", state, "--time", "virtual", "--for", "2", *options], prefix=disk.prefix if disk else ())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return state

    # State folders a test file prepares once (a boot, a host's fill), copied for each test
    # that starts from them: {key: folder}, removed when the process ends.
    def prepared(self, key, make):
        """A state folder of the test's own: a copy of the one make(self, state) prepares in the
        folder given the first time a test of this process asks for the key, with controllers
        ended."""
        return PREPARED.copy(self, key, lambda state: make(self, state))[0]

    def booted_once(self, configuration, seconds):
        """A state folder of the test's own whose first boot, of that many seconds with a card
        of 16 MB, wrote the factory files with the configuration: one boot for all the tests of
        the process that ask for it, copied."""
        def boot(test, state):
            tfs_image.add_file(state, "CONFIG.XML", configuration, "p")
            r = run(["--state", state, "--time", "virtual", "--for", str(seconds), "--card-mb", "16"])
            test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return self.prepared(("booted", configuration, seconds), boot)

    def status(self, client):
        """STATUS.XML as a host retrieves it."""
        opened, text, _ = kest.retrieve(client, "STATUS.XML")
        self.assertEqual(opened.status, 0)
        return ET.fromstring(text.decode())

    def in_own_controller(self, state, step):
        """Runs step(controller, client) on a controller of the state folder, which ends with it
        whatever the step finds (a case of a table leaves no controller to the next)."""
        controller, client = self.start(state)
        try:
            step(controller, client)
        finally:
            controller.close()

    def start(self, state, *args, prefix=()):
        controller = Controller(state, "--time", "virtual", *args, prefix=prefix)
        self.addCleanup(controller.close)
        controller.wait_for(BOOTED)
        kest.wait_for_kest(controller.address, 3001)
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=30.0), multiplier=MULTIPLIER,
                                 timeout=60.0, tries=1)
        self.addCleanup(client.close)
        return controller, client

    def host_room(self, client):
        """The most a host's upload may store in the flash now, as STATUS.XML says (`vfmem`; the
        same as `fmem` without a card), which test_flash_room shows an upload gets."""
        opened, text, _ = kest.retrieve(client, "STATUS.XML")
        self.assertEqual(opened.status, 0)
        return int(ET.fromstring(text.decode()).get("vfmem"))

    def fill_with_host_files(self, client):
        """Uploads the host's own files into the flash, 1 MB each and the rest last, until an
        upload has less than 4 KB of room left (2 KB or so, which a CONFIG.TMP fits): {name: data}
        of those stored."""
        stored = {}
        room = self.host_room(client)
        while room >= 4096:
            name = "HOST%d.BIN" % len(stored)
            content = data(min(room - 2048, 1 << 20), len(stored))
            self.assertEqual(set(upload(client, "_FLASH\\" + name, content)), {0}, name)
            stored[name] = content
            room = self.host_room(client)
        self.assertEqual(kest.upload_open(client, "_FLASH\\MORE.BIN", 4096, BLOCK), 2, "a full flash took more")
        return stored

    def assert_boot_finds_its_room(self, state):
        """A boot without a card says when the flash holds less than the room the controller keeps
        there ("FLASH: ... less than the ... kept without a card"): one of the state folder, with
        no controller on it, says nothing of the kind."""
        r = run(["--state", state, "--time", "virtual", "--for", "2"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("kept without a card", r.stdout, "the room the controller keeps was taken")

    def compact(self, client, state, victims, name):
        """Deletes the victims, then uploads name, larger than the erased room: only a compaction
        makes room for it."""
        for victim in victims:
            self.assertEqual(kest.delete(client, "_FLASH\\" + victim), 0, victim)
        erased, dead = tfs_image.standard_drive(state)
        self.assertEqual(set(upload(client, "_FLASH\\" + name, data(erased - HEADER + 16))), {0}, name)
        self.assertLess(tfs_image.standard_drive(state)[1], dead, "no compaction for " + name)


def picture_values(red, green, blue):
    """8 x 4 24-bit pixels, each a little different."""
    return [((red + 3 * x) << 16) | ((green + 5 * y) << 8) | (blue + x * y) for y in range(4) for x in range(8)]


def fym(first, second, hold=6):
    """A two-frame message, each frame with its picture as the background."""
    return (b'<MS type="RGB32K"><FR ht="%d" im="PIC1"></FR><FR ht="%d" im="PIC2"></FR></MS>' % (hold, hold) +
            oracle.image_record("PIC1", 8, 4, 24, oracle.rgb24_bytes(first)) +
            oracle.image_record("PIC2", 8, 4, 24, oracle.rgb24_bytes(second)))


def shown(values):
    """The 64 x 16 frame with the picture in its top left corner."""
    pic = oracle.Picture(64, 16)
    for y in range(4):
        for x in range(8):
            pic.px[y][x] = values[y * 8 + x]
    return pic.rgb(24)


class Frames:
    """The frames the display logic received, as --frames writes them (frames.txt and PNGs)."""

    def __init__(self, folder):
        self.folder = folder
        self.read = 0
        self.all = []

    def poll(self):
        index = os.path.join(self.folder, "frames.txt")
        if not os.path.exists(index):
            return []
        with open(index) as f:
            lines = [line for line in f.readlines() if line.endswith("\n")]
        new = []
        for line in lines[self.read:]:
            with Image.open(os.path.join(self.folder, line.split()[0])) as img:
                new.append(list(img.convert("RGB").getdata()))
        self.read = len(lines)
        self.all += new
        return new

    def wait_for(self, picture, timeout=90.0):
        """Waits for a new frame showing the picture."""
        deadline = time.monotonic() + timeout
        while True:
            if picture in self.poll():
                return
            self.assertion(time.monotonic() < deadline, "the picture never showed")
            time.sleep(0.05)

    @staticmethod
    def assertion(condition, text):
        if not condition:
            raise AssertionError(text)


@needs_pillow
class AMessagePlayingFromTheFlash(FlashTest):
    def test_keeps_its_own_pictures_through_two_then_five_compactions(self):
        state = self.booted_state()
        red, green = picture_values(200, 10, 20), picture_values(10, 200, 30)
        message = fym(red, green)
        decoy_values = picture_values(20, 30, 200), picture_values(200, 200, 10)
        decoy = fym(*decoy_values)
        self.assertEqual(len(decoy), len(message))
        # The message between a file deleted before it and its decoy; then the drive filled but
        # for 900,000 bytes, more than the room the controller keeps (below 640 KB without a card).
        tfs_image.add_file(state, "X.BIN", data(len(message)))
        tfs_image.add_file(state, "MSG.FYM", message)
        tfs_image.add_file(state, "DECOY.FYM", decoy)
        tfs_image.add_file(state, "BIG.BIN", data(1300000))
        tfs_image.add_file(state, "PLAYLIST.XML", play.playlist("MSG.FYM"))
        erased, _ = tfs_image.standard_drive(state)
        tfs_image.add_file(state, "FILLER.BIN", data(erased - 900000 - HEADER))

        tmp = tempfile.TemporaryDirectory(prefix="flash-frames-")
        self.addCleanup(tmp.cleanup)
        frames = Frames(os.path.join(tmp.name, "frames"))
        # The clock keeps the host's pace from the host's first request on: the compactions come
        # in the play that just began.
        _, client = self.start(state, "--frames", frames.folder, "--peer-grace", "60")
        wanted = [shown(red), shown(green)]
        frames.wait_for(wanted[0])
        first = len(frames.all) - 1 - frames.all[::-1].index(wanted[0])
        victims, uploaded = ["X.BIN", "BIG.BIN"], 0
        for count in (2, 5):
            # A play has begun: the compactions come while it shows its first picture.
            for _ in range(count):
                uploaded += 1
                name = "NEW%d.BIN" % uploaded
                self.compact(client, state, victims, name)
                victims = [name]
            frames.wait_for(wanted[1])
            frames.wait_for(wanted[0])
        names = {tuple(wanted[0]): "red", tuple(wanted[1]): "green", tuple(shown(decoy_values[0])): "decoy's",
                 tuple(shown(decoy_values[1])): "decoy's", tuple(oracle.Picture(64, 16).rgb(24)): "black"}
        played = [names.get(tuple(f), "another") for f in frames.all[first:]]
        self.assertNotIn("decoy's", played)
        self.assertEqual(set(played), {"red", "green"}, "the frames from the message's first on: %s" % played)


class SystemXmlInFlash:
    """Follows the live SYSTEM.XML in the flash image as the controller appends its copies: the
    walk starts at the last copy found, and from the drive's start when that finds none (a
    compaction moved it)."""

    def __init__(self, state):
        self.path = os.path.join(state, "flash.img")
        self.at = 0

    def text(self):
        with open(self.path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
            for start in (self.at, 0):
                found = self._walk(image, start)
                if found is not None:
                    self.at, content = found
                    return content
        return None

    @staticmethod
    def _walk(image, pos):
        found = None
        while pos + HEADER <= STANDARD_END:
            hdr_size, magic, size = struct.unpack_from(">HHi", image, pos)
            if hdr_size != HEADER or magic != tfs_image.MAGIC or size < 0:
                break
            name = image[pos + 28:pos + 204].split(b"\0", 1)[0]
            complete, deleted = struct.unpack_from(">II", image, pos + 208)
            if name == b"SYSTEM.XML" and complete == tfs_image.COMPLETE and deleted == tfs_image.ERASED:
                found = (pos, image[pos + HEADER:pos + HEADER + size])
            pos += record(size)
        return found


class DimmingsIntoAFullFlash(FlashTest):
    def test_write_a_few_saves_worth_each_and_are_all_kept(self):
        state = self.booted_state()
        controller, client = self.start(state)
        self.fill_with_host_files(client)
        follower = SystemXmlInFlash(state)
        saved = follower.text()
        self.assertIsNotNone(saved)

        # The first compaction moves what the host's fill put behind the first boot's own files,
        # whose later copies left the drive's first gap at its start: most of the drive, once.
        # The saves' own cost is measured after it, when the files rewritten lie together at the
        # drive's end.
        dead = tfs_image.standard_drive(state)[1]
        for n in range(1, 5001):
            self.assertEqual(kest.set_dimming(client, False, 20 + n % 80), 0, "dimming %d before" % n)
            if n % 50 == 0:
                now = tfs_image.standard_drive(state)[1]
                if now < dead:
                    break
                dead = now
        else:
            self.fail("5000 dimmings into a full flash and no compaction")

        before = figures(controller.proc.pid)[1]
        dimmings, compactions, dead = 0, 0, tfs_image.standard_drive(state)[1]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            level = 20 + dimmings % 80
            self.assertEqual(kest.set_dimming(client, False, level), 0, "dimming %d" % dimmings)
            dimmings += 1
            system = follower.text()
            self.assertIsNotNone(system)
            self.assertEqual(ET.fromstring(system).find("DIM").get("val"), str(level),
                             "the flash's SYSTEM.XML after dimming %d" % dimmings)
            if dimmings % 100 == 0:
                now = tfs_image.standard_drive(state)[1]
                compactions += now < dead
                dead = now
        per_dimming = (figures(controller.proc.pid)[1] - before) / dimmings
        # One dimming alone, again and again: the bytes each wrote.
        each = []
        for n in range(200):
            ahead = figures(controller.proc.pid)[1]
            self.assertEqual(kest.set_dimming(client, False, 20 + n % 80), 0)
            each.append(figures(controller.proc.pid)[1] - ahead)
        each.sort()
        self.assertLess(each[len(each) // 2], 4096, "median bytes written per dimming")
        # The flash stays full for the host: its next upload is refused at its open.
        self.assertEqual(kest.upload_open(client, "_FLASH\\NEXT.BIN", 4096, BLOCK), 2)
        print("\n%d dimmings, %d compactions seen, %.0f bytes written per dimming (SYSTEM.XML %d bytes)" % (
            dimmings, compactions, per_dimming, len(saved)), file=sys.stderr)
        self.assertLess(per_dimming, 8 * record(len(saved)))


class UploadRoom(FlashTest):
    def test_a_standard_drive_upload_counts_that_drives_room_only(self):
        state = self.booted_state()
        _, client = self.start(state)
        for _ in range(12):
            self.assertEqual(set(upload(client, "CONFIG.XML", config())), {0})
        # The standard drive's own dead space is room (a compaction wins it back for the add);
        # the protected drive's is not.
        room = self.host_room(client)
        opened = kest.upload_open(client, "_FLASH\\TOO.BIG", room + 2048, BLOCK)
        self.assertEqual(opened, 2, "an upload the standard drive cannot hold was opened")
        self.assertEqual(set(upload(client, "_FLASH\\FITS.BIN", data(room - 2048))), {0})

        self.assertEqual(kest.delete(client, "_FLASH\\FITS.BIN"), 0)
        for n in range(8):
            content = data(1 << 20, n)
            self.assertEqual(set(upload(client, "_FLASH\\SAME.BIN", content)), {0}, "upload %d" % n)
        opened, back, _ = kest.retrieve(client, "_FLASH\\SAME.BIN")
        self.assertEqual(opened.status, 0)
        self.assertTrue(back == content, "the last upload read back otherwise")


NO_ROOM = "TFS: no room on the host disk for a compaction of the flash"


def mount_namespace_unavailable():
    """Why a host disk of the test's own cannot be made here ("" when it can)."""
    if os.geteuid() != 0:
        return "a tmpfs in a mount namespace of its own needs root (CI runs as root)"
    missing = [tool for tool in ("unshare", "nsenter") if shutil.which(tool) is None]
    return "a host disk of the test's own needs util-linux's %s" % " and ".join(missing) if missing else ""


def _end_with_parent():
    """In a child before it runs its program: it is killed when the test process ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class HostDisk:
    """A host disk of the test's own: a tmpfs of size_mb mounted on a fresh folder in a mount
    namespace of its own, which a holder process keeps. Programs run on it through `prefix`
    (nsenter execs them in the namespace); the test reaches its files through `outside(path)`
    (the holder's view, /proc/PID/root). Closing ends the holder, and the namespace and its tmpfs
    go with it (so does the test process's end)."""

    def __init__(self, size_mb):
        self._tmp = tempfile.TemporaryDirectory(prefix="signfw-hostdisk-")
        self.folder = self._tmp.name
        self._holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
             'mount -t tmpfs -o size=%dm signfw-disk "$1" && echo mounted && exec sleep 86400' % size_mb,
             "sh", self.folder],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=_end_with_parent)
        if self._holder.stdout.readline() != "mounted\n":
            said = self._holder.stderr.read()
            self.close()
            raise AssertionError("no tmpfs in a mount namespace of its own: " + said)
        # Entering a mount namespace starts at its root: the working folder is kept by name.
        self.prefix = ("nsenter", "--target", str(self._holder.pid), "--mount", "--wd=" + os.getcwd(), "--")

    def outside(self, path):
        return "/proc/%d/root%s" % (self._holder.pid, path)

    def free_bytes(self):
        st = os.statvfs(self.outside(self.folder))
        return st.f_bavail * st.f_frsize

    def fill(self, leave):
        """Fills the disk with a file of its own up to leave bytes of room."""
        with open(self.outside(os.path.join(self.folder, "filler")), "wb") as f:
            while self.free_bytes() > leave:
                f.write(b"\0" * min(1 << 20, self.free_bytes() - leave))
                f.flush()

    def close(self):
        if self._holder.poll() is None:
            self._holder.kill()
        self._holder.wait()
        self._holder.stdout.close()
        self._holder.stderr.close()
        self._tmp.cleanup()


@unittest.skipIf(mount_namespace_unavailable(), mount_namespace_unavailable())
class AHostDiskWithoutRoomForACompaction(FlashTest):
    def test_is_said_once_keeps_the_dimmings_rate_and_loses_nothing(self):
        disk = HostDisk(24)
        self.addCleanup(disk.close)
        state = self.booted_state(disk)
        outside = disk.outside(state)
        controller, client = self.start(state, prefix=disk.prefix)
        host_files = self.fill_with_host_files(client)
        level = [20]

        def dim():
            level[0] = 20 + (level[0] - 19) % 80
            return kest.set_dimming(client, False, level[0])

        def per_dimming(count, answer):
            """Processor seconds and bytes written per dimming over count dimmings, each
            answered so."""
            before = figures(controller.proc.pid)
            for n in range(count):
                self.assertEqual(dim(), answer, "dimming %d" % n)
            after = figures(controller.proc.pid)
            return (after[0] - before[0]) / count, (after[1] - before[1]) / count

        # With room on the disk: the saves compact the flash as the room the controller keeps
        # fills with their copies.
        cpu_with_room, written_with_room = per_dimming(5000, 0)
        self.assertLess(tfs_image.copies(outside, "SYSTEM.XML"), 5000, "no compaction with room on the disk")

        # A host file near the flash's start deleted: the next compaction moves nearly the whole
        # drive, and its journal (some 4.5 MB) has 1 MB of room on the disk.
        self.assertEqual(kest.delete(client, "_FLASH\\HOST0.BIN"), 0)
        del host_files["HOST0.BIN"]
        disk.fill(leave=1 << 20)
        answered = []
        while not answered or answered[-1][1] == 0:
            self.assertLess(len(answered), 3000, "the saves never needed a compaction")
            answer = dim()
            answered.append((level[0], answer))
        self.assertEqual(answered[-1][1], 2)
        kept_level = [lvl for lvl, answer in answered if answer == 0][-1]
        controller.wait_for(NO_ROOM)
        cpu_without_room, written_without_room = per_dimming(5000, 2)
        controller.take_output()
        self.assertEqual(controller.output.decode(errors="replace").count(NO_ROOM), 1)
        print("\nper dimming: %.1f us, %d bytes written with room; %.1f us, %d bytes without" % (
            cpu_with_room * 1e6, written_with_room, cpu_without_room * 1e6, written_without_room), file=sys.stderr)
        self.assertLessEqual(written_without_room, written_with_room, "the journal is written again and again")
        self.assertLess(cpu_without_room, 2 * cpu_with_room, "the dimmings lost their rate")

        # Nothing lost: every host file whole after a kill and after a boot on the full disk, and
        # the last dimming answered 0 in the flash's SYSTEM.XML.
        controller.proc.kill()
        controller.proc.wait()
        files = tfs_image.read_files(outside)
        self.assertEqual(ET.fromstring(files["SYSTEM.XML"][0]).find("DIM").get("val"), str(kept_level))
        r = run(["--state", state, "--time", "virtual", "--for", "2"], prefix=disk.prefix)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for stage, files in (("after the kill", files), ("after the boot", tfs_image.read_files(outside))):
            self.assertNotIn("HOST0.BIN", files, stage)
            for name, content in host_files.items():
                self.assertTrue(name in files and files[name][0] == content, "%s %s" % (name, stage))


if __name__ == "__main__":
    unittest.main()
