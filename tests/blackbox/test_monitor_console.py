"""Commands typed on the boot monitor's console (the program's standard input) run in a kernel
thread of the console, where the firmware's locks work: a ping of a name that only the test
namespace's dnsmasq knows is resolved through it, answered, and written to Debug.log (read from
the card with mtools). The controller runs in virtual time in the controller namespace of a pair."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import netns  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402

NAME = "ntp.test"
REASON = netns.unavailable() or ("" if shutil.which("mtype") and shutil.which("dnsmasq") else
                                 "needs mtools and dnsmasq")
PINGING = "Pinging %s [" % NAME


def card_text(state, name):
    image = signfw_runner.card_image(state)
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, signfw_runner.partition_start(image) * 512), "::" + name],
                       capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


@unittest.skipIf(REASON, REASON)
class MonitorConsole(unittest.TestCase):
    def test_a_typed_ping_resolves_a_name_and_writes_the_debug_log(self):
        with signfw_runner.StateDir() as state, netns.NamespacePair() as pair:
            r = signfw_runner.run(["--state", state, "--time", "virtual", "--for", "1", "--card-mb", "32"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # A static address whose gateway, the peer, is also the DNS server.
            tfs_image.add_file(state, "CONFIG.XML", ('<CFG dlog="ON"><ADDR ip="%s" msk="255.255.255.0" gtw="%s"/></CFG>'
                                                     % (pair.controller_address, pair.peer_address)).encode(), "p")
            pair.start_dnsmasq(names=[NAME], extra=["--log-queries"])
            out_path = os.path.join(pair.dir, "signfw.out")
            with open(out_path, "wb") as out:
                proc = subprocess.Popen(["ip", "netns", "exec", pair.controller_ns, signfw_runner.SIGNFW,
                                         "--state", state, "--time", "virtual", "--bind", "0.0.0.0",
                                         "--net-allow", pair.subnet, "--card-mb", "32"],
                                        stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
            try:
                def shown():
                    with open(out_path, errors="replace") as f:
                        return f.read()

                # The boot's network self-test ends with a ping outside the test's networks.
                self.assertTrue(netns.wait_until(lambda: "Ping failed" in shown(), 120), shown()[-3000:])
                proc.stdin.write(("xum -d system ping %s\n" % NAME).encode())
                proc.stdin.flush()
                self.assertTrue(netns.wait_until(lambda: PINGING in shown() and
                                                 "Reply from" in shown().split(PINGING, 1)[1], 60), shown()[-3000:])
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                proc.stdin.close()
            console = shown()
            log = card_text(state, "Debug.log")
            with open(os.path.join(pair.dir, "dnsmasq.log")) as f:
                dns = f.read()
        typed = console[console.index(PINGING):]
        self.assertTrue(typed.startswith("Pinging %s [%s]" % (NAME, pair.peer_address)), typed)
        for refusal in ("unable to get mutex", "Failed to write to debug log"):
            self.assertNotIn(refusal, typed)
        self.assertIn("Pinging %s [%s]" % (NAME, pair.peer_address), log)
        self.assertIn("Reply from  %s " % pair.peer_address, log)
        self.assertIn("query[A] %s from %s" % (NAME, pair.controller_address), dns)


if __name__ == "__main__":
    unittest.main()
