"""The CAN device models of the real signfw: readings given in "sensors.rc" and typed as
"sensor ..." on the console reach the light sensor, and the display logic keeps the brightness
of each frame as the PNG text "brightness" (read with Pillow) and in frames.txt."""
import os
import time
import unittest

from ci import Image, needs_pillow
from signfw_runner import Controller, StateDir


def brightness(path):
    try:
        with Image.open(path) as img:
            img.load()
            return img.text.get("brightness")
    except (OSError, SyntaxError, ValueError):
        return None


def wait_brightness(path, wanted, timeout):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = brightness(path)
        if seen == wanted:
            return seen
        time.sleep(0.2)
    return seen


@needs_pillow
class Sensors(unittest.TestCase):
    def test_readings_from_sensors_rc_and_the_console_set_the_brightness(self):
        with StateDir() as state:
            os.makedirs(state)
            frames = os.path.join(os.path.dirname(state), "frames")
            with open(os.path.join(state, "sensors.rc"), "w") as f:
                f.write("# the light sensor at start\nsensor light 260\nlight lots\n")
            with Controller(state, "--frames", frames) as c:
                text = c.wait_for("Executing RW7305916")
                self.assertIn("sensors.rc line 3: light needs a reading", text)
                png = os.path.join(state, "frame.png")
                # (260 - 6) * 99 / 494 + 1
                self.assertEqual(wait_brightness(png, "51", 60), "51")
                c.type("sensor light 253")
                self.assertEqual(wait_brightness(png, "50", 30), "50")
                c.type("sensor light")
                c.wait_for("error: light needs a reading")
                c.type("sensor status")
                c.wait_for("light 253, temp -")
            with open(os.path.join(frames, "frames.txt")) as f:
                index = f.read()
            self.assertIn("brightness=51", index)
            self.assertIn("brightness=50", index)

    def test_sensors_rc_takes_the_console_commands_with_trailing_comments(self):
        """Every line of the README's block runs: a trailing "# comment" ends the line, and the
        board temperature is set as the console's "sensor boardtemp" sets it."""
        script = ("sensor light 253                 # the CAN light sensor's reading\n"
                  "sensor temp -5                   # degrees Celsius\n"
                  "sensor boardtemp 71              # the board's own temperature\n"
                  "sensor humidity 45.7             # percent, one decimal\n"
                  "sensor gps 2024-09-05 19:30:00   # UTC\n"
                  "sensor onboard 350               # the board's own light sensor\n"
                  "sensor dcio 1                    # the DCIO input byte\n"
                  "sensor send 42181 40 01 01 14    # one raw frame\n"
                  "   # an indented comment\n"
                  "sensor status                    # the values\n"
                  "sensor boardtemp 200             # out of range: reported\n")
        with StateDir() as state:
            os.makedirs(state)
            with open(os.path.join(state, "sensors.rc"), "w") as f:
                f.write(script)
            with Controller(state, "--time", "virtual") as c:
                text = c.wait_for("Executing RW7305916")
                problems = [line for line in text.splitlines() if line.startswith("sensors.rc")]
                self.assertEqual(problems, ["sensors.rc line 11: boardtemp takes degrees Celsius, -60 to 150"])
                c.type("sensor status")
                c.wait_for("light 253, temp -5, humidity 45.7, gps on, dcio 1")


if __name__ == "__main__":
    unittest.main()
