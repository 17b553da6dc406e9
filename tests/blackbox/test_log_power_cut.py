"""Power cuts (SIGKILL at random moments) while the real signfw writes LOG.XML busily: a small
maximum log size makes it rewrite the file with its newest third again and again. After every cut
LOG.XML is on the card and is the old log or the new one (a cut in the middle of an entry may only
have overwritten the closing line with the start of the next entry, which the next boot writes
again); the log is never begun anew (no new code-7 entry), and after a last run that ends normally
the whole file reads back with Python's XML parser."""
import os
import random
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import SIGNFW, run  # noqa: E402

CLOSE = b"</LOG>\r\n"


def message(text):
    return ('<MS type="MONO1"><FR ht="0.1"><WD w="32" h="8"><FO fc="PROBE.FNT" clr="1"/>%s</WD></FR></MS>'
            % text).encode()


def logged_playlist(*names):
    """PLAYLIST.XML whose messages log every play (opt bit 1)."""
    entries = "".join('<ENT name="%s" pr="0" nrt="0" own="0" ctr="0" opt="2" id="%d" rot="0" exp="0"/>\r\n'
                      % (n, 101 + i) for i, n in enumerate(names))
    return ("<PL>\r\n" + entries + "</PL>").encode()


def entries(text):
    """(sec, code, ds) of every entry of a LOG.XML text that parses."""
    return [(e.get("sec"), e.get("code"), e.get("ds")) for e in ET.fromstring(text).iter("ENT")]


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
class LogPowerCut(unittest.TestCase):
    def test_kill_9_at_random_moments_never_tears_or_restarts_the_log(self):
        rnd = random.Random(20261212)
        with tempfile.TemporaryDirectory(prefix="signfw-logcut-") as tmp:
            state = os.path.join(tmp, "state")
            os.makedirs(state)
            config = play.config(8, 32, "MONO1").replace(b'bseq="OFF"', b'bseq="OFF" logmax="2500"')
            tfs_image.add_file(state, "CONFIG.XML", config, flags="p")
            drive = play.make_card(os.path.join(state, "sdcard.img"), {
                "PROBE.FNT": oracle.font_file("PROBE.FNT"), "ONE.FYM": message("A"), "TWO.FYM": message("BA"),
                "PLAYLIST.XML": logged_playlist("ONE.FYM", "TWO.FYM")})

            def log_text():
                r = subprocess.run(["mtype", "-i", drive, "::/LOG.XML"], capture_output=True, env=play.MTOOLS_ENV)
                self.assertEqual(r.returncode, 0, "LOG.XML is missing: %s" % r.stderr)
                return r.stdout

            r = run(["--state", state, "--time", "virtual", "--for", "1"], timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            begun = [e for e in entries(log_text()) if e[1] == "7"]  # the entry that began the log
            self.assertEqual(len(begun), 1)
            rewritten = False
            # Twenty cuts; on a loaded machine a run may log too little in its second to reach
            # the maximum, so the cuts go on until the log has been rewritten at least once.
            cut = -1
            while cut < 19 or (not rewritten and cut < 79):
                cut += 1
                proc = subprocess.Popen([SIGNFW, "--state", state, "--time", "virtual"], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(rnd.uniform(0.3, 1.5))
                finally:
                    proc.kill()
                    proc.wait()
                    proc.stdin.close()
                text = log_text()
                self.assertTrue(text.startswith(b"<LOG>\r\n"), (cut, text[:40]))
                try:
                    found = entries(text)
                except ET.ParseError:
                    # Cut while an entry was written: only the closing line may be overwritten.
                    found = entries(text[:-len(CLOSE)] + CLOSE)
                    self.assertRegex(text[-len(CLOSE):], rb"^<ENT sec", (cut, text[-200:]))
                sevens = [e for e in found if e[1] == "7"]
                self.assertIn(sevens, ([], begun), "the log was begun anew after cut %d" % cut)
                rewritten = rewritten or not sevens
            self.assertTrue(rewritten, "the log never reached its maximum")

            r = run(["--state", state, "--time", "virtual", "--for", "5"], timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            text = log_text()
            self.assertTrue(text.endswith(CLOSE))
            # How many entries the log holds depends on where its last rewrite at the maximum
            # fell; what must hold is that the normal run went on with the same log.
            final = entries(text)
            self.assertTrue(final)
            self.assertIn([e for e in final if e[1] == "7"], ([], begun), "the log was begun anew by the last run")
            self.assertLessEqual(len(text), 2500 + 200)


if __name__ == "__main__":
    unittest.main()
