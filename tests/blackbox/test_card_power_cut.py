"""Power cuts in the card's commits, a host crash that loses what the host's page cache held. The
real signfw in virtual time keeps a write log of its card (SIGNFW_CARD_WRITE_LOG: every sector
written to the card image and every sync of the image, in order) while a host on Kest TCP 3001
uploads a new file into a new folder and a new copy of an existing file, and sets the dimming (a
SYSTEM.XML save). From the log the test builds the card as a power cut at a chosen moment leaves
it: what was synced before that moment stays; of the writes not yet synced none, all, or a
sample stays, each sector at any one of its unsynced versions (the page cache reaches the disk
in any order). It cuts just before every sync of each commit and at the moment its answer came.

After every cut fsck.fat finds at most what a cut may leave (clusters no file holds, table copies
that differ); every file answered 0 before the cut reads back whole with mtools (compared with
what the host sent, by SHA-256); the file being committed is whole, old or new; and the host's
file that nothing touched is unchanged. A sample of the cut cards is booted again: the boot mends
them, after it fsck.fat finds nothing, and the files are as before the boot."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
from signfw_runner import Controller, booted_state, card_image, fsck_card, partition_start, run  # noqa: E402
from test_format_power_loss import AFTER_A_CUT  # noqa: E402
from test_kest_upload import MTOOLS_ENV  # noqa: E402

CARD_MB = 8  # 1 KB clusters: a file of a few KB is a chain of several
BLOCK = 246
KEEP = bytes((i * 5 + 3) % 256 for i in range(3000))
OLD = bytes((i * 7) % 251 for i in range(5000))
NEW = {"DATA/NEW.BIN": bytes((i * 13 + 1) % 255 for i in range(12000)),
       "FILE.BIN": bytes((i * 11 + 2) % 253 for i in range(9000))}
DIMMED = b'<DIM mod="0" val="9"/>'
SAMPLES = 2  # random samples of the unsynced writes per cut, beside none and all


def digest(data):
    return None if data is None else hashlib.sha256(data).hexdigest()[:16]


class Record:
    def __init__(self, offset, kind, sector=0, data=None):
        self.offset, self.kind, self.sector, self.data = offset, kind, sector, data


def read_write_log(path):
    """The records of a card write log: a kind byte, a little-endian u32 (the sector, 0 for a
    sync) and, for a write, the sector's 512 bytes."""
    with open(path, "rb") as f:
        raw = f.read()
    records, at = [], 0
    while at < len(raw):
        kind, sector = raw[at:at + 1], int.from_bytes(raw[at + 1:at + 5], "little")
        if kind == b"W":
            records.append(Record(at, "W", sector, raw[at + 5:at + 517]))
            at += 517
        elif kind == b"S":
            records.append(Record(at, "S"))
            at += 5
        else:
            raise AssertionError("write log: record %r at %d" % (kind, at))
    return records


def apply(image, writes):
    for w in writes:
        image[w.sector * 512:(w.sector + 1) * 512] = w.data


def samples(unsynced, rng):
    """What of the unsynced writes a cut may keep: none, all (each sector at its newest), and
    random choices of a version, or none, for each sector."""
    by_sector = {}
    for w in unsynced:
        by_sector.setdefault(w.sector, []).append(w)
    yield "none kept", []
    if not by_sector:
        return
    yield "all kept", [v[-1] for v in by_sector.values()]
    if len(unsynced) > 1:
        for n in range(SAMPLES):
            picks = [rng.randrange(len(v) + 1) for v in by_sector.values()]
            yield "sample %d" % n, [v[p - 1] for v, p in zip(by_sector.values(), picks) if p]


def drive(image):
    """The card's first partition, as mtools names it."""
    return "%s@@%d" % (image, partition_start(image) * 512)


def card_files(image, names):
    """{name: bytes or None} as mtools reads them from a card image."""
    target = drive(image)
    found = {}
    with tempfile.TemporaryDirectory() as out:
        for name in names:
            local = os.path.join(out, name.replace("/", "_"))
            r = subprocess.run(["mcopy", "-n", "-i", target, "::/" + name, local], env=MTOOLS_ENV,
                               capture_output=True)
            found[name] = None
            if r.returncode == 0:
                with open(local, "rb") as f:
                    found[name] = f.read()
    return found


class Step:
    """A commit the host asked for: the file it changes, the log's size when its last request
    went and when the answer came, and the file's whole versions (digests) before and after."""

    def __init__(self, name, start, end):
        self.name, self.start, self.end = name, start, end
        self.before = self.after = None

    def allowed(self, moment):
        if moment < self.start:
            return self.before
        if moment < self.end:  # under way (or just answered)
            return self.before | self.after
        return self.after


def versions(base, records, rests, name, image):
    """The contents a file had on the card (all writes made) at every sync and at the other
    offsets of the log given, where no write was under way: [(log offset, bytes or None)], the
    first before the log's first record."""
    card = bytearray(base)
    at = [(0, card_files_of(card, image, name))]
    rests = sorted(rests)
    for r in records:
        while rests and rests[0] <= r.offset:
            at.append((rests.pop(0), card_files_of(card, image, name)))
        if r.kind == "W":
            apply(card, [r])
        else:
            at.append((r.offset, card_files_of(card, image, name)))
    at += [(rest, card_files_of(card, image, name)) for rest in rests]
    return at


def card_files_of(card, image, name):
    with open(image, "wb") as f:
        f.write(card)
    return card_files(image, [name])[name]


def cuts(base, records, moments, rng):
    """The cards power cuts at those moments (log offsets) leave: (moment, the writes not yet
    synced then, what of them stays, the card's bytes)."""
    for moment in moments:
        synced = max([i for i, r in enumerate(records) if r.kind == "S" and r.offset < moment], default=-1)
        durable = bytearray(base)
        apply(durable, [r for r in records[:synced + 1] if r.kind == "W"])
        unsynced = [r for r in records[synced + 1:] if r.kind == "W" and r.offset < moment]
        for kept, writes in samples(unsynced, rng):
            card = bytearray(durable)
            apply(card, writes)
            yield moment, len(unsynced), kept, card


@unittest.skipUnless(shutil.which("fsck.fat") and shutil.which("mcopy"), "needs dosfstools and mtools")
class CardPowerCut(unittest.TestCase):
    def record_run(self, state, log):
        """Boots with the write log on, runs the three commits, and gives back their steps."""
        steps = []
        os.environ["SIGNFW_CARD_WRITE_LOG"] = log
        try:
            controller = Controller(state, "--time", "virtual")
        finally:
            del os.environ["SIGNFW_CARD_WRITE_LOG"]
        with controller:
            controller.wait_for("Executing RW7305916")
            kest.wait_for_kest(controller.address, 3001)
            client = kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=30.0)
            try:
                for name, data in NEW.items():
                    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]
                    self.assertEqual(kest.upload_open(client, name.replace("/", "\\"), len(data), BLOCK), 0)
                    for number, block in enumerate(blocks[:-1], 1):
                        self.assertEqual(kest.upload_block(client, number, block), 0)
                    start = os.path.getsize(log)
                    self.assertEqual(kest.upload_block(client, len(blocks), blocks[-1]), 0, name)
                    steps.append(Step(name, start, os.path.getsize(log)))
                start = os.path.getsize(log)
                self.assertEqual(kest.set_dimming(client, False, 9), 0)
                steps.append(Step("SYSTEM.XML", start, os.path.getsize(log)))
            finally:
                client.close()
        return steps

    def check_card(self, image, steps, moment, what):
        """fsck.fat and the files of a card cut at that moment; fsck.fat's lines."""
        lines, _ = fsck_card(image)
        self.assertEqual([line for line in lines if not AFTER_A_CUT.fullmatch(line)], [], what)
        found = card_files(image, ["KEEP.BIN"] + [s.name for s in steps])
        self.assertEqual(digest(found["KEEP.BIN"]), digest(KEEP), what)
        for s in steps:
            self.assertIn(digest(found[s.name]), s.allowed(moment), "%s: %s" % (what, s.name))
        return lines

    def check_next_boot(self, base_state, image, steps, moment, lines, what):
        """The card cut at that moment in the state folder before the run, booted: mended."""
        with tempfile.TemporaryDirectory() as tmp:
            state = os.path.join(tmp, "state")
            shutil.copytree(base_state, state)
            shutil.copyfile(image, card_image(state))
            r = run(["--state", state, "--time", "virtual", "--for", "2"], timeout=300)
            self.assertEqual(r.returncode, 0, what + "\n" + r.stdout + r.stderr)
            reclaimed = [line.split()[1] for line in lines if line.startswith("Reclaimed ")]
            for count in reclaimed:
                self.assertIn("lost clusters reclaimed:%s" % count, r.stdout, what)
            self.assertEqual(fsck_card(card_image(state)), ([], 0), what)
            found = card_files(card_image(state), [s.name for s in steps if s.name != "SYSTEM.XML"])
            for s in steps:
                if s.name in found:
                    self.assertIn(digest(found[s.name]), s.allowed(moment), "%s: %s" % (what, s.name))

    def set_versions(self, steps, base, records, log, image):
        """Each file's whole versions before and after its commit. The host's files are what it
        sent. SYSTEM.XML, which the controller also writes on its own (its address at the
        network's start), may be any version the card held before the dimming at a sync or
        while it waited for the host, and after it one that holds the dimming."""
        for s, old in zip(steps, (None, OLD)):
            s.before, s.after = {digest(old)}, {digest(NEW[s.name])}
        dimming = steps[2]
        rests = [os.path.getsize(log)] + [m for s in steps for m in (s.start, s.end)]
        held = versions(base, records, rests, dimming.name, image)
        dimming.before = {digest(v) for at, v in held if at <= dimming.start}
        dimming.after = {digest(v) for at, v in held if at >= dimming.end}
        for at, v in held:
            self.assertIsNotNone(v, "no SYSTEM.XML at log offset %d" % at)
            if at <= dimming.start or at >= dimming.end:
                self.assertEqual(DIMMED in v, at >= dimming.end, "SYSTEM.XML at log offset %d" % at)

    def test_every_commit_answered_is_whole_after_a_power_cut_at_any_of_its_syncs(self):
        state = booted_state(self, card_mb=CARD_MB)
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in (("KEEP.BIN", KEEP), ("FILE.BIN", OLD)):
                local = os.path.join(tmp, name)
                with open(local, "wb") as f:
                    f.write(data)
                subprocess.run(["mcopy", "-o", "-i", drive(card_image(state)), local, "::/" + name], check=True,
                               env=MTOOLS_ENV, capture_output=True)
            base_state = os.path.join(tmp, "base")
            shutil.copytree(state, base_state)
            log = os.path.join(tmp, "writes.log")
            steps = self.record_run(state, log)
            records = read_write_log(log)
            with open(card_image(base_state), "rb") as f:
                base = bytearray(f.read())
            image = os.path.join(tmp, "cut.img")
            self.set_versions(steps, base, records, log, image)

            # The moments: the last request of each commit, just before each sync until its
            # answer, and the answer. Booted again: the card of each answer, and the first card
            # of each commit with something to mend.
            syncs = [r.offset for r in records if r.kind == "S"]
            moments = sorted({m for s in steps for m in [s.start, s.end] + [p for p in syncs if s.start < p <= s.end]})
            mended = set()
            for moment, unsynced, kept, card in cuts(base, records, moments, random.Random(99)):
                what = "cut at log offset %d, %d unsynced writes, %s" % (moment, unsynced, kept)
                with self.subTest(moment=moment, kept=kept):
                    with open(image, "wb") as f:
                        f.write(card)
                    lines = self.check_card(image, steps, moment, what)
                    step = next(s for s in steps if moment <= s.end)
                    mend = bool(lines) and step.name not in mended
                    if mend:
                        mended.add(step.name)
                    if mend or (moment == step.end and kept == "none kept"):
                        self.check_next_boot(base_state, image, steps, moment, lines, what)


if __name__ == "__main__":
    unittest.main()
