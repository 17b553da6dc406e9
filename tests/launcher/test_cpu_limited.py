"""The launcher every test in virtual time runs through (tests/support/cpu_limited): a command
that fails fails through it with its own status, a GoogleTest program's failing case among them;
one that passes passes, at the niceness and under the processor-time limits given; and one that
spins is stopped by its processor-time limit (SIGXCPU) once it has used about that much. A
launcher that lost the status would turn every failing test green in CTest, and one that lost
the limit would let a spinning test run until CTest's hour-long time-out.

    CPU_LIMITED=tests/support/cpu_limited GTEST_SAMPLE=build-test/tests/launcher_gtest_sample \\
        python3 tests/launcher/test_cpu_limited.py
"""
import os
import resource
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.environ.get("CPU_LIMITED", os.path.join(HERE, "..", "support", "cpu_limited"))
SAMPLE = os.environ.get("GTEST_SAMPLE", "launcher_gtest_sample")
# Processor seconds beyond which a command the launcher should have stopped is stopped by this
# test instead (a soft limit on the launcher's process, which the launcher's own limits replace),
# and the host seconds after which a launcher that hangs fails the test.
BACKSTOP_CPU_SECONDS = 10
HANG_SECONDS = 600


def launched(seconds, niceness, *command):
    """Runs the command through the launcher: (exit status, what it printed, the processor
    seconds the launcher and everything it started used)."""
    def backstop():
        resource.setrlimit(resource.RLIMIT_CPU, (BACKSTOP_CPU_SECONDS, resource.getrlimit(resource.RLIMIT_CPU)[1]))

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run([LAUNCHER, str(seconds), str(niceness)] + list(command), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=HANG_SECONDS, preexec_fn=backstop)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return r.returncode, r.stdout + r.stderr, used


class CpuLimited(unittest.TestCase):
    def test_a_command_ends_through_the_launcher_with_its_own_status(self):
        cases = [
            # (what, command, status, a line it must print)
            ("exit 3", ["sh", "-c", "exit 3"], 3, None),
            ("a passing command", ["true"], 0, None),
            ("a GoogleTest program with a failing case", [SAMPLE, "--gtest_filter=LauncherSample.*"], 1,
             "[  FAILED  ] LauncherSample.Fails"),
            ("a GoogleTest program whose case passes", [SAMPLE, "--gtest_filter=LauncherSample.Passes"], 0,
             "[  PASSED  ] 1 test."),
        ]
        for what, command, status, line in cases:
            with self.subTest(what):
                got, output, _ = launched(300, 19, *command)
                self.assertEqual(got, status, output)
                if line is not None:
                    self.assertIn(line, output.splitlines())

    def test_the_command_runs_at_the_niceness_and_under_the_limits_given(self):
        probe = "import os, resource; print(os.nice(0), *resource.getrlimit(resource.RLIMIT_CPU))"
        status, output, _ = launched(40, 7, sys.executable, "-c", probe)
        self.assertEqual(status, 0, output)
        # The soft limit is the one given; the hard one ten seconds later ends a command that
        # handles SIGXCPU. Niceness stops at 19 (a suite run under nice).
        self.assertEqual(output.split(), [str(min(os.nice(0) + 7, 19)), "40", "50"])

    def test_a_spinning_command_is_stopped_once_it_used_its_processor_time(self):
        # Bounded by the processor time it used, whatever other work holds the processors: the
        # launcher stops it at 1 s (SIGXCPU), this test's own limit at 10 s.
        status, output, used = launched(1, 0, sys.executable, "-c", "while True: pass")
        self.assertEqual(status, 128 + signal.SIGXCPU, output)
        self.assertIn("ended by signal %d after its 1 s of processor time" % signal.SIGXCPU, output)
        # Near the limit: the kernel's count of the processor time and the one it checks the limit
        # against differ by a tick or so.
        self.assertGreater(used, 0.8, "the spin was stopped after %.2f s of processor time" % used)
        self.assertLess(used, 3.0, "the spin used %.1f s of processor time with a limit of 1 s" % used)


if __name__ == "__main__":
    unittest.main()
