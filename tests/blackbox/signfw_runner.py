"""Starts the real signfw program for black-box tests and cleans up after it."""
import os
import subprocess
import tempfile

SIGNFW = os.environ.get("SIGNFW", "signfw")


def run(args, timeout=60, **kw):
    """Runs signfw to completion and returns the CompletedProcess."""
    return subprocess.run([SIGNFW] + list(args), capture_output=True, text=True, timeout=timeout, **kw)


class StateDir:
    """A fresh state folder in a temporary directory."""

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="signfw-state-")
        return os.path.join(self._tmp.name, "state")

    def __exit__(self, *exc):
        self._tmp.cleanup()
