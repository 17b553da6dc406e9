"""Every `sh` block of README.md and of the pages in docs/ works as typed, in a folder laid out as
a fresh clone after the two set-up commands: the program at build/signfw and the sources beside
it. As a reader goes through the manual, the README and then every page run in order in that one
folder, and then the whole manual once more in the same folder: so a page must work after the
pages before it and again over what it left itself. The first round runs each page's blocks as
one script under `bash -e`; the second types them line by line into an interactive bash with job
control on a pseudo-terminal, as a person does, each line once the shell's prompt is back (and a
line after a background start only once the controller started there watches the terminal): no
command may fail there either, and no process may be stopped (a background job that reads the
terminal is). Each page must leave no process running and no temporary folder, and only files in
folders .gitignore names; where a block shows a result (the README's red HELLO, the markup
reference's pictures, a lease, a log line ...), the result is checked on both rounds. (The
README's set-up commands are the precondition, and not fenced `sh`.)"""
import atexit
import os
import pty
import re
import select
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import ci
from signfw_runner import SIGNFW, wait_until

SOURCE = os.path.abspath(os.environ.get("SIGNFW_SOURCE_DIR",
                                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
PAGE_TIMEOUT = 240

# A page's own network as root: its loopback addresses (the pages' 127.0.0.5) are no other
# program's, such as a controller a developer runs beside the tests; and named namespaces of its
# own (the network page's sfw-ctl and sfw-peer), so that another run of the pages beside this one
# meets none of them.
OWN_NETWORK = ["unshare", "--net", "--mount"]
OWN_NETWORK_SETUP = ["ip link set lo up", "mkdir -p /run/netns", "mount -t tmpfs signfw-pages /run/netns"]


def pages():
    docs = os.path.join(SOURCE, "docs")
    return ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(docs) if n.endswith(".md"))


def sh_blocks(page):
    with open(os.path.join(SOURCE, page), encoding="utf-8") as f:
        return re.findall(r"^```sh\n(.*?)^```", f.read(), re.S | re.M)


def ignored_folders():
    """The top-level folders .gitignore names ("/var/")."""
    with open(os.path.join(SOURCE, ".gitignore"), encoding="utf-8") as f:
        return {m.group(1) for m in re.finditer(r"^/([^/\s*]+)/\s*$", f.read(), re.M)}


def make_clone(root):
    """The program in build/, every other top-level entry of the source tree beside it."""
    os.makedirs(os.path.join(root, "build"))
    os.symlink(os.path.abspath(shutil.which(SIGNFW) or SIGNFW), os.path.join(root, "build", "signfw"))
    for name in os.listdir(SOURCE):
        if name.startswith(".") or name.startswith("build") or name in ignored_folders():
            continue
        os.symlink(os.path.join(SOURCE, name), os.path.join(root, name))


def system_python_first():
    """A folder holding just `python3`, the system's Python this test runs under. The pages call
    `python3` as a user on a fresh Debian does; where a version manager's shim stands first on the
    PATH (pyenv's is a chain of shell scripts), each call would cost a second of processor time."""
    folder = tempfile.mkdtemp(prefix="signfw-pages-python-")
    atexit.register(shutil.rmtree, folder, True)
    os.symlink(sys.executable, os.path.join(folder, "python3"))
    return folder


def page_env(root):
    # Temporary folders in the clone, where the test sees what a page leaves; no Python byte code
    # written into the sources the clone links to.
    return dict(os.environ, TMPDIR=os.path.join(root, "tmp"), PYTHONDONTWRITEBYTECODE="1",
                PATH=SYSTEM_PYTHON_FIRST + os.pathsep + os.environ.get("PATH", os.defpath))


SYSTEM_PYTHON_FIRST = system_python_first()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def session_processes(sid):
    """{pid: (state, name)} of the processes of a session."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid:
            found[int(entry)] = (fields[0], name)
    return found


def watches_its_terminal(pid):
    """Whether a process has its standard input in one of its epoll sets (the controller's idle
    loop watches its console there)."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return True  # gone meanwhile: nothing left to wait for
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[eventpoll]":
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    if re.search(r"^tfd:\s+0\s", f.read(), re.M):
                        return True
        except OSError:
            continue  # a descriptor closed meanwhile
    return False


def watching(sid, limit=60.0):
    """Waits until the controllers of a session watch their terminal (at most the limit): whether
    they did."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        controllers = [pid for pid, (_, name) in session_processes(sid).items() if name == "signfw"]
        if controllers and all(watches_its_terminal(pid) for pid in controllers):
            return True
        time.sleep(0.02)
    return False


def kill_session(sid):
    for pid in session_processes(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Terminal:
    """An interactive bash with job control on a pseudo-terminal: lines are typed once its prompt
    shows, and what it shows between two prompts is kept."""

    PROMPT = "__signfw_pages_prompt__ "
    MORE = "__signfw_pages_more__ "
    FAILED = "__signfw_pages_failed__"
    ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")

    def __init__(self, argv, cwd, env):
        import fcntl
        import termios
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                # Wide enough that no typed line wraps; set before the shell starts, as a size
                # that changes under a running shell makes it draw its prompt again.
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
                os.chdir(cwd)
                os.execvpe(argv[0], argv, dict(env, PS1=self.PROMPT, PS2=self.MORE, TERM="dumb", HISTFILE=""))
            finally:
                os._exit(127)
        self.shown = ""
        self.seen = 0  # where the text after the last prompt begins
        self.pending = b""  # the start of a character the next read completes
        self.deadline = time.monotonic() + PAGE_TIMEOUT

    def wait_for_prompt(self):
        """Reads until the next prompt shows; what the shell showed before it, or None when the
        page ran out of time or the shell ended. (A controller in the background may write to
        the terminal after a prompt too.)"""
        while True:
            found = sorted((at, marker) for marker in (self.PROMPT, self.MORE)
                           for at in [self.shown.find(marker, self.seen)] if at >= 0)
            if found:
                at, marker = found[0]
                text = self.shown[self.seen:at]
                self.seen = at + len(marker)
                return text
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return None
            if not data:
                return None
            # A character cut between two reads is decoded with the rest of it.
            data, self.pending = self.pending + data, b""
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError as cut:
                if cut.end < len(data):
                    text = data.decode("utf-8", "replace")
                else:
                    text, self.pending = data[:cut.start].decode("utf-8"), data[cut.start:]
            self.shown += self.ANSI.sub("", text).replace("\r", "")

    def type(self, line):
        """Types a line; what it showed, without the echo of the line itself (None as above)."""
        os.write(self.fd, line.encode() + b"\n")
        shown = self.wait_for_prompt()
        if shown is not None and shown.startswith(line + "\n"):
            shown = shown[len(line) + 1:]
        return shown

    def close(self):
        """Ends the shell: exit, then SIGKILL to what is left of its session."""
        try:
            os.write(self.fd, b"exit\n")
        except OSError:
            pass
        ended = wait_until(lambda: os.waitpid(self.pid, os.WNOHANG)[0] == self.pid, 10.0)
        kill_session(self.pid)
        if not ended:
            os.waitpid(self.pid, 0)
        os.close(self.fd)


class DocumentedCommands(unittest.TestCase):
    def run_page(self, page, root):
        """Runs a page's blocks in the folder as one script; its standard output."""
        # Each block's start is marked on standard error, so a failure names its block.
        script = "".join("echo '--- %s, block %d' >&2\n%s" % (page, i + 1, block)
                         for i, block in enumerate(sh_blocks(page)))
        argv = ["bash", "-e", "-c", script]
        if os.geteuid() == 0:
            argv = OWN_NETWORK + ["bash", "-e", "-c", "\n".join(OWN_NETWORK_SETUP) + "\n" + script]
        proc = subprocess.Popen(argv, cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True, env=page_env(root))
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

    def run_page_at_terminal(self, page, root):
        """Types a page's blocks into an interactive bash on a terminal; what the terminal showed
        after each line, without the lines typed."""
        argv = ["bash", "--norc", "--noprofile", "-i"]
        setup = ["trap 'echo \"%s\"\"%s $?\"' ERR" % (Terminal.FAILED[:9], Terminal.FAILED[9:])]
        if os.geteuid() == 0:
            argv = OWN_NETWORK + argv
            setup = OWN_NETWORK_SETUP + setup
        terminal = Terminal(argv, root, page_env(root))
        shown = []
        try:
            self.assertIsNotNone(terminal.wait_for_prompt(), "%s: no prompt from the shell" % page)
            for line in setup:
                self.assertIsNotNone(terminal.type(line), "%s: the shell did not take %r" % (page, line))
            for number, block in enumerate(sh_blocks(page), 1):
                for line in block.splitlines():
                    where = "%s, block %d, line %r" % (page, number, line)
                    text = terminal.type(line)
                    self.assertIsNotNone(text, "%s: no prompt within %d s\n%s" % (where, PAGE_TIMEOUT,
                                                                                 terminal.shown[-3000:]))
                    self.assertNotIn(Terminal.FAILED, text, "%s failed\n%s" % (where, terminal.shown[-3000:]))
                    processes = session_processes(terminal.pid)
                    stopped = {pid: name for pid, (state, name) in processes.items() if state == "T"}
                    self.assertEqual(stopped, {}, "%s: a process was stopped\n%s" % (where, terminal.shown[-3000:]))
                    shown.append(text)
                    if "signfw" in line and re.search(r"&\s*\w+=\$!", line):
                        # The next line is typed only once the controller started in the background
                        # watches the terminal, where that line then arrives.
                        self.assertTrue(watching(terminal.pid), "%s: the controller started in the background "
                                                                "never watched its console" % where)
            wait_until(lambda: not self.others_in_session(terminal.pid), 5.0)
            self.assertEqual(self.others_in_session(terminal.pid), {},
                             "%s left a process running\n%s" % (page, terminal.shown[-3000:]))
        finally:
            terminal.close()
        return "".join(shown)

    @staticmethod
    def others_in_session(sid):
        return {pid: name for pid, (_, name) in session_processes(sid).items() if pid != sid}

    def assert_nothing_left(self, page, root, made):
        """The page left no temporary folder, and outside the clone's own entries only folders
        that .gitignore names."""
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [], "%s left temporary files" % page)
        new = set(os.listdir(root)) - made
        self.assertLessEqual(new, ignored_folders(), "%s left files git does not ignore" % page)

    @ci.needs_pillow
    def test_the_manual_in_order_twice_in_one_folder(self):
        runnable = [page for page in pages() if sh_blocks(page)]
        if os.geteuid() != 0:
            page = "docs/network.md"
            if not ci.have(self, False, "%s makes network namespaces: needs root" % page):
                runnable.remove(page)
        with tempfile.TemporaryDirectory(prefix="signfw-docs-") as root:
            root = os.path.realpath(root)
            make_clone(root)
            os.makedirs(os.path.join(root, "tmp"))
            made = set(os.listdir(root))
            for round_, run in ((1, self.run_page), (2, self.run_page_at_terminal)):
                for page in runnable:
                    with self.subTest(page=page, round=round_):
                        began = time.monotonic()
                        out = run(page, root)
                        print("round %d, %s: %.1f s" % (round_, page, time.monotonic() - began), file=sys.stderr)
                        check = CHECKS.get(page)
                        if check:
                            check(self, out, root)
                        self.assert_nothing_left(page, root, made)
            # The ports page replaced its records on the second round rather than adding them again.
            config = subprocess.run([os.path.join(root, "build", "signfw"), "--state", os.path.join(root, "var"),
                                     "flash", "cat", "CONFIG.XML"], capture_output=True, text=True).stdout
            self.assertEqual((config.count('num="3002"'), config.count('num="3017"')), (1, 1), config)


def pixels(path):
    with ci.Image.open(path) as loaded:
        return loaded.size, list(loaded.convert("RGB").getdata())


def check_readme(test, out, root):
    test.assertIn("Version", out, "the piped console commands were not answered")
    # The piped lines wait for the start-up, which loads the playlist the table shows.
    table = out.index("NRT  OWN")
    test.assertIn("link enabled", out[out.rindex("Executing RW7305916", 0, table):table],
                  "the piped playlist ran before the start-up had loaded the playlist")
    test.assertIn("type=7", out, "the multiplier query over serial was not answered")
    png = out.strip().splitlines()[-1]
    test.assertEqual(png, "scratch/hello.png")
    lit = [p for p in pixels(os.path.join(root, png))[1] if any(p)]
    red = [p for p in lit if p[0] >= 200 and p[1] < 40 and p[2] < 40]
    test.assertGreater(len(red), 30, "HELLO is not red: %s" % sorted(set(lit))[:8])
    test.assertLessEqual(len(lit) - len(red), 1, "only the heartbeat pixel may be another colour")


def check_markup(test, out, root):
    """The pictures made anew are the committed ones, pixel for pixel."""
    made = os.path.join(root, "scratch", "markup-pictures")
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
    # A failed upload: the rule the name broke, and the card's room.
    test.assertIn("UPLOAD REFUSED: BAD*NAME.FYM on TCP port 3001: '*' is not allowed in a name", out)
    test.assertRegex(out, r"UPLOAD REFUSED: BIG\.FYM on TCP port 3001: needs 1073741824 bytes, free for uploads on "
                          r"the card \(\d+ bytes more are kept for the controller's files\): \d+ bytes")


def check_schedules(test, out, root):
    test.assertIn('<SCH name="NEWS.FYQ"', out)
    test.assertRegex(out, r'<ENT name="NEWS.FYM"[^>]* own="1"')
    test.assertEqual(out.count('name="NEWS.FYM"'), 1, "stopping the schedule takes its message out")
    # The window in wall-clock time: 12:30 UTC in the factory zone in July.
    test.assertIn("the wall clock: 13:30", out)
    test.assertRegex(out, r'<ENT name="LUNCH.FYM"[^>]* own="1"')


# What a page's blocks show, beyond running cleanly.
CHECKS = {
    "README.md": check_readme,
    "docs/running.md": lambda t, out, root: t.assertIn("<DIM ", out),
    "docs/kest.md": lambda t, out, root: t.assertIn("<DIR ", out),
    "docs/ports.md": lambda t, out, root: t.assertIn("Version", out),
    "docs/ertd.md": lambda t, out, root: t.assertIn("b'ABC'", out),
    "docs/console.md": lambda t, out, root: (t.assertRegex(out, r"FRQ +CNT\n(.|\n)*Xum>"),
                                             t.assertIn("DEBUG MENU", out)),
    "docs/sensors.md": lambda t, out, root: (t.assertNotIn("sensors.rc line", out),
                                             t.assertIn("temp -5", out),
                                             t.assertEqual(out.strip().splitlines()[-1], "50")),
    "docs/network.md": lambda t, out, root: (t.assertIn("172.16.192.25/16", out),
                                             t.assertIn("inet 10.77.0.", out)),
    "docs/discovery.md": lambda t, out, root: (t.assertIn("ProbeMatch", out),
                                               t.assertIn("XAddr http://127.0.0.5:3001: Kest ping answered", out)),
    "docs/markup.md": check_markup,
    "docs/logs.md": check_logs,
    "docs/schedules.md": check_schedules,
    "docs/config.md": lambda t, out, root: t.assertIn("<CFG ", out),
    "docs/reports.md": lambda t, out, root: (t.assertIn('dim="40" adim="40" dm="0"', out),
                                             t.assertIn('<DIM mod="0" val="40"/>', out)),
}


if __name__ == "__main__":
    unittest.main()
