"""Node firmware loading through the real program, in virtual time: an MLC image from the tests'
own Intel HEX writer (node_image.py) is uploaded with an independent Kest client, extended
sub-command 30 loads it into the sign's MLCs (the table of test_link_nodes.py: two MLCs on port 0),
the TCP service console shows the loader's lines, the frames show the bootload screen, the MLCs'
static answers show the image's Program Rev, the message plays again and the image is gone.
A second load is cut by SIGKILL in the middle of its passes: after the restart the card checks
clean with fsck.fat, the image is unchanged (SHA-256), the MLCs are still in their boot loader,
and the same command completes. Two boots.

Loads from a flash image while another host deletes flash files and uploads files that only a
compaction of the flash makes room for, twice during each load's settling: an image deleted so
is answered 1 ("Bootload Image Gone", nothing sent); an image kept is sent whole, answered 0, and
the MLCs report its revision. A missing image is answered 1, an empty one 18. Before, such a
load read another file's bytes: "BL File Size:0", answered 0, the MLCs kept their old firmware.
Last, after that good load, the image is loaded again with its removal asked for while the other
host uploads a new image of its name: answered 1, and the new image stays in the flash."""
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "unit", "modulelink"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import kest_client as kest  # noqa: E402
import node_image  # noqa: E402
import tfs_image  # noqa: E402
from test_flash_compaction import BLOCK, HEADER, MULTIPLIER, boot_room, data, record  # noqa: E402
from signfw_runner import Controller, StateDir, card_image, fsck_card, partition_start  # noqa: E402
from test_console_module_link import connect, read_until  # noqa: E402
from test_link_nodes import sign_table  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402

CONSOLE_PORT = 3017
KEST_PORT = 3001
SECOND_KEST_PORT = 3002  # another host's
IMAGE = "MLCFW.HEX"
NEW_REV = 0x0203
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def own_address():
    return "127.3.%d.%d" % (1 + os.getpid() % 200, 10 + (os.getpid() // 200) % 200)


def card_read(state, name):
    image = card_image(state)
    target = "%s@@%d" % (image, partition_start(image) * 512)
    r = subprocess.run(["mtype", "-i", target, "::/" + name], capture_output=True, env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def node_states(state):
    """The link nodes' firmware as the board keeps it: {(port, type, address): (boot, status, rev)}."""
    out = {}
    path = os.path.join(state, "link_boot.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                p, t, a, boot, status, rev, _ = (int(x) for x in line.split())
                out[(p, t, a)] = (boot, status, rev)
    return out


def prepare(state, kest_port=False):
    """CONFIG.XML with the TCP console (and, when asked, a Kest TCP record) and the sign's table
    SIGN.HEX in flash; the table's text."""
    config = ('<CFG type="16x32RGB16M.PLARN.Xum" dlog="ON">'
              '<SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
              '<PORT type="TCPIP" num="%d" protocol="DEBUG"/>' % CONSOLE_PORT +
              ('<PORT type="TCPIP" num="%d" protocol="Kest"/>' % KEST_PORT if kest_port else '') +
              '<SK4 ttable="SIGN.HEX" spd="60"/></CFG>')
    tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
    table = sign_table(2)
    tfs_image.add_file(state, "SIGN.HEX", table.encode())
    return table


@needs_pillow
class NodeBootloadTest(unittest.TestCase):
    def boot(self, state, frames, *extra):
        c = Controller(state, "--time", "virtual", "--bind", self.address, "--card-mb", "16", "--frames", frames,
                       *extra)
        try:
            c.wait_for("Executing RW7305916", timeout=60)
            c.wait_for_network_test()
            console = connect(self.address, CONSOLE_PORT)
            console.sendall(b"\r")
            read_until(console, b"Xum>\n\rXum>")
            client = kest.KestClient(kest.TcpTransport(self.address, KEST_PORT, timeout=120.0), timeout=120.0)
        except Exception:
            c.close()
            raise
        return c, console, client

    def test_an_mlc_image_loads_and_a_load_cut_by_sigkill_completes_after_the_restart(self):
        self.address = own_address()
        with StateDir() as state, tempfile.TemporaryDirectory(prefix="node-boot-") as tmp:
            prepare(state, kest_port=True)
            image, _, _ = node_image.build(0x1301, NEW_REV, 4000)
            frames = os.path.join(tmp, "frames")

            c, console, client = self.boot(state, frames)
            try:
                playing = kest.running_message(client)[0]
                self.assertEqual(kest.upload(client, IMAGE, image)[-1], 0)
                sent_tick = time.monotonic()
                self.assertEqual(kest.device_bootload(client, IMAGE, option=1), 0)
                got = read_until(console, b"Bootload Complete", timeout=180, within=True)
                text = got.decode(errors="replace")
                for line in ("DONE Bootloading", "Hardware ID:\t0x1301", "Program Rev: 0x203", "SK4 Start Addr: 0x0",
                             "SK4 End Addr: 0xffff", "Bootload Device: mlc:logic", "Bootload Send Complete.."):
                    self.assertIn(line, text)
                self.assertLess(time.monotonic() - sent_tick, 170)

                # The bootload screen was sent while the load settled.
                with open(os.path.join(frames, "frames.txt")) as f:
                    index = [line.split() for line in f if " port=0 " in line]
                bootload_frames = 0
                for name, *_ in index[-400:]:
                    with Image.open(os.path.join(frames, name)) as img:
                        pixels = list(img.convert("RGB").getdata())
                    lit = [p for p in pixels if p != (0, 0, 0)]
                    if lit and all(p == lit[0] for p in lit) and max(lit[0]) > 200:
                        bootload_frames += 1
                self.assertGreater(bootload_frames, 0)

                # The MLCs report the image's revision; messages play again; the image is gone.
                self.assert_mlcs_report(console, NEW_REV)
                self.command(console, "xum -d sk4 Poll_Nodes")
                deadline = time.monotonic() + 60
                while kest.running_message(client)[0] == "SK4_BOOTLOAD":
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.2)
                self.assertEqual(kest.running_message(client)[0], playing)
                self.assertEqual(kest.device_bootload(client, IMAGE), 1)

                # A second load, cut in the middle of its passes.
                self.assertEqual(kest.upload(client, IMAGE, image)[-1], 0)
                # The command goes out; its reply never comes.
                client.request(kest.DATA, bytes([0x80, 30, 0]) + b"\xff\xff" + IMAGE.encode() + b"\x00",
                               expect_reply=False)
                # The MLCs go into their boot loader with the image's first word, and the passes
                # take a while of host time: the kill lands among them.
                deadline = time.monotonic() + 120
                while not all(node_states(state).get((0, 2, a), (0,))[0] == 1 for a in (0, 1)):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                c.proc.send_signal(signal.SIGKILL)
                c.proc.wait(timeout=30)
            finally:
                console.close()
                client.close()
                c.close()

            self.assertEqual(fsck_card(card_image(state))[0], [])
            self.assertEqual(hashlib.sha256(card_read(state, IMAGE) or b"").hexdigest(),
                             hashlib.sha256(image).hexdigest())
            nodes = node_states(state)
            self.assertTrue(all(nodes[(0, 2, a)][0] == 1 for a in (0, 1)), nodes)

            c, console, client = self.boot(state, frames)
            try:
                self.assertEqual(kest.device_bootload(client, IMAGE), 0)
                got = read_until(console, b"Bootload Complete", timeout=180, within=True)
                self.assertIn(b"DONE Bootloading", got)
                nodes = node_states(state)
                self.assertEqual({a: nodes[(0, 2, a)] for a in (0, 1)}, {0: (0, 0, NEW_REV), 1: (0, 0, NEW_REV)})
                self.assertEqual(card_read(state, IMAGE), image)  # kept: no remove-after
            finally:
                console.close()
                client.close()
                c.close()

    def test_a_refused_table_leaves_the_loaded_one_and_the_bootloader_takes_images(self):
        """The table loaded at start stays in force after a refused one, and a node firmware
        load is accepted (status 0, not 18 "needs the translation table")."""
        self.address = own_address()
        with StateDir() as state, tempfile.TemporaryDirectory(prefix="node-boot-") as tmp:
            table = prepare(state)
            # The same table without its end record.
            tfs_image.add_file(state, "BAD.HEX", table[:table.rindex(":")].encode())
            image, _, _ = node_image.build(0x1301, NEW_REV, 4000)
            c, console, client = self.boot(state, os.path.join(tmp, "frames"))
            try:
                self.assertEqual(kest.upload(client, IMAGE, image)[-1], 0)
                self.assertEqual(self.command(console, "xum -d sk4 ttable BAD.HEX 1"), "No EOF Found\n\r")
                self.assertIn("Status: No EOF", self.command(console, "xum -d sk4 GC"))
                self.assertEqual(kest.device_bootload(client, IMAGE), 0)
                got = read_until(console, b"Bootload Device: mlc:logic", timeout=60, within=True)
                self.assertNotIn(b"Bootload Needs The Translation Table", got)
            finally:
                console.close()
                client.close()
                c.close()

    def test_loads_from_the_flash_beside_a_host_that_compacts_it(self):
        self.address = own_address()
        with StateDir() as state, tempfile.TemporaryDirectory(prefix="node-boot-") as tmp:
            config = ('<CFG type="16x32RGB16M.PLARN.Xum" dlog="ON" mult="%d">'
                      '<SCRTY user="Admin" pswrd="abc" auth="OFF"/>'
                      '<PORT type="TCPIP" num="%d" protocol="DEBUG"/><PORT type="TCPIP" num="%d" protocol="Kest"/>'
                      '<PORT type="TCPIP" num="%d" protocol="Kest"/><SK4 ttable="SIGN.HEX" spd="60"/></CFG>'
                      % (MULTIPLIER, CONSOLE_PORT, KEST_PORT, SECOND_KEST_PORT))
            tfs_image.add_file(state, "CONFIG.XML", config.encode(), "p")
            tfs_image.add_file(state, "SIGN.HEX", sign_table(2).encode())
            r = subprocess.run([os.environ.get("SIGNFW", "signfw"), "--state", state, "--time", "virtual", "--for", "2",
                                "--card-mb", "16", "--bind", self.address], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            # In the flash only: the image, a filler, then another image and files that the other host
            # deletes, up to a little more than the room the controller keeps.
            image, _, _ = node_image.build(0x1301, NEW_REV, 4000)
            room = boot_room(state)
            tfs_image.add_file(state, IMAGE, image)
            tfs_image.add_file(state, "FILLER.BIN", data(room - 250000 - 1400000 - 2 * record(len(image)) - 3 * HEADER))
            tfs_image.add_file(state, "GONE.HEX", image)
            tfs_image.add_file(state, "OLD1.BIN", data(700000, 1))
            tfs_image.add_file(state, "OLD2.BIN", data(700000, 2))

            # The clock keeps the host's pace: the compactions come while a load settles.
            c, console, client = self.boot(state, os.path.join(tmp, "frames"), "--peer-grace", "60")
            kest.wait_for_kest(self.address, SECOND_KEST_PORT)
            host = kest.KestClient(kest.TcpTransport(self.address, SECOND_KEST_PORT, timeout=120.0), timeout=120.0,
                                   multiplier=MULTIPLIER)
            uploads = 0

            def compact(victims):
                """The victims deleted, then a file larger than the erased room: a compaction."""
                nonlocal uploads
                for victim in victims:
                    self.assertEqual(kest.delete(host, "_FLASH\\" + victim), 0, victim)
                erased, dead = tfs_image.standard_drive(state)
                uploads += 1
                name = "NEW%d.BIN" % uploads
                statuses = kest.upload(host, "_FLASH\\" + name, data(erased - HEADER + 16), block_size=BLOCK)
                self.assertEqual(set(statuses), {0}, name)
                self.assertLess(tfs_image.standard_drive(state)[1], dead // 2, "no compaction")
                return [name]

            def load_beside_compactions(name, victims, option=0, meanwhile=None):
                """A load of the image; while it settles, two compactions (or what meanwhile does with
                the victims): its reply, the console, the victims left."""
                client.request(kest.DATA, bytes([0x80, 30, option]) + b"\xff\xff" + name.encode() + b"\x00",
                               expect_reply=False)
                read_until(console, b"Bootload Device: mlc:logic", timeout=60, within=True)
                victims = (meanwhile or (lambda v: compact(compact(v))))(victims)
                console.settimeout(0.2)
                try:
                    shown = console.recv(65536)
                except socket.timeout:
                    shown = b""
                self.assertNotIn(b"File Size:", shown, "the image was sent before the compactions")
                reply = client.read_reply(timeout=180)
                got = read_until(console, b"Bootload Complete", timeout=180, within=True)
                return kest._status(reply, 30), got.decode(errors="replace"), victims

            try:
                self.assertEqual(kest.device_bootload(client, "NOPE.HEX"), 1)
                self.assertEqual(set(kest.upload(client, "_FLASH\\EMPTY.HEX", b"")), {0})
                self.assertEqual(kest.device_bootload(client, "EMPTY.HEX"), 18)

                # The image deleted while the load settles, the flash compacted twice: not sent.
                status, text, victims = load_beside_compactions("GONE.HEX", ["GONE.HEX", "OLD1.BIN", "OLD2.BIN"])
                self.assertEqual(status, 1, text)
                self.assertIn("Bootload Image Gone: GONE.HEX", text)
                self.assertNotIn("Bootload Send Complete", text)
                self.assertEqual({a: node_states(state).get((0, 2, a), (0, 0, 0))[0] for a in (0, 1)}, {0: 0, 1: 0},
                                 "nodes in their boot loader after a load that sent nothing")

                # The image kept: the flash compacted twice while the load settles, and it is sent whole.
                status, text, victims = load_beside_compactions(IMAGE, victims)
                self.assertEqual(status, 0, text)
                self.assertIn("DONE Bootloading", text)
                self.assertIn("BL\t\tFile Size:%d" % len(image), text)
                self.assert_mlcs_report(console, NEW_REV)

                # Loaded again, its removal asked for (the nodes' last verdict a good load's), while
                # the other host uploads a new image of its name (a victim's space makes the room).
                new_image, _, _ = node_image.build(0x1301, NEW_REV + 1, 4000)

                def upload_again(victims):
                    self.assertEqual(kest.delete(host, "_FLASH\\" + victims[0]), 0)
                    self.assertEqual(set(kest.upload(host, "_FLASH\\" + IMAGE, new_image, block_size=BLOCK)), {0})
                    return victims[1:]

                status, text, _ = load_beside_compactions(IMAGE, victims, option=1, meanwhile=upload_again)
                self.assertEqual(status, 1, text)
                self.assertNotIn("Bootload Send Complete", text)
                self.assertEqual(tfs_image.read_files(state)[IMAGE][0], new_image, "the new image stays")
            finally:
                host.close()
                console.close()
                client.close()
                c.close()

    def assert_mlcs_report(self, console, revision):
        """Both MLCs report the revision as their micro revision. The status walk keeps the
        request queue full: the queries go out once polling stops (after the MLCs' configuration
        that follows a load)."""
        for address in (0, 1):
            deadline = time.monotonic() + 90
            answer = ""
            while "Micro rev:" not in answer and time.monotonic() < deadline:
                self.command(console, "xum -d sk4 Stop_Polling")
                answer = self.command(console, "xum -d sk4 MLCstatic 0 %d 2" % address)
            self.assertIn("Micro rev: 0x%04x" % revision, answer)

    @staticmethod
    def command(console, line):
        """What the command printed between its echo and the prompt."""
        console.sendall(line.encode() + b"\r")
        echo = line.encode() + b"\n\r"
        got = read_until(console, echo, timeout=60, within=True)
        got = got[got.index(echo) + len(echo):]
        if b"Xum>" not in got:
            got += read_until(console, b"Xum>", timeout=60, within=True)
        return got[:got.index(b"Xum>")].decode(errors="replace")


if __name__ == "__main__":
    unittest.main()
