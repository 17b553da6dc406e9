"""The controller keeps its identity when the card cannot take it. With CONFIG.XML sdmode="1" (the
flash's system files first), another controller's GUID.DAT on the card and the card full (a file
filling its free space, put there with mtools), a boot keeps the controller's own GUID.DAT in the
flash (read from the flash image) and answers a discovery Probe with it; once the card has room
again, the next boot writes the controller's GUID.DAT to the card. Before, the card's copy that
could not be rewritten was taken into the flash, and the controller took the other identity.
Likewise a CONFIG.XML uploaded (answered 0) while the card is read-only (the console's
`xum -d sd protect`) stays in the flash, the card's older copy left as it was, and the next boot
gives the card the new one; the card's copy had been taken back into the flash in its place.
The controller runs in virtual time."""
import os
import re
import socket
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir, booted_state, card_image, partition_start, run  # noqa: E402
from test_discovery import DISCOVERY_PORT, LISTEN_BUDGET, SOAP, WSA, WSD, Listener, own_address, probe  # noqa: E402

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
OTHER = b"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"
FILLER = "FILLER.BIN"
FLASH_FIRST = b'<CFG sdmode="1"></CFG>'
UPLOADED = b'<CFG sdmode="1" dlog="OFF"></CFG>\r\n'  # another CONFIG.XML of flash-first mirroring


def mtools_target(state):
    image = card_image(state)
    return "%s@@%d" % (image, partition_start(image) * 512)


def mtools(state, *args):
    return subprocess.run([args[0], "-i", mtools_target(state)] + list(args[1:]), capture_output=True,
                          env=MTOOLS_ENV)


def card_guid(state):
    return card_file(state, "GUID.DAT")


def card_file(state, name):
    r = mtools(state, "mtype", "::/" + name)
    return r.stdout if r.returncode == 0 else None


def flash_file(state, name):
    entry = tfs_image.read_files(state).get(name)
    return entry[0] if entry is not None else None


def flash_guid(state):
    return flash_file(state, "GUID.DAT")


def boot(state, seconds):
    r = run(["--state", state, "--time", "virtual", "--for", str(seconds)], timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


class IdentityOnAFullCard(unittest.TestCase):
    def test_a_card_copy_that_cannot_be_rewritten_never_replaces_the_identity(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "16"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            tfs_image.add_file(state, "CONFIG.XML", b'<CFG sdmode="1"></CFG>', "p")
            # The identity is made once the start-up pages are through (about 20 s).
            boot(state, 30)
            own = flash_guid(state)
            self.assertRegex(own.decode("ascii"), r"^[0-9A-Fa-f-]{36}$")
            self.assertEqual(card_guid(state), own)

            local = os.path.join(state, "other")
            with open(local, "wb") as f:
                f.write(OTHER)
            self.assertEqual(mtools(state, "mcopy", "-o", local, "::/GUID.DAT").returncode, 0)
            free = int(re.search(r"([\d ]+) bytes free", mtools(state, "mdir", "::/").stdout.decode())
                       .group(1).replace(" ", ""))
            with open(local, "wb") as f:
                f.truncate(free)
            self.assertEqual(mtools(state, "mcopy", local, "::/" + FILLER).returncode, 0)
            os.unlink(local)
            self.assertRegex(mtools(state, "mdir", "::/").stdout.decode(), r"\b0 bytes free")

            address = own_address()
            with Controller(state, "--time", "virtual", "--bind", address) as c:
                c.wait_for("Executing RW7305916")
                identity = self.probe_match_identity(address)
            self.assertEqual(identity, "uuid:" + own.decode("ascii"), "the ProbeMatch carried another identity")
            self.assertEqual(flash_guid(state), own, "the card's GUID.DAT was taken into the flash")
            self.assertNotEqual(card_guid(state), OTHER)

            self.assertEqual(mtools(state, "mdel", "::/" + FILLER).returncode, 0)
            boot(state, 30)
            self.assertEqual(flash_guid(state), own)
            self.assertEqual(card_guid(state), own, "the card's copy was not rewritten once it had room")

    def probe_match_identity(self, address):
        """The endpoint address of the ProbeMatches the controller sends for a Probe (again every
        half second until one comes, as the discovery port is bound once the network is up)."""
        listener = Listener(address)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((address, 0))
            datagram, _ = probe("http://%s:%d/reply" % (address, listener.port))
            for _ in range(int(LISTEN_BUDGET * 4 / 0.5)):
                sock.sendto(datagram, (address, DISCOVERY_PORT))
                if listener.arrived.wait(0.5):
                    break
            self.assertTrue(listener.posts, "discovery never answered")
        finally:
            sock.close()
            listener.close()
        ns = {"s": SOAP, "a": WSA, "d": WSD}
        root = ET.fromstring(listener.posts[0][2])
        return root.find("s:Body/d:ProbeMatches/d:ProbeMatch", ns).findtext("a:EndpointReference/a:Address",
                                                                            namespaces=ns)


class ConfigOnAReadOnlyCard(unittest.TestCase):
    def test_a_config_upload_stays_in_the_flash_while_the_card_cannot_take_it(self):
        state = booted_state(self)
        tfs_image.add_file(state, "CONFIG.XML", FLASH_FIRST, "p")
        with Controller(state, "--time", "virtual") as c:
            c.wait_for("Executing RW7305916")
            client = kest.KestClient(kest.SerialTransport(os.path.join(state, "uart0")), timeout=5.0)
            try:
                self.assertTrue(kest.end_modem_check(client.transport), "the modem check never ended")
                c.type("xum -d sd protect")
                c.type("xum -d sd free")
                c.wait_for("byte free:")
                self.assertEqual(set(kest.upload(client, "CONFIG.XML", UPLOADED)), {0})
            finally:
                client.close()
        self.assertEqual(flash_file(state, "CONFIG.XML"), UPLOADED, "the card's old copy took the upload's place")
        self.assertEqual(card_file(state, "CONFIG.XML"), FLASH_FIRST, "the start wrote the flash's copy, and only it")
        boot(state, 5)
        self.assertEqual(flash_file(state, "CONFIG.XML"), UPLOADED)
        self.assertEqual(card_file(state, "CONFIG.XML"), UPLOADED, "the next boot wrote the card's copy")


if __name__ == "__main__":
    unittest.main()
