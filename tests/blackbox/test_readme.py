"""Every `sh` block of README.md and of the pages in docs/ works as typed, in a folder laid out as
a fresh clone after the two set-up commands: the program at build/signfw and the sources beside
it. As a reader goes through the manual, the README and then every page run in order in that one
folder, each page's blocks in one shell under `bash -e`, and then the whole manual once more in
the same folder: so a page must work after the pages before it and again over what it left
itself. Each page must end with status 0 and leave no process running, and where a block shows a
result (the README's red HELLO, the markup reference's pictures, a lease, a log line ...), the
result is checked on both rounds. (The README's set-up commands are the precondition, and not
fenced `sh`.)"""
import os
import re
import signal
import shutil
import subprocess
import tempfile
import unittest

import ci
from signfw_runner import SIGNFW

SOURCE = os.path.abspath(os.environ.get("SIGNFW_SOURCE_DIR",
                                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
PAGE_TIMEOUT = 240
ROUNDS = 2


def pages():
    docs = os.path.join(SOURCE, "docs")
    return ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(docs) if n.endswith(".md"))


def sh_blocks(page):
    with open(os.path.join(SOURCE, page), encoding="utf-8") as f:
        return re.findall(r"^```sh\n(.*?)^```", f.read(), re.S | re.M)


def make_clone(root):
    """The program in build/, every other top-level entry of the source tree beside it."""
    os.makedirs(os.path.join(root, "build"))
    os.symlink(os.path.abspath(shutil.which(SIGNFW) or SIGNFW), os.path.join(root, "build", "signfw"))
    for name in os.listdir(SOURCE):
        if name.startswith(".") or name.startswith("build") or name == "var":
            continue
        os.symlink(os.path.join(SOURCE, name), os.path.join(root, name))


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def pixels(path):
    from PIL import Image

    with Image.open(path) as loaded:
        return loaded.size, list(loaded.convert("RGB").getdata())


def check_readme(test, out, root):
    test.assertIn("Version", out, "the piped console commands were not answered")
    test.assertIn("type=7", out, "the multiplier query over serial was not answered")
    png = out.strip().splitlines()[-1]
    test.assertTrue(png.startswith(root) and os.path.exists(png), png)
    lit = [p for p in pixels(png)[1] if any(p)]
    red = [p for p in lit if p[0] >= 200 and p[1] < 40 and p[2] < 40]
    test.assertGreater(len(red), 30, "HELLO is not red: %s" % sorted(set(lit))[:8])
    test.assertLessEqual(len(lit) - len(red), 1, "only the heartbeat pixel may be another colour")


def check_markup(test, out, root):
    """The pictures made anew are the committed ones, pixel for pixel."""
    made = os.path.join(root, "markup-pictures")
    committed = os.path.join(SOURCE, "docs", "markup")
    names = sorted(n for n in os.listdir(committed) if n.endswith(".png"))
    test.assertEqual(sorted(os.listdir(made)), names)
    with open(os.path.join(SOURCE, "docs", "markup.md"), encoding="utf-8") as f:
        shown = set(re.findall(r"\(markup/(\w+\.png)\)", f.read()))
    test.assertEqual(shown, set(names), "every picture is on the page, and every picture on it is made")
    for name in names:
        test.assertEqual(pixels(os.path.join(made, name)), pixels(os.path.join(committed, name)), name)


def check_logs(test, out, root):
    test.assertIn("(1, 0)", out)
    test.assertIn("FYN_CMND_ADD_TO_PLAYLIST", out)
    test.assertIn('code="1" ds="RESET"', out)
    test.assertRegex(out, r"(?m)^[1-9]\d*$")  # "Logging Started" lines on the card


def check_schedules(test, out, root):
    test.assertIn('<SCH name="NEWS.FYQ"', out)
    test.assertRegex(out, r'<ENT name="NEWS.FYM"[^>]* own="1"')
    test.assertEqual(out.count('name="NEWS.FYM"'), 1, "stopping the schedule takes its message out")


# What a page's blocks show, beyond running cleanly.
CHECKS = {
    "README.md": check_readme,
    "docs/running.md": lambda t, out, root: t.assertIn("<DIM ", out),
    "docs/kest.md": lambda t, out, root: t.assertIn("<DIR ", out),
    "docs/ports.md": lambda t, out, root: t.assertIn("Version", out),
    "docs/ertd.md": lambda t, out, root: t.assertIn("b'ABC'", out),
    "docs/console.md": lambda t, out, root: (t.assertIn("Xum>", out), t.assertIn("DEBUG MENU", out)),
    "docs/sensors.md": lambda t, out, root: (t.assertNotIn("sensors.rc line", out),
                                             t.assertIn("temp -5", out),
                                             t.assertEqual(out.strip().splitlines()[-1], "50")),
    "docs/network.md": lambda t, out, root: (t.assertIn("172.16.192.25/16", out),
                                             t.assertIn("inet 10.77.0.", out)),
    "docs/discovery.md": lambda t, out, root: (t.assertIn("ProbeMatch", out),
                                               t.assertIn("XAddrs: http://", out)),
    "docs/markup.md": check_markup,
    "docs/logs.md": check_logs,
    "docs/schedules.md": check_schedules,
}
NEEDS_ROOT = {"docs/network.md"}


class DocumentedCommands(unittest.TestCase):
    def run_page(self, page, root):
        """Runs a page's blocks in the folder; its standard output."""
        # Each block's start is marked on standard error, so a failure names its block.
        script = "".join("echo '--- %s, block %d' >&2\n%s" % (page, i + 1, block)
                         for i, block in enumerate(sh_blocks(page)))
        argv = ["bash", "-e", "-c", script]
        if os.geteuid() == 0:
            # A network of the run's own: its loopback addresses (the pages' 127.0.0.5) are no
            # other program's, such as a controller a developer runs beside the tests; and named
            # namespaces of its own (the network page's sfw-ctl and sfw-peer), so that another
            # run of the pages beside this one meets none of them.
            argv = ["unshare", "--net", "--mount", "bash", "-e", "-c",
                    "ip link set lo up\nmkdir -p /run/netns\nmount -t tmpfs signfw-pages /run/netns\n" + script]
        proc = subprocess.Popen(argv, cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True,
                                env=dict(os.environ, TMPDIR=os.path.join(root, "tmp")))
        try:
            out, err = proc.communicate(timeout=PAGE_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            self.fail("%s did not finish within %d s\n%s%s" % (page, PAGE_TIMEOUT, out, err[-3000:]))
        left = group_alive(proc.pid)
        if left:
            os.killpg(proc.pid, signal.SIGKILL)
        self.assertEqual(proc.returncode, 0, "%s failed\n%s\n%s" % (page, out[-3000:], err[-3000:]))
        self.assertFalse(left, "%s left a process running" % page)
        return out

    def test_the_manual_in_order_twice_in_one_folder(self):
        runnable = [page for page in pages() if sh_blocks(page)]
        if os.geteuid() != 0:
            for page in NEEDS_ROOT:
                if not ci.have(self, False, "%s makes network namespaces: needs root" % page):
                    runnable.remove(page)
        with tempfile.TemporaryDirectory(prefix="signfw-docs-") as root:
            root = os.path.realpath(root)
            make_clone(root)
            os.makedirs(os.path.join(root, "tmp"))
            for round_ in range(1, ROUNDS + 1):
                for page in runnable:
                    with self.subTest(page=page, round=round_):
                        out = self.run_page(page, root)
                        check = CHECKS.get(page)
                        if check:
                            check(self, out, root)
            # The ports page replaced its records on the second round rather than adding them again.
            config = subprocess.run([os.path.join(root, "build", "signfw"), "--state", os.path.join(root, "var"),
                                     "flash", "cat", "CONFIG.XML"], capture_output=True, text=True).stdout
            self.assertEqual((config.count('num="3002"'), config.count('num="3017"')), (1, 1), config)


if __name__ == "__main__":
    unittest.main()
