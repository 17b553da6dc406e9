#!/usr/bin/env python3
"""Reference values for the clock tests, from Python's zoneinfo, calendar and time modules.

  zone NAME YEAR [STEP]  -> "T utc offset_before offset_after" per change of the zone's offset in
                            the year, then "S utc Y M D h m s isdst offset" for every STEP hours
                            (default 6) of the year and for each change -3600, -1, 0, +1 seconds
  gmtime SECONDS...      -> "Y M D h m s wday yday" (wday 0 = Sunday, yday 0-365)
  beats SECONDS...       -> the internet time: the day from midnight at UTC+1 in 1000 parts
"""
import calendar
import sys
import time
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo


def offset_minutes(zone, utc):
    return int(datetime.fromtimestamp(utc, zone).utcoffset().total_seconds() // 60)


def sample(zone, utc):
    dt = datetime.fromtimestamp(utc, zone)
    isdst = 1 if dt.dst() not in (None, timedelta(0)) else 0
    return "S %d %d %d %d %d %d %d %d %d" % (utc, dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                            isdst, offset_minutes(zone, utc))


def zone_command(name, year, step_hours):
    zone = ZoneInfo(name)
    start = calendar.timegm((year, 1, 1, 0, 0, 0))
    end = calendar.timegm((year + 1, 1, 1, 0, 0, 0))
    changes = []
    for utc in range(start, end, 3600):
        before, after = offset_minutes(zone, utc), offset_minutes(zone, utc + 3600)
        if before != after:
            low, high = utc, utc + 3600  # offset(low) == before, offset(high) == after
            while high - low > 1:
                middle = (low + high) // 2
                if offset_minutes(zone, middle) == before:
                    low = middle
                else:
                    high = middle
            changes.append((high, before, after))
    for utc, before, after in changes:
        print("T %d %d %d" % (utc, before, after))
    instants = set(range(start, end, 3600 * step_hours))
    for utc, _, _ in changes:
        instants.update((utc - 3600, utc - 1, utc, utc + 1))
    for utc in sorted(instants):
        print(sample(zone, utc))


def main(argv):
    if argv[0] == "zone":
        zone_command(argv[1], int(argv[2]), int(argv[3]) if len(argv) > 3 else 6)
    elif argv[0] == "gmtime":
        for text in argv[1:]:
            t = time.gmtime(int(text))
            print(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (t.tm_wday + 1) % 7,
                  t.tm_yday - 1)
    elif argv[0] == "beats":
        for text in argv[1:]:
            moment = datetime.fromtimestamp(int(text), timezone(timedelta(hours=1)))
            midnight = moment.replace(hour=0, minute=0, second=0)
            print(int((moment - midnight).total_seconds() * 1000 // 86400))
    else:
        raise SystemExit("unknown command " + argv[0])


if __name__ == "__main__":
    main(sys.argv[1:])
