#!/usr/bin/python3
"""When a wall-clock time happens in New York, in local standard time (EST), from Python's
zoneinfo: the clock under test keeps standard time and adds the daylight-saving hour of the US
rule, so its wall clock reads these times at the standard instants printed here.

usage: dst_reference.py YYYY-MM-DD HH:MM ...
  one line per argument pair: the standard times at which the wall clock shows that minute,
  blank-separated as YYYY-MM-DDTHH:MM:SS (none when the minute is skipped, two when repeated)
"""
import datetime
import sys
from zoneinfo import ZoneInfo

NY = ZoneInfo("America/New_York")
EST = datetime.timezone(datetime.timedelta(hours=-5))


def occurrences(date, clock):
    wall = datetime.datetime.fromisoformat(date + "T" + clock)
    found = []
    for fold in (0, 1):
        aware = wall.replace(tzinfo=NY, fold=fold)
        utc = aware.astimezone(datetime.timezone.utc)
        back = utc.astimezone(NY).replace(tzinfo=None)
        if back != wall:
            continue  # skipped by the spring change
        standard = utc.astimezone(EST).replace(tzinfo=None).isoformat()
        if standard not in found:
            found.append(standard)
    return found


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 2):
        print(" ".join(occurrences(args[i], args[i + 1])) or "none")


if __name__ == "__main__":
    main()
