"""Independent references for the report files' tests (Python's ElementTree, hashlib, base64,
calendar; mtools for the card).

    report_reference.py elements FILE        one line per element in document order: the tag,
                                             then a tab and name=value per attribute in document
                                             order; "malformed: ..." and exit 1 if not well formed
    report_reference.py md5 FILE             base64 of the MD5 digest of the file's bytes
    report_reference.py touch FILE ISO       sets the file's times to the UTC time ISO
                                             (YYYY-MM-DDTHH:MM:SS) and prints it as seconds
    report_reference.py card IMAGE OFFSET    what DIRECTORY.XML must list of a FAT image at the
                                             byte offset, as mtools reads it: "FILE\tname\tsize\tmd5"
                                             per file (each first-level folder's files in the
                                             root's order, then the root's files), then
                                             "FREE\tbytes free" and "TOTAL\tbytes of the volume"
"""
import base64
import calendar
import hashlib
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

MTOOLS_ENV = dict(os.environ, TZ="UTC0", MTOOLS_SKIP_CHECK="1")


def elements(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        print("malformed: %s" % e)
        return 1
    for element in root.iter():
        print("\t".join([element.tag] + ["%s=%s" % (k, v) for k, v in element.attrib.items()]))
    return 0


def md5(path):
    with open(path, "rb") as f:
        print(base64.b64encode(hashlib.md5(f.read()).digest()).decode())
    return 0


def touch(path, iso):
    seconds = calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%S"))
    os.utime(path, (seconds, seconds))
    print(seconds)
    return 0


def mtools(*args, binary=False):
    r = subprocess.run(list(args), capture_output=True, env=MTOOLS_ENV)
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout if binary else r.stdout.decode("latin-1")


def card(image, offset):
    drive = "%s@@%s" % (image, offset)

    def bare(path):
        return [line[3:] for line in mtools("mdir", "-i", drive, "-b", "::" + path).splitlines() if line.startswith("::/")]

    def file_line(path):
        data = mtools("mtype", "-i", drive, "::/" + path, binary=True)
        name = path.replace("/", "\\")
        print("FILE\t%s\t%d\t%s" % (name, len(data), base64.b64encode(hashlib.md5(data).digest()).decode()))

    root = bare("/")
    for entry in root:
        if entry.endswith("/"):
            for inner in bare("/" + entry):
                if not inner.endswith("/"):
                    file_line(inner)
    for entry in root:
        if not entry.endswith("/"):
            file_line(entry)
    listing = mtools("mdir", "-i", drive, "::/")
    free = re.search(r"([\d ]+) bytes free", listing)
    print("FREE\t%d" % int(free.group(1).replace(" ", "")))
    info = mtools("minfo", "-i", drive, "::")
    small = int(re.search(r"small size: (\d+) sectors", info).group(1))
    big = int(re.search(r"big size: (\d+) sectors", info).group(1))
    print("TOTAL\t%d" % ((small or big) * 512))
    return 0


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    mode = sys.argv[1]
    if mode == "elements":
        return elements(sys.argv[2])
    if mode == "md5":
        return md5(sys.argv[2])
    if mode == "touch":
        return touch(sys.argv[2], sys.argv[3])
    if mode == "card":
        return card(sys.argv[2], sys.argv[3])
    print("unknown mode %s" % mode)
    return 2


if __name__ == "__main__":
    sys.exit(main())
