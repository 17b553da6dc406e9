"""The signfw program's command line: help, bad options, the state folder, running for a while."""
import os
import re
import unittest

from signfw_runner import StateDir, run


class CommandLine(unittest.TestCase):
    def test_help_lists_the_options(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        for option in ("--state", "--time", "--for", "--bind", "--net-allow", "--module-link",
                       "--link-nodes"):
            self.assertIn(option, r.stdout)
        # The address switch's positions that act at start, the one that wipes the user's state
        # said loudly.
        for position in ("0 shows a test pattern", "249 deletes the identity and the key pair (GUID.DAT, KEY.XML", "254 RESETS TO FACTORY"):
            self.assertIn(position, " ".join(r.stdout.split()))

    def test_bad_options_get_a_message_and_exit_2(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["--time", "fast"], "--time takes real or virtual"),
            (["--time"], "--time needs"),
            (["--for", "soon"], "--for takes a number of seconds"),
            (["--for", "-5"], "--for takes a number of seconds"),
            (["--state"], "--state needs a folder"),
            (["--address", "256"], "--address takes a number 0-255"),
            (["--address", "x1"], "--address takes a number 0-255"),
            (["--temperature", "hot"], "--temperature takes degrees Celsius"),
            (["--for", "1e99"], "--for takes a number of seconds"),
            (["--for", "1000000001"], "--for takes a number of seconds"),
            (["--for", "nan"], "--for takes a number of seconds"),
            (["--for", "-0"], "--for takes a number of seconds"),
            (["--for", "0x10"], "--for takes a number of seconds"),
            (["--address", "-1"], "--address takes a number 0-255"),
            (["--address", " 5"], "--address takes a number 0-255"),
            (["--address", "5.0"], "--address takes a number 0-255"),
            (["--temperature", "+20"], "--temperature takes degrees Celsius"),
            (["--temperature", "-61"], "--temperature takes degrees Celsius"),
            (["--card-mb", "99999999999999999999"], "--card-mb takes a size in MB"),
            (["--monitor-version", "x"], "--monitor-version takes a version text"),
            (["--monitor-version", "Foo 12 2024"], "--monitor-version takes a version text"),
            (["--monitor-version", "Dec 32 2024"], "--monitor-version takes a version text"),
            (["--monitor-version", "Dec 12 24"], "--monitor-version takes a version text"),
            (["--frames", ""], "--frames takes a folder"),
            (["reboot"], "unknown command reboot"),
            (["--bind", "localhost"], "--bind takes an IPv4 address"),
            (["--net-allow", "10.0.0.0/33"], "--net-allow takes a network"),
            (["--net-allow", "10.0.0/8"], "--net-allow takes a network"),
            (["--module-link", "no"], "--module-link takes on or off"),
            (["--link-nodes", ""], "--link-nodes takes a file"),
            (["--link-nodes", "/nonexistent/nodes.json"], "--link-nodes: cannot read /nonexistent/nodes.json"),
            (["--link-nodes", "/dev/null"], "--link-nodes: missing value at byte 0"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                # One line saying what was wrong and where to look, not the whole usage.
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("see signfw --help", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_a_value_the_host_cannot_use_is_blamed_on_its_own_option(self):
        """Values that pass the command line but not the host (a file where a folder must be, a
        folder that cannot be made, a file that cannot be read, an address no interface has):
        the one line names the option whose value it is and no other. Before, a --frames file
        was answered "state folder FILE is not a folder", and a bad --state named no option."""
        with StateDir() as state:
            folder = os.path.dirname(state)
            a_file = os.path.join(folder, "a-file")
            with open(a_file, "w") as f:
                f.write("a file, not a folder")
            cases = [
                (["--state", a_file], "--state"),
                (["--state", os.path.join(a_file, "state")], "--state"),
                (["--state", state, "--frames", a_file], "--frames"),
                (["--state", state, "--frames", os.path.join(a_file, "frames")], "--frames"),
                (["--state", state, "--link-nodes", os.path.join(folder, "none.json")], "--link-nodes"),
                (["--state", state, "--link-nodes", a_file], "--link-nodes"),
                (["--state", state, "--bind", "192.0.2.1"], "--bind"),
            ]
            for args, option in cases:
                with self.subTest(args=args):
                    r = run(args + ["--time", "virtual", "--for", "1"])
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    said = r.stderr.replace("signfw --help", "")
                    self.assertEqual(set(re.findall(r"--[a-z][a-z-]*", said)), {option}, r.stderr)
                    if option != "--state":
                        self.assertNotIn("state folder", said)

    def test_good_numbers_are_taken(self):
        cases = [
            ["--for", "0.25", "--address", "0", "--temperature", "-60"],
            ["--for", "1.", "--address", "255", "--temperature", "150"],
            ["--for", ".5", "--monitor-version", "Dec  1 2026 08:00:00"],
            ["--for", "1", "--monitor-version", "Jan 31 2025"],
        ]
        for args in cases:
            with self.subTest(args=args), StateDir() as state:
                r = run(["--state", state, "--time", "virtual"] + args)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_state_folder_that_cannot_be_used(self):
        with StateDir() as state:
            os.makedirs(os.path.dirname(state), exist_ok=True)
            with open(state, "w") as f:
                f.write("a file, not a folder")
            r = run(["--state", state, "--time", "virtual", "--for", "1"])
            self.assertEqual(r.returncode, 2)
            self.assertIn("not a folder", r.stderr)

    def test_virtual_minute_runs_and_exits_0(self):
        with StateDir() as state:
            r = run(["--state", state, "--time", "virtual", "--for", "60"], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.isdir(state), "the state folder is created")

    def test_real_time_runs_for_the_given_time(self):
        with StateDir() as state:
            r = run(["--state", state, "--for", "0.3"], timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
