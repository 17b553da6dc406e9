"""A power cut at a chosen byte of the flash image's writes, for any signfw program (the landed
build's too): flash_cut.c, preloaded, ends the program as a power cut ends it once that many
bytes have been written into its flash.img, the last write cut short there. Built once per test
process with the host's C compiler."""
import atexit
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CUT_LINE = "flash_cut: power cut after"
_built = []


def _library():
    if not _built:
        folder = tempfile.mkdtemp(prefix="signfw-flash-cut-")
        atexit.register(shutil.rmtree, folder, True)
        library = os.path.join(folder, "flash_cut.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, os.path.join(HERE, "flash_cut.c"), "-ldl"],
                       check=True, capture_output=True)
        _built.append(library)
    return _built[0]


def available():
    return shutil.which("cc") is not None


def prefix(cut_bytes):
    """The prefix that runs signfw (Controller's or run()'s) with the power cut after cut_bytes
    bytes written into its flash image."""
    return ["env", "LD_PRELOAD=" + _library(), "SIGNFW_TEST_FLASH_CUT_BYTES=%d" % cut_bytes]
