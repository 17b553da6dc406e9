"""The real signfw's network bring-up in virtual time, checked from outside: boot values the
monitor's start-up script "monrc" sets. A malformed address keeps the default 172.16.192.25, and a
MAC address with a part that is not hexadecimal still names the host after its last three parts.
SYSTEM.XML's ADDR element is read with Python's XML parser from the flash and from the card."""
import os
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

import tfs_image
from signfw_runner import StateDir, card_image, partition_start, run


def flash_cat(state, name):
    r = subprocess.run([os.environ.get("SIGNFW", "signfw"), "--state", state, "flash", "cat", name],
                       capture_output=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def card_cat(image, name):
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::" + name],
                       capture_output=True)
    return r.stdout if r.returncode == 0 else None


@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
class NetworkBringUp(unittest.TestCase):
    def test_the_boot_address_or_the_default_for_a_malformed_one(self):
        # CONFIG.XML without an address leaves the monitor's values as "monrc" sets them.
        cases = (("127.0.0.9", "00:11:22:33:44:55", "127.0.0.9", "morv334455"),
                 ("10.1.2", "00:11:22:33:44:zz", "172.16.192.25", "morv3344zz"))
        for ipadd, etheradd, ip, host in cases:
            with self.subTest(ipadd=ipadd), StateDir() as state:
                os.makedirs(state)
                tfs_image.add_file(state, "CONFIG.XML", b'<CFG ds="Net"></CFG>', "p")
                tfs_image.add_file(state, "monrc", ("set ETHERADD %s\nset IPADD %s\nset NETMASK 255.0.0.0\n"
                                                    % (etheradd, ipadd)).encode(), flags="e")
                r = run(["--state", state, "--time", "virtual", "--for", "20"], timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for where, text in (("flash", flash_cat(state, "SYSTEM.XML")),
                                    ("card", card_cat(card_image(state), "SYSTEM.XML"))):
                    self.assertIsNotNone(text, where)
                    address = ET.fromstring(text).find("ADDR")
                    self.assertEqual(address.get("ip"), ip, where)
                    self.assertEqual(address.get("dhcp"), host, where)
                    self.assertEqual(address.get("rtime"), "0", where)

if __name__ == "__main__":
    unittest.main()
