"""Thermal dimming of the real signfw: a board temperature typed as "sensor boardtemp C" on the
console dims the sign by one step a second to 6 and brings it back once the board has cooled,
as the frames' "brightness" (PNG text of frame.png and frames.txt) shows, with one LOG.XML entry
for each change and one for the minimum (read from the card with mtools and ElementTree).
The factory CONFIG.XML starts dimming above 65 C and ends it below 55 C."""
import os
import re
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

from ci import needs_pillow
from signfw_runner import Controller, StateDir, card_image, partition_start
from test_sensors import brightness, wait_brightness


def frames(index_path):
    """(tick, brightness) of every exported frame of the whole display, oldest first."""
    out = []
    with open(index_path) as f:
        for line in f:
            m = re.search(r"tick=(\d+) port=0 .*brightness=(\d+)", line)
            if m:
                out.append((int(m.group(1)), int(m.group(2))))
    return out


def log_texts(image):
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (image, partition_start(image) * 512), "::LOG.XML"],
                       capture_output=True, check=True)
    return [e.get("ds") for e in ET.fromstring(r.stdout).iter("ENT")]


@unittest.skipUnless(shutil.which("mtype"), "needs mtools")
@needs_pillow
class ThermalDimming(unittest.TestCase):
    def test_a_hot_board_dims_the_sign_to_6_and_back(self):
        with StateDir() as state:
            os.makedirs(state)
            frame_dir = os.path.join(os.path.dirname(state), "frames")
            with open(os.path.join(state, "sensors.rc"), "w") as f:
                f.write("sensor light 65534\nsensor temp 20\n")
            png = os.path.join(state, "frame.png")
            with Controller(state, "--time", "virtual", "--frames", frame_dir) as c:
                c.wait_for("Executing RW7305916", timeout=60)
                self.assertEqual(wait_brightness(png, "100", 60), "100")
                c.type("sensor boardtemp 71")
                c.wait_for("board temperature 71 C")
                self.assertEqual(wait_brightness(png, "6", 120), "6")
                c.type("xum -d zentrion getthermaldimming")
                c.wait_for("Thermal Dimming Off")  # no Zentrion modules: the module flags stay off
                c.type("sensor boardtemp 54")
                c.wait_for("board temperature 54 C")
                self.assertEqual(wait_brightness(png, "100", 120), "100")
            shown = frames(os.path.join(frame_dir, "frames.txt"))
            image = card_image(state)
            texts = log_texts(image)

        # Down from 100 to 6 and back, never by more than one step between frames, and no faster
        # than one step a second (100 ticks).
        levels = [b for _, b in shown]
        bright = levels.index(100)
        first_dim = next(i for i in range(bright, len(levels)) if levels[i] < 100)
        at_six = levels.index(6, first_dim)
        back = next(i for i in range(at_six, len(levels)) if levels[i] == 100)
        for i in range(first_dim + 1, back + 1):
            self.assertLessEqual(abs(levels[i] - levels[i - 1]), 1, shown[i - 1:i + 1])
        self.assertGreaterEqual(shown[at_six][0] - shown[first_dim][0], 93 * 100 - 100)
        self.assertGreaterEqual(shown[back][0] - shown[at_six][0], 93 * 100 - 100)
        self.assertEqual(min(levels[first_dim:back]), 6)

        self.assertEqual(texts.count("Thermal dimming enabled Controller=71C External=20C"), 1, texts)
        self.assertEqual(texts.count("Thermal dimming minimum reached (6) External=20C"), 1, texts)
        self.assertEqual(texts.count("Thermal dimming disabled Controller=54C External=20C"), 1, texts)


if __name__ == "__main__":
    unittest.main()
