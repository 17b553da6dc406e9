#!/usr/bin/env python3
"""Boots each state folder that a power cut leaves during a compaction of the flash and a rename in
it (made by rollback_cut_folders, the test build's tool) with another build of the program, an
earlier one to show that a rollback loses nothing, and checks with an independent reader of the
flash image (tests/blackbox/tfs_image.py) that every file the flash held before the cut is there
whole after that build's boot (the file being renamed under one of its names, the file being
replaced as its old copy or its new one), and the file being added whole or not at all.

Not run by CTest: it needs the earlier build, built apart (`git worktree add DIR COMMIT`, then
`make build` there).

    tests/rollback/rollback_check.py --program /path/to/earlier/build/signfw \\
        [--folders build-test/tests/rollback_cut_folders] [--keep DIR]

Prints one line per folder and a summary; exits 1 when a folder lost a file.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import tfs_image  # noqa: E402


def read_dir(path):
    """{name: bytes} of the files in a folder."""
    files = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


def check(program, tool, index, root):
    state = os.path.join(root, "cut-%d" % index)
    subprocess.run([tool, "write", str(index), state], check=True)
    expected = read_dir(os.path.join(state, "expected"))
    added = read_dir(os.path.join(state, "added"))
    replaced = read_dir(os.path.join(state, "replaced"))
    with open(os.path.join(state, "renamed.txt")) as f:
        renamed = dict(line.split() for line in f if line.strip())
    journal = os.path.exists(os.path.join(state, "flash.img.journal"))
    for name in ("expected", "added", "replaced", "renamed.txt"):
        shutil.move(os.path.join(state, name), os.path.join(root, "%s-%d" % (name, index)))
    run = subprocess.run([program, "--state", state, "--time", "virtual", "--for", "5", "--card-mb", "16",
                          "--bind", "127.0.0.%d" % (100 + index % 100)],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, TZ="UTC0"))
    said = [line for line in run.stdout.splitlines() if line.startswith("TFS:")]
    flash = {name: entry[0] for name, entry in tfs_image.read_files(state).items()}
    lost = sorted(name for name, data in expected.items()
                  if flash.get(name) != data and not (name in renamed and flash.get(renamed[name]) == data)
                  and not (name in replaced and flash.get(name) == replaced[name]))
    other = sorted(name for name, data in added.items() if name in flash and flash[name] != data)
    both = sorted(name for name in renamed if name in flash and renamed[name] in flash)
    return (run.returncode, journal,
            lost + ["%s (other data)" % name for name in other] + ["%s (under both names)" % name for name in both],
            said)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the signfw program that boots each folder")
    parser.add_argument("--folders", default=os.path.join(here, "..", "..", "build-test", "tests",
                                                          "rollback_cut_folders"),
                        help="the tool that writes the folders")
    parser.add_argument("--keep", help="keep the folders in this folder (default: a scratch folder, removed)")
    args = parser.parse_args()
    count = int(subprocess.run([args.folders, "count"], check=True, capture_output=True, text=True).stdout)
    root = args.keep or tempfile.mkdtemp(prefix="rollback-")
    os.makedirs(root, exist_ok=True)
    failures = 0
    try:
        for index in range(count):
            status, journal, lost, said = check(args.program, args.folders, index, root)
            verdict = "lost " + ", ".join(lost) if lost else "every file whole"
            print("folder %2d (%s): %s; exit %d%s" % (index, "journal" if journal else "no journal", verdict,
                                                     status, "; " + " / ".join(said) if said else ""))
            failures += 1 if lost or status != 0 else 0
            if not args.keep:
                shutil.rmtree(os.path.join(root, "cut-%d" % index))
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print("%d of %d folders lost a file" % (failures, count))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
