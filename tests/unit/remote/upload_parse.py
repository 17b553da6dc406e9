#!/usr/bin/env python3
"""Reads an UploadDataset document with Python's XML parser and prints one line per value:
the enclosing elements (tag, or tag:num / tag:id) joined by '/', then val, rc and cv, each
field separated by a tab. cv is printed as Python's repr of the parsed text, so that escaped
markup and cut texts can be compared exactly."""
import sys
import xml.etree.ElementTree as ET


def walk(element, path, out):
    for child in element:
        if child.tag == "CLID":
            out.append("\t".join(["/".join(path), child.get("val"), child.get("rc"), repr(child.get("cv"))]))
        else:
            label = child.tag
            for key in ("num", "id"):
                if key in child.attrib:
                    label += ":" + child.attrib[key]
            walk(child, path + [label], out)


def main():
    with open(sys.argv[1], "rb") as f:
        root = ET.fromstring(f.read())
    out = []
    walk(root, [root.tag], out)
    sys.stdout.buffer.write("".join(line + "\n" for line in out).encode("utf-8"))


if __name__ == "__main__":
    main()
