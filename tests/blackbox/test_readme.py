"""The README's "Playing a message" example, typed as written in a folder that holds only the
program (build/signfw): it leaves nothing there but its scratch folder under TMPDIR, and its
frame.png shows HELLO in the colour the message asks for (read with Pillow)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from signfw_runner import SIGNFW

SOURCE = os.environ.get("SIGNFW_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def example(section):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("## " + section):]
    return re.search(r"```\n(.*?)```", body, re.S).group(1)


@unittest.skipUnless(shutil.which("mcopy") and shutil.which("bash"), "needs mtools and bash")
class ReadmeExample(unittest.TestCase):
    def test_playing_a_message_shows_hello_in_red(self):
        from PIL import Image

        script = example("Playing a message")
        self.assertIn("./build/signfw", script)
        with tempfile.TemporaryDirectory(prefix="signfw-readme-") as root:
            os.makedirs(os.path.join(root, "build"))
            os.symlink(os.path.abspath(shutil.which(SIGNFW) or SIGNFW), os.path.join(root, "build", "signfw"))
            scratch = os.path.join(root, "tmp")
            os.makedirs(scratch)
            r = subprocess.run(["bash", "-e", "-c", script], cwd=root, capture_output=True, text=True, timeout=300,
                               env=dict(os.environ, TMPDIR=scratch))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(sorted(os.listdir(root)), ["build", "tmp"], "the example left files behind")
            png = r.stdout.strip().splitlines()[-1]
            self.assertTrue(png.startswith(scratch) and os.path.exists(png), png)
            with Image.open(png) as loaded:
                pixels = list(loaded.convert("RGB").getdata())
            lit = [p for p in pixels if any(p)]
            red = [p for p in lit if p[0] >= 200 and p[1] < 40 and p[2] < 40]
            self.assertGreater(len(red), 30, "HELLO is not red: %s" % sorted(set(lit))[:8])
            self.assertLessEqual(len(lit) - len(red), 1, "only the heartbeat pixel may be another colour")


if __name__ == "__main__":
    unittest.main()
