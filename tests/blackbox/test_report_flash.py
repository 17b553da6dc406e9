"""No host fills the flash with reports, and a report is never answered stale.

A host that opens DIRECTORY.XML, STATUS.XML and DIAGNOSTICS.XML 20,000 times over TCP 3001 (no
block read, login off as in the factory configuration) leaves the flash's standard drive with
the room it had, within a few report sizes (read from the flash image, not from the controller's
own figures). Afterwards a file uploaded to the card is in the next DIRECTORY.XML, a dimming
(80 0E) answers 0 and reaches SYSTEM.XML on the card and stays after a restart, the console's
`xum -d sd cat` of each report prints it as made then (STATUS.XML with the new level,
DIRECTORY.XML with the new file) and leaves the flash's free bytes as they were, a `_FLASH\\`
upload answers 0, and the controller never restarted. Before, every open stored the report in
the flash again, and after a few thousand opens the flash was full: the reports were answered
from their old copies with status 0, the dimming answered 2 and was saved nowhere, flash uploads
failed.

With the flash full of dead space before the controller starts (a file rewritten until the
drive is full), the flash makes room from its dead space, twice over, across a restart: each
report answers 0 and is the one made now (DIRECTORY.XML lists a file uploaded just before), and
a dimming answers 0 and is on the card and in the flash. The controller runs in virtual time."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import kest_client as kest  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, booted_state, run  # noqa: E402
from test_kest_upload import card_read  # noqa: E402

REPORTS = ("DIRECTORY.XML", "STATUS.XML", "DIAGNOSTICS.XML")
OPENS = 20000
LEVEL = 0x37
BOOTED = "Executing RW7305916"


def listed(directory):
    return {e.get("name") for e in ET.fromstring(directory).iter("ENT")}


def level_in(system):
    if system is None:
        return None
    dim = ET.fromstring(system).find("DIM")
    return dim.get("mod"), dim.get("val")


def card_level(state):
    return level_in(card_read(state, "SYSTEM.XML"))


def flash_level(state):
    return level_in(tfs_image.read_files(state).get("SYSTEM.XML", (None,))[0])


class ReportsAndTheFlash(unittest.TestCase):
    def setUp(self):
        self.state = booted_state(self)

    def start(self):
        controller = Controller(self.state, "--time", "virtual")
        self.addCleanup(controller.close)
        controller.wait_for(BOOTED)
        kest.wait_for_kest(controller.address, 3001)
        client = kest.KestClient(kest.TcpTransport(controller.address, 3001), timeout=30.0)
        self.addCleanup(client.close)
        return controller, client

    def test_reports_asked_again_and_again_leave_the_flash_as_it_was(self):
        controller, client = self.start()
        free_before = tfs_image.free_bytes(self.state)
        sizes = []
        for name in REPORTS:
            opened, data, _ = kest.retrieve(client, name)
            self.assertEqual(opened.status, 0, name)
            ET.fromstring(data)
            sizes.append(len(data))
        statuses = set()
        for i in range(OPENS):
            opened = kest.retrieve_open(client, REPORTS[i % len(REPORTS)])
            statuses.add(None if opened is None else opened.status)
        self.assertEqual(statuses, {0})
        free_after = tfs_image.free_bytes(self.state)
        self.assertLessEqual(free_before - free_after, 3 * (max(sizes) + 256),
                             "the opens took %d bytes of the flash" % (free_before - free_after))

        # Everything the flash and the card serve still works.
        self.assertEqual(set(kest.upload(client, "AFTER.TXT", b"uploaded after the opens")), {0})
        opened, directory, _ = kest.retrieve(client, "DIRECTORY.XML")
        self.assertEqual(opened.status, 0)
        self.assertIn("AFTER.TXT", listed(directory), "DIRECTORY.XML is made anew")
        self.assertEqual(kest.set_dimming(client, False, LEVEL), 0)
        # The console's cat: each report made now, nothing stored.
        free_before = tfs_image.free_bytes(self.state)
        for name in REPORTS:
            controller.type("xum -d sd cat %s" % name)
        shown = controller.wait_for("</DIAGNOSTICS>")
        for name, root in zip(REPORTS, ("DIR", "STATUS", "DIAGNOSTICS")):
            start = shown.rfind("<%s " % root if root != "DIAGNOSTICS" else "<DIAGNOSTICS>")
            end = shown.find("</%s>" % root, start)
            self.assertTrue(0 <= start < end, name)
            printed = ET.fromstring(shown[start:end + len(root) + 3])
            if root == "DIR":
                self.assertIn("AFTER.TXT", {e.get("name") for e in printed.iter("ENT")})
            elif root == "STATUS":
                self.assertEqual(printed.get("dim"), str(LEVEL))
        self.assertEqual(tfs_image.free_bytes(self.state), free_before, "the console's cat stored a report")
        flash_file = bytes(i % 251 for i in range(3000))
        self.assertEqual(set(kest.upload(client, "_FLASH\\AFTER.BIN", flash_file)), {0})
        self.assertEqual(kest.retrieve(client, "_FLASH\\AFTER.BIN")[1], flash_file)
        controller.take_output()
        self.assertEqual(controller.output.count(BOOTED.encode()), 1, "the controller restarted")
        client.close()
        controller.close()

        self.assertEqual(card_level(self.state), ("0", str(LEVEL)))
        r = run(["--state", self.state, "--time", "virtual", "--for", "5"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(card_level(self.state), ("0", str(LEVEL)), "the level stays after a restart")

    def test_a_flash_full_of_dead_space_makes_room_for_saves_and_reports(self):
        # Less room than any report or SYSTEM.XML needs: all they can have is the dead space.
        tfs_image.fill_with_dead_copies(self.state, "REWRITTEN.BIN", 65536, 200)
        self.assertLess(tfs_image.free_bytes(self.state), 200)
        controller, client = self.start()
        for step in range(2):
            name = "NEW%d.TXT" % step
            self.assertEqual(set(kest.upload(client, name, b"on the card")), {0})
            opened, directory, _ = kest.retrieve(client, "DIRECTORY.XML")
            self.assertEqual(opened.status, 0, "DIRECTORY.XML")
            self.assertIn(name, listed(directory), "a stale DIRECTORY.XML answered 0")
            for report in ("STATUS.XML", "DIAGNOSTICS.XML"):
                opened, data, _ = kest.retrieve(client, report)
                self.assertEqual(opened.status, 0, report)
                self.assertGreater(opened.size, 0, report)
                ET.fromstring(data)
            self.assertEqual(kest.set_dimming(client, False, LEVEL + step), 0, "the dimming")
            client.close()
            controller.close()
            self.assertEqual(card_level(self.state), ("0", str(LEVEL + step)), "the save answered 0")
            # The flash made room from its dead space: its own copy holds the level too.
            self.assertEqual(flash_level(self.state), ("0", str(LEVEL + step)),
                             "the flash's dead space kept SYSTEM.XML out")
            controller, client = self.start()


if __name__ == "__main__":
    unittest.main()
