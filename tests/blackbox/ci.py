"""The CI switch of the black-box tests, and the runner CTest starts them with.

On a developer's machine a test that lacks a tool (mtools, Pillow, root for the namespace
tests, ...) skips and says why. In CI (.ci/run sets SIGNFW_CI=1) a missing tool is a broken
set-up: every skip fails there, with its reason, so that a green CI means every test ran. Every
test that reads pictures says so with `needs_pillow` and takes Pillow's Image from here
(`ci.Image`): under a python3 without Pillow they all skip alike, none ends in an import error.

  python3 ci.py MODULE     runs one test module as `python3 -m unittest -v MODULE` does, with
                           every skip a failure under SIGNFW_CI=1
"""
import os
import sys
import unittest

IN_CI = os.environ.get("SIGNFW_CI") == "1"

# The scripts a test starts buffer their output as Python does by default, whatever the shell
# sets: with PYTHONUNBUFFERED each line they write costs a system call on each side. (This
# process itself was started unbuffered, so a test ended by its time-out still shows its
# output.) The scripts that talk line by line flush each line themselves.
os.environ.pop("PYTHONUNBUFFERED", None)

try:
    from PIL import Image  # the tests read the controller's frames (PNG) with it
except ImportError:
    Image = None

PILLOW_MISSING = "needs Pillow (python3-pil) to read the frames, and this python3 lacks it"


def needs_pillow(test_item):
    """Marks a test, or a class of them, that reads pictures with Pillow (`ci.Image`): where the
    python3 that runs it lacks Pillow it skips with the reason, which fails in CI, rather than
    ending in an import error."""
    return unittest.skipUnless(Image is not None, PILLOW_MISSING)(test_item)


def have(test, available, reason):
    """Whether an optional part of a test can run: `available` as a truth value. When it cannot,
    in CI the test fails with the reason; elsewhere the part is left out, with a line saying so."""
    if available:
        return True
    if IN_CI:
        test.fail("could not run in CI (SIGNFW_CI=1): " + reason)
    print("\n%s: part left out: %s" % (test.id(), reason), file=sys.stderr)
    return False


class CiResult(unittest.TextTestResult):
    """A result where, under the switch, a skip counts as a failure, and a failure or error shows
    the end of the console of the controllers the test started."""

    def _with_consoles(self, entries):
        import signfw_runner
        tails = signfw_runner.console_tails()
        if tails:
            test, text = entries[-1]
            entries[-1] = (test, text + "\n" + tails)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._with_consoles(self.failures)

    def addError(self, test, err):
        super().addError(test, err)
        self._with_consoles(self.errors)

    def addSkip(self, test, reason):
        if not IN_CI:
            super().addSkip(test, reason)
            return
        failure = AssertionError("skipped, and in CI (SIGNFW_CI=1) every test must run: " + reason)
        self.addFailure(test, (AssertionError, failure, None))


def main(argv):
    runner = unittest.TextTestRunner(verbosity=2, resultclass=CiResult)
    unittest.main(module=None, argv=["ci.py"] + argv, testRunner=runner)


if __name__ == "__main__":
    main(sys.argv[1:])
