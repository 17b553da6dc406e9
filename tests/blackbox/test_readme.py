"""Every `sh` block of README.md and of the pages in docs/ works as typed, in a folder laid out as
a fresh clone after the two set-up commands: the program at build/signfw and the sources beside
it. A page's blocks run in order in one shell, as a reader types them in one terminal, in a
folder of the page's own and under `bash -e`: the page must end with status 0 and leave no
process running. Where a block shows a result, the result is checked too. (The README's set-up
commands are the precondition, and not fenced `sh`.)"""
import os
import re
import signal
import shutil
import subprocess
import tempfile
import unittest

from signfw_runner import SIGNFW

SOURCE = os.path.abspath(os.environ.get("SIGNFW_SOURCE_DIR",
                                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
PAGE_TIMEOUT = 240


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


def check_readme(test, out, root):
    test.assertIn("Version", out, "the piped console commands were not answered")
    test.assertIn("type=7", out, "the multiplier query over serial was not answered")
    from PIL import Image

    png = out.strip().splitlines()[-1]
    test.assertTrue(png.startswith(root) and os.path.exists(png), png)
    with Image.open(png) as loaded:
        pixels = list(loaded.convert("RGB").getdata())
    lit = [p for p in pixels if any(p)]
    red = [p for p in lit if p[0] >= 200 and p[1] < 40 and p[2] < 40]
    test.assertGreater(len(red), 30, "HELLO is not red: %s" % sorted(set(lit))[:8])
    test.assertLessEqual(len(lit) - len(red), 1, "only the heartbeat pixel may be another colour")


# What a page's blocks show, beyond running cleanly.
CHECKS = {
    "README.md": check_readme,
    "docs/running.md": lambda t, out, root: t.assertIn("<DIM ", out),
    "docs/kest.md": lambda t, out, root: t.assertIn("<DIR ", out),
    "docs/ports.md": lambda t, out, root: t.assertIn("Version", out),
    "docs/ertd.md": lambda t, out, root: t.assertIn("b'ABC'", out),
    "docs/console.md": lambda t, out, root: (t.assertIn("Xum>", out), t.assertIn("DEBUG MENU", out)),
    "docs/sensors.md": lambda t, out, root: (t.assertNotIn("sensors.rc line", out),
                                             t.assertIn("temp -5", out)),
    "docs/network.md": lambda t, out, root: t.assertIn("172.16.192.25/16", out),
}
NEEDS_ROOT = {"docs/network.md"}


class DocumentedCommands(unittest.TestCase):
    def run_page(self, page):
        blocks = sh_blocks(page)
        if not blocks:
            return
        if page in NEEDS_ROOT and os.geteuid() != 0:
            self.skipTest("%s makes network namespaces: needs root" % page)
        # Each block's start is marked on standard error, so a failure names its block.
        script = "".join("echo '--- %s, block %d' >&2\n%s" % (page, i + 1, block) for i, block in enumerate(blocks))
        with tempfile.TemporaryDirectory(prefix="signfw-docs-") as root:
            root = os.path.realpath(root)
            make_clone(root)
            scratch = os.path.join(root, "tmp")
            os.makedirs(scratch)
            proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=root, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, start_new_session=True,
                                    env=dict(os.environ, TMPDIR=scratch))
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
            check = CHECKS.get(page)
            if check:
                check(self, out, root)


for _page in pages():
    _name = "test_" + re.sub(r"\W", "_", _page.replace(".md", ""))
    setattr(DocumentedCommands, _name, lambda self, page=_page: self.run_page(page))


if __name__ == "__main__":
    unittest.main()
