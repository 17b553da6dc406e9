"""Independent references for the system manager's tests, from Python's standard library.

  reboot START FREQ NOW...   for each NOW ("YYYY-MM-DD HH:MM:SS"), 1 when the automatic reboot
                             is due: NOW lies a whole multiple of FREQ days after START
                             ("YYYY-MM-DD HH:MM"), give or take nothing, up to 60 s late.
  seconds Y M D H M S        the calendar fields as seconds since 1970 (no zone), in hex (%08X)
  attributes FILE            every element of an XML file as "tag name=value" lines, as
                             ElementTree reads it (values decoded), in document order
"""
import calendar
import datetime
import sys
import xml.etree.ElementTree as ET


def reboot(args):
    start = datetime.datetime.strptime(args[0], "%Y-%m-%d %H:%M")
    freq = int(args[1])
    for text in args[2:]:
        now = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
        d = int((now - start).total_seconds())
        due = d >= 0 and d % 86400 <= 60 and (d // 86400) % freq == 0
        print(1 if due else 0)


def seconds(args):
    y, mo, d, h, mi, s = (int(a) for a in args)
    print("%08X" % calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)))


def attributes(args):
    for element in ET.parse(args[0]).getroot().iter():
        for name, value in element.attrib.items():
            print("%s %s=%s" % (element.tag, name, value.encode("unicode_escape").decode("ascii")))


if __name__ == "__main__":
    {"reboot": reboot, "seconds": seconds, "attributes": attributes}[sys.argv[1]](sys.argv[2:])
