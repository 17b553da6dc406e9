#!/usr/bin/python3
"""Independent reading of the playlist and schedule files with Python's ElementTree.

  xml_reference.py entries HEX   one line per child element of the root: the tag, then its
                                 attributes in document order as name=value, tab-separated
                                 (values escaped with repr so every character shows)
  xml_reference.py schedule HEX  per ENT: its attributes, then each child as above
"""
import sys
import xml.etree.ElementTree as ET


def line(element):
    parts = [element.tag] + ["%s=%r" % (k, v) for k, v in element.attrib.items()]
    return "\t".join(parts)


def main():
    command, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    root = ET.fromstring(data)
    print("ROOT\t" + root.tag)
    if command == "entries":
        for child in root:
            print(line(child))
    elif command == "schedule":
        for ent in root:
            print(line(ent))
            for child in ent:
                print("  " + line(child))
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
