"""Independent checks of XML texts with Python's ElementTree.

    xml_reference.py pairs FILE       every (element, attribute, value) of a well-formed file,
                                      one per line, tab-separated; exit 1 if not well formed
    xml_reference.py wellformed HEX   "ok" or "malformed" for the bytes given in hex
    xml_reference.py attribute HEX    the first element's attribute "v" of the document, in hex
                                      (UTF-8)
"""
import sys
import xml.etree.ElementTree as ET


def main():
    mode, arg = sys.argv[1], sys.argv[2]
    if mode == "pairs":
        try:
            root = ET.parse(arg).getroot()
        except ET.ParseError as e:
            print("malformed", e)
            return 1
        for element in root.iter():
            for name, value in element.attrib.items():
                print("%s\t%s\t%s" % (element.tag, name, value))
        return 0
    data = bytes.fromhex(arg)
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        print("malformed")
        return 0
    if mode == "wellformed":
        print("ok")
    else:
        print(root.attrib.get("v", "").encode("utf-8").hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
