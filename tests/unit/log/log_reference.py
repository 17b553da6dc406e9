#!/usr/bin/env python3
"""Reads a LOG.XML with Python's ElementTree, as an outside reader of the controller's log would.

  entries PATH   -> "root TAG COUNT", then "ENT sec code ds_hex dur" per entry (ds as the hex of
                    its UTF-8 text, "-" for an empty text or a missing dur); or "error MESSAGE"
                    when the file is not well-formed XML
"""
import sys
import xml.etree.ElementTree as ElementTree


def main(argv):
    if argv[0] != "entries":
        raise SystemExit("unknown command " + argv[0])
    try:
        root = ElementTree.parse(argv[1]).getroot()
    except ElementTree.ParseError as error:
        print("error", str(error).replace(" ", "_"))
        return
    entries = list(root)
    print("root", root.tag, len(entries))
    for entry in entries:
        ds = entry.get("ds", "").encode("utf-8").hex() or "-"
        print(entry.tag, entry.get("sec"), entry.get("code"), ds, entry.get("dur", "-"))


if __name__ == "__main__":
    main(sys.argv[1:])
