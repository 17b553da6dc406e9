"""Every answer comes after the host's disk holds what it answers for, seen from outside the
program: the real signfw runs under strace, in virtual time, from a fresh state folder, and a host
on Kest TCP 3001 uploads a file to the card, a file to the flash, sets the dimming (SYSTEM.XML
saved on the card and in the flash), deletes the flash file and uploads a flash file that only a
compaction makes room for; once with the card in use and once without one ("sdmode" 10: the card is never mounted).

In the one trace of the program's system calls, in order: at every answer (a send on a Kest
connection) no image in the state folder (the flash image, its journal, the card image, and the
copies written beside them) holds a write that no fdatasync or fsync of that file followed, and
every rename and unlink among them, and the new card image's name, has had an fsync of the folder
after it; the new card image is sized and synced, and its name synced with the folder, before the
first write to it. Each step's answers see it write the images it changes, so the checks are not
vacuous. The files are followed through their renames by name (strace -yy gives each descriptor's
path at the call).

One write may wait for the next sync: the deletion mark of a replaced flash file's old copy (a cut
before it leaves both copies, and the open keeps the newer). It is told from any other write by
the flash image as the trace leaves it, followed from its bytes before the run through every write
the trace shows whole (strace -s 65536, beyond the flash layer's 64 KB pieces): a 4-byte write at a
record's deletion mark, whose value is the sequence number of a complete record of the same name
elsewhere in the image, made while the image holds no write not yet synced (the new copy lasts)."""
import codecs
import os
import re
import shutil
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, repeating  # noqa: E402

MULTIPLIER = 255
BLOCK = MULTIPLIER * 255 - 9  # the largest block a long frame carries
BOOTED = "Executing RW7305916"
IMAGES = re.compile(r"(flash\.img|sdcard\.img)(\..*)?")
CALLS = "openat,pwrite64,ftruncate,fdatasync,fsync,rename,renameat,renameat2,unlink,unlinkat,sendto,sendmsg"
# A call's line: the thread, the call, its arguments and its result (a call another thread's
# came between is joined from its "<unfinished ...>" and "<... resumed>" halves first).
LINE = re.compile(r"(\d+) +(\w+)\((.*)\) += (-?\d+)")
FD_PATH = re.compile(r"^-?\d+<(.*?)>(?:,|$)")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
PWRITE = re.compile(r'^-?\d+<.*?>, "((?:[^"\\]|\\.)*)"(\.\.\.)?, (\d+), (\d+)$')
# A record's deletion mark: the header's word at +212, the deleting change's sequence number.
DELETION_MARK = 212


def config(card):
    return ('<CFG bseq="OFF" sdmode="%d" mult="%d"><SCRTY user="Admin" pswrd="abc" auth="OFF"/></CFG>'
            % (0 if card else 10, MULTIPLIER)).encode()


def data(size, seed):
    return repeating(size, 7, seed, 251)


def calls(trace):
    """(call, arguments, result) of each finished call, in the order the calls ended."""
    started = {}
    for line in trace.splitlines():
        pid = line.split(" ", 1)[0]
        if line.endswith("<unfinished ...>"):
            started[pid] = line[:-len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"(\d+) +<\.\.\. \w+ resumed>(.*)", line)
        if resumed:
            line = started.pop(pid, "") + resumed.group(2)
        m = LINE.match(line)
        if m:
            yield m.group(2), m.group(3), int(m.group(4))


def replaced_copy(image, at, sequence):
    """Whether the flash image holds a record at `at` and a complete record of the same name whose
    sequence number is `sequence` elsewhere: the copy that replaced it."""
    if at < 0 or at + tfs_image.HEADER > len(image):
        return False
    size, magic = struct.unpack_from(">HH", image, at)
    if (size, magic) != (tfs_image.HEADER, tfs_image.MAGIC):
        return False
    name = bytes(image[at + 28:at + 204]).split(b"\0", 1)[0]
    for start, end in tfs_image.DRIVES:
        for pos in tfs_image.record_offsets(image, start, end):
            if pos != at and bytes(image[pos + 28:pos + 204]).split(b"\0", 1)[0] == name and \
                    struct.unpack_from(">I", image, pos + 24)[0] == sequence and \
                    struct.unpack_from(">I", image, pos + 208)[0] == tfs_image.COMPLETE:
                return True
    return False


class Disk:
    """What of the images in the state folder the host's disk may not hold yet: the files with
    writes that no sync of theirs followed, and the name changes that no sync of the folder
    followed. A file is known by a number, which a rename carries to the new name."""

    def __init__(self, state, existing, flash):
        self.state = os.path.realpath(state)
        self.names = {name: n for n, name in enumerate(existing)}  # a name in the folder: its file
        self.files = len(self.names)
        # A flash image's file: its bytes, from those the run began with. (The image the run
        # leaves has been compacted: its records stand elsewhere than the trace's writes put them.)
        self.flash = {self.names["flash.img"]: bytearray(flash)}
        self.marks = 0  # deletion marks of replaced copies left to the next sync
        self.unsynced = {}  # file: its name at its first write since its last sync
        self.changes = []  # name changes since the folder's last sync
        self.new_card = False  # the card image was made by this run and has not been written yet
        self.made = set()  # images this run made
        self.written = set()  # images written since the last answer (one written beside as itself)
        self.renames = 0  # renames and unlinks of images made

    def image(self, path):
        """The name of the image at the path, or None for a path that is no image of the folder."""
        if path is None:
            return None
        path = os.path.realpath(path)
        name = os.path.basename(path)
        return name if os.path.dirname(path) == self.state and IMAGES.fullmatch(name) else None

    def call(self, name, arguments, result):
        """Follows one finished call; what it came before that it should not have, or None."""
        fd = FD_PATH.match(arguments)
        image = self.image(fd.group(1) if fd else None)
        paths = [self.image(p) for p in STRING.findall(arguments)]
        if name in ("pwrite64", "ftruncate") and result >= 0 and image:
            excused = self.follow_flash(name, arguments)
            if excused:
                self.marks += 1
                return None
            if name == "pwrite64" and image == "sdcard.img" and self.new_card:
                self.new_card = False
                owed = ["its sync" for file in self.unsynced if file == self.names[image]]
                owed += ["a sync of the folder after " + c for c in self.changes if image in c]
                if owed:
                    return "the new card image's first write came before " + ", ".join(owed)
            self.unsynced.setdefault(self.file_of(image), image)
            self.written.add(image[:-len(".new")] if image.endswith(".new") else image)
        elif name in ("fdatasync", "fsync") and result == 0 and fd:
            if os.path.realpath(fd.group(1)) == self.state:
                self.changes = []
            elif image:
                self.unsynced.pop(self.file_of(image), None)
        elif name.startswith("rename") and result == 0 and any(paths):
            self.changes.append("%s %s to %s" % (name, paths[0], paths[1]))
            self.renames += 1
            file = self.names.pop(paths[0]) if paths[0] in self.names else self.new_file()
            if paths[1]:
                self.names[paths[1]] = file
        elif name.startswith("unlink") and result == 0 and paths[0]:
            self.changes.append("%s %s" % (name, paths[0]))
            self.renames += 1
            self.names.pop(paths[0], None)
        elif name == "openat" and result >= 0 and "O_CREAT" in arguments and paths[0] and paths[0] not in self.names:
            self.changes.append("the new " + paths[0])
            self.names[paths[0]] = self.new_file()
            self.new_card = self.new_card or paths[0] == "sdcard.img"
            self.made.add(paths[0])
        return None

    def follow_flash(self, name, arguments):
        """Makes a write or a size change in the copy of a flash image; whether it is the deletion
        mark of a replaced copy, made once the new copy lasts."""
        fd = FD_PATH.match(arguments)
        file = self.file_of(self.image(fd.group(1)))
        if file not in self.flash:
            return False
        image = self.flash[file]
        if name == "ftruncate":
            size = int(arguments.rsplit(",", 1)[1])
            del image[size:]
            image.extend(b"\0" * (size - len(image)))
            return False
        written = PWRITE.match(arguments)
        if written is None or written.group(2):
            del self.flash[file]  # a write the trace does not show whole: the copy is lost
            return False
        data = codecs.escape_decode(written.group(1).encode("latin-1"))[0]
        offset = int(written.group(4))
        mark = (len(data) == 4 and file not in self.unsynced and
                replaced_copy(image, offset - DELETION_MARK, struct.unpack(">I", data)[0]))
        image[offset:offset + len(data)] = data
        return mark

    def file_of(self, name):
        if name not in self.names:
            self.names[name] = self.new_file()
        return self.names[name]

    def new_file(self):
        self.files += 1
        return self.files - 1

    def at_answer(self):
        """The syncs still owed, or None."""
        owed = ["a sync of %s after its writes" % n for n in sorted(set(self.unsynced.values()))]
        if self.changes:
            owed.append("a sync of the folder after " + ", ".join(self.changes))
        return "; ".join(owed) or None


def kest_port(arguments, port):
    """The host's port of a Kest connection on the controller's TCP port, or None."""
    m = re.match(r"-?\d+<TCP:\[[0-9.]+:%d->[0-9.]+:(\d+)\]>" % port, arguments)
    return int(m.group(1)) if m else None


def end_traced(strace):
    """Switches the traced controller off (SIGTERM, as a power cut) and waits for strace to end
    with it: strace itself holds off fatal signals while it writes to a file, and one killed would
    leave the controller running."""
    if strace.poll() is not None:
        return
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if parent == strace.pid:
            os.kill(int(pid), signal.SIGTERM)
    strace.wait(timeout=60)


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class SyncsBeforeAnswers(unittest.TestCase):
    def traced_run(self, card):
        """Runs the steps under strace; the state folder, its names and flash image before the run,
        [(step, host port)] and the trace."""
        folder = StateDir()
        state = folder.__enter__()
        self.addCleanup(folder.__exit__, None, None, None)
        tfs_image.add_file(state, "CONFIG.XML", config(card), "p")
        # Deleted copies of a file fill the standard drive up to 700 KB, more than the boot's own
        # saves need and less than the host's last upload: that one compacts the drive.
        tfs_image.fill_with_dead_copies(state, "DEAD.BIN", 65536, 700 * 1024)
        existing = os.listdir(state)
        with open(os.path.join(state, "flash.img"), "rb") as f:
            flash = f.read()
        trace = os.path.join(os.path.dirname(state), "trace")
        prefix = ["strace", "-f", "-qq", "-yy", "-s", "65536", "--seccomp-bpf", "-e", "trace=" + CALLS, "-e",
                  "signal=none", "-o", trace]
        controller = Controller(state, "--time", "virtual", "--card-mb", "16", prefix=prefix)
        steps = []
        with controller:
            self.addCleanup(end_traced, controller.proc)
            controller.wait_for(BOOTED, timeout=600)
            kest.wait_for_kest(controller.address, 3001, timeout=600)

            def step(what, run):
                client = kest.KestClient(kest.TcpTransport(controller.address, 3001, timeout=60.0),
                                         multiplier=MULTIPLIER, timeout=60.0, tries=1)
                try:
                    steps.append((what, client.transport.sock.getsockname()[1]))
                    run(client)
                finally:
                    client.close()

            def upload(name, content):
                def run(client):
                    self.assertEqual(set(kest.upload(client, name, content, block_size=BLOCK)), {0}, name)
                return run

            if card:
                step("an upload to the card", upload("NEW.BIN", data(20000, 1)))
            step("an upload to the flash", upload("_FLASH\\NEW.BIN", data(20000, 2)))
            step("a dimming", lambda client: self.assertEqual(kest.set_dimming(client, False, 9), 0))
            step("a deletion in the flash", lambda client: self.assertEqual(kest.delete(client, "_FLASH\\NEW.BIN"), 0))
            erased, dead = tfs_image.standard_drive(state)
            step("a compaction", upload("_FLASH\\BIG.BIN", data(erased - tfs_image.HEADER + 16, 3)))
            self.assertLess(tfs_image.standard_drive(state)[1], dead, "the last upload compacted nothing")
            end_traced(controller.proc)
        with open(trace, errors="replace") as f:
            return state, existing, flash, steps, f.read()

    def check(self, card):
        state, existing, flash, steps, trace = self.traced_run(card)
        disk = Disk(state, existing, flash)
        ports = {port: what for what, port in steps}
        seen = {what: {"answers": 0, "written": set(), "renames": 0} for what, _ in steps}
        renames = 0
        for name, arguments, result in calls(trace):
            problem = disk.call(name, arguments, result)
            self.assertIsNone(problem, problem)
            port = kest_port(arguments, 3001) if name in ("sendto", "sendmsg") else None
            if port is None:
                continue
            what = ports.get(port, "a ping")
            problem = disk.at_answer()
            self.assertIsNone(problem, "an answer to %s came before %s" % (what, problem))
            if what in seen:
                seen[what]["answers"] += 1
                seen[what]["written"] |= disk.written
                seen[what]["renames"] += disk.renames - renames
            disk.written, renames = set(), disk.renames
        print("%d deletion marks of replaced copies left to the next sync" % disk.marks)
        # What each step must have done for the checks to mean something.
        self.assertIn("sdcard.img", disk.made, "the trace shows no new card image")
        wanted = {"an upload to the card": ({"sdcard.img"}, 0), "an upload to the flash": ({"flash.img"}, 0),
                  "a dimming": ({"flash.img", "sdcard.img"} if card else {"flash.img"}, 0),
                  "a deletion in the flash": ({"flash.img"}, 0),
                  "a compaction": ({"flash.img", "flash.img.journal"}, 2)}
        for what, _ in steps:
            images, least_renames = wanted[what]
            self.assertGreater(seen[what]["answers"], 0, "no answer to %s in the trace" % what)
            self.assertLessEqual(images, seen[what]["written"], what)
            self.assertGreaterEqual(seen[what]["renames"], least_renames, what)

    def test_with_a_card(self):
        self.check(card=True)

    def test_without_a_card(self):
        self.check(card=False)


if __name__ == "__main__":
    unittest.main()
