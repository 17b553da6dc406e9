"""Long display work never starves the console: while the real signfw draws, in real time, frames
of tens of thousands of windows the size of the sign, a "version" typed on the console answers at
once.

The sign is the largest a configuration gives (200 x 400) and the message two frames of WINDOWS
windows each, held 0.1 s. A frame is drawn as it comes in and again as it goes out, some 2.5 s of
processor time each in the test build, so the render thread works nearly all the time. It offers
the processor to other threads between the elements it draws; a render that did not would keep
the console waiting until the frame was drawn. From a frame of the message until the next one
shows, the test types "version" again as soon as each answer comes: the next frame's drawing
begins and ends while it asks. Each answer is timed with signfw_runner.OwnTime, the host's clock
less the time the controller and the test were ready to run while other work held the
processors: a busy machine does not make an answer late, the render's own work does."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "display_core"))

import display_oracle as oracle  # noqa: E402
import display_play as play  # noqa: E402
import tfs_image  # noqa: E402
from ci import Image, needs_pillow  # noqa: E402
from signfw_runner import Controller, OwnTime, StateDir, frame_ticks  # noqa: E402

ROWS, COLUMNS = 200, 400  # the largest sign a configuration gives (rows x columns at most 80,000)
# Windows per frame: the two frames' text is some 1.4 MB of the 3 MB (3,145,728 bytes) a message's
# text may take. Drawing a window costs its area, not its markup.
WINDOWS = 28000
# The longest an answer may take, in the controller's own seconds. With the render offering the
# processor an answer comes at the next tick: every one within 30 ms here, idle or beside three busy
# loops on the test's two cores. A render that held the console kept it waiting 2.2-3.7 s.
ANSWER_WITHIN = 1.0


def crowded_frame(tag):
    """WINDOWS empty windows the size of the sign, then one over the right half that shows the
    frame's tag: the two frames' pictures differ, so the frames folder logs every frame shown, and
    only the message lights the right half."""
    crowd = '<WD w="%d" h="%d"></WD>' % (COLUMNS, ROWS) * WINDOWS
    last = '<WD x="%d" y="0" w="%d" h="%d"><FO fc="PROBE.FNT" clr="1"/>%s</WD>' % (
        COLUMNS // 2, COLUMNS // 2, ROWS, tag)
    return '<FR ht="0.1">%s%s</FR>' % (crowd, last)


def of_the_message(frames, number):
    """Whether the frames folder's frame of that number is one of the message's: a start-up page
    lights nothing in the right half."""
    with Image.open(os.path.join(frames, "frame-%06d.png" % number)) as picture:
        right = picture.convert("L").crop((COLUMNS // 2, 0, COLUMNS, ROWS))
        return right.getbbox() is not None


@unittest.skipUnless(play.available(), "needs dosfstools and mtools")
@needs_pillow
class BusyDisplay(unittest.TestCase):
    def test_the_console_answers_while_thousands_of_windows_are_drawn(self):
        with StateDir() as state:
            os.makedirs(state)
            tfs_image.add_file(state, "CONFIG.XML", play.config(ROWS, COLUMNS, "MONO1"), flags="p")
            message = '<MS type="MONO1">%s%s</MS>' % (crowded_frame("A"), crowded_frame("B"))
            play.make_card(os.path.join(state, "sdcard.img"),
                           {"PROBE.FNT": oracle.font_file("PROBE.FNT"), "MANY.FYM": message.encode(),
                            "PLAYLIST.XML": play.playlist("MANY.FYM")})
            frames = os.path.join(state, "frames")
            with Controller(state, "--frames", frames) as c:
                c.wait_for("Executing RW7305916")
                # The start-up pages, then the message's first frame.
                deadline = time.monotonic() + 120
                while not (frame_ticks(frames) and of_the_message(frames, len(frame_ticks(frames)))):
                    self.assertLess(time.monotonic(), deadline, "the message never showed")
                    time.sleep(0.05)
                # Until the next frame shows: its render begins after this one's hold and ends
                # before it shows.
                until = len(frame_ticks(frames)) + 1
                waits = []
                while len(frame_ticks(frames)) < until:
                    answers = c.output.count(b"Version 1.0")
                    with OwnTime(c.proc.pid) as took:
                        c.type("version")
                        c.wait_for("Version 1.0", count=answers + 1, timeout=60)
                    waits.append(took.seconds)
                self.assertLess(max(waits), ANSWER_WITHIN, "the console answered %.2f s after a \"version\" "
                                "(%d answers, while the display drew)" % (max(waits), len(waits)))


if __name__ == "__main__":
    unittest.main()
