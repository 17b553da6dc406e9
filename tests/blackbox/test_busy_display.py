"""Long display work never starves the console: with a message of thousands of full-size
windows playing on the real signfw in real time, a "version" typed on the console answers at
once."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import tfs_image  # noqa: E402
from signfw_runner import Controller, StateDir  # noqa: E402


def crowded_message(count):
    """count full-size windows, each holding a line of text."""
    windows = "".join('<WD x="0" y="0" w="256" h="16"><FO fc="PROBE.FNT" clr="1"/>W%d</WD>' % i
                      for i in range(count))
    return ('<MS type="MONO1"><FR ht="2">%s</FR></MS>' % windows).encode()


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
class BusyDisplay(unittest.TestCase):
    def test_the_console_answers_while_thousands_of_windows_play(self):
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "CONFIG.XML", play.config(16, 256, "MONO1"), flags="p")
            play.make_card(os.path.join(state, "sdcard.img"),
                           {"PROBE.FNT": oracle.font_file("PROBE.FNT"), "MANY.FYM": crowded_message(3000),
                            "PLAYLIST.XML": play.playlist("MANY.FYM")})
            with Controller(state) as c:
                c.wait_for("Executing RW7305916")
                # The start-up pages, then the message plays.
                time.sleep(play.START_PAGES_SECONDS)
                for _ in range(3):
                    answers = c.output.count(b"Version 1.0")
                    start = time.monotonic()
                    c.type("version")
                    c.wait_for("Version 1.0", count=answers + 1, timeout=30)
                    self.assertLess(time.monotonic() - start, 1.0)
                    time.sleep(0.5)


if __name__ == "__main__":
    unittest.main()
