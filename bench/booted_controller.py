"""A controller of one program booted for a benchmark (signfw, in virtual time), for the scripts
that run two programs side by side: its state folder made with a 64 MB card, an optional
CONFIG.XML in its flash, the controller started on a loopback address of its own and waited for
until Kest TCP 3001 answers. Each run of a benchmark connects anew: a connection left idle while
the other program runs would meet the controller's protocol time-out, in virtual time. A prefix
runs the program as signfw_runner.Controller says (strace, say)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import kest_client as kest  # noqa: E402
import signfw_runner  # noqa: E402
import tfs_image  # noqa: E402


class BootedController:
    def __init__(self, program, folder, number, config=None, prefix=()):
        signfw_runner.SIGNFW = program
        self.program = program
        self.address = "127.0.%d.%d" % (40 + (os.getpid() + number) % 200, 2 + os.getpid() % 250)
        self.state = os.path.join(folder, "state%d" % number)
        r = signfw_runner.run(["--state", self.state, "--time", "virtual", "--for", "1", "--card-mb", "64"])
        if r.returncode != 0:
            sys.exit(r.stdout + r.stderr)
        if config is not None:
            tfs_image.add_file(self.state, "CONFIG.XML", config, "p")
        self.controller = signfw_runner.Controller(self.state, "--time", "virtual", "--bind", self.address,
                                                   prefix=prefix)
        self.controller.wait_for("Executing RW7305916")
        kest.wait_for_kest(self.address, 3001)

    def close(self):
        self.controller.close()
