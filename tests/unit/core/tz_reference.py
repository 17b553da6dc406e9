#!/usr/bin/python3
"""Reference readings of POSIX TZ descriptions by the C library (glibc), through Python's
time module and ctypes.

usage:
  tz_reference.py zones TZ...
      for each description, numbered from 0 in the order given:
        Z n timezone daylight stdname dstname        (the C library's globals; "-" for none)
        I n year isdst                               (at 1 January 00:00:00 UTC of each year)
        T n utc isdst gmtoff | fields of utc-1 | fields of utc   (each change of isdst)
        M n y m d H M S isdst mktime                 (mktime of local noon, isdst -1, 0, 1)
      where fields are y mon(0-11) mday hour min sec wday yday isdst.
  tz_reference.py gmtime SEED COUNT
      t y mon mday hour min sec wday yday for random signed 32-bit t
"""
import calendar
import ctypes
import os
import random
import sys
import time

YEARS = [1971, 1972, 2000, 2023, 2024, 2037]


def fields(t):
    tm = time.localtime(t)
    return "%d %d %d %d %d %d %d %d %d" % (tm.tm_year, tm.tm_mon - 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                           tm.tm_sec, (tm.tm_wday + 1) % 7, tm.tm_yday - 1, tm.tm_isdst)


def zones(descriptions):
    # Descriptions are read as POSIX rules, never as names of zone files.
    os.environ["TZDIR"] = "/nonexistent-zoneinfo"
    libc = ctypes.CDLL(None)
    for n, description in enumerate(descriptions):
        os.environ["TZ"] = description
        time.tzset()
        timezone = ctypes.c_long.in_dll(libc, "timezone").value
        daylight = ctypes.c_int.in_dll(libc, "daylight").value
        names = [name.decode("latin-1") if name else "-" for name in (ctypes.c_char_p * 2).in_dll(libc, "tzname")]
        print("Z", n, timezone, daylight, names[0] or "-", names[1] or "-")
        for year in YEARS:
            start = calendar.timegm((year, 1, 1, 0, 0, 0))
            end = calendar.timegm((year + 1, 1, 1, 0, 0, 0))
            flag = time.localtime(start).tm_isdst
            print("I", n, year, flag)
            t = start
            while t < end:
                following = min(t + 3600, end)
                if time.localtime(following).tm_isdst != flag:
                    low, high = t, following  # flag holds at low, not at high
                    while high - low > 1:
                        mid = (low + high) // 2
                        if time.localtime(mid).tm_isdst == flag:
                            low = mid
                        else:
                            high = mid
                    flag = time.localtime(high).tm_isdst
                    print("T", n, high, flag, time.localtime(high).tm_gmtoff, "|", fields(high - 1), "|",
                          fields(high))
                t = following
            for month in range(1, 13):
                for day in (1, 15):
                    for isdst in (-1, 0, 1):
                        result = int(time.mktime((year, month, day, 12, 0, 0, 0, 0, isdst)))
                        print("M", n, year, month, day, 12, 0, 0, isdst, result)


def gmtime(seed, count):
    rng = random.Random(seed)
    samples = [0, 1, -1, 86399, 86400, -86400, 2**31 - 1, -2**31, 951782400, 951868800, 4107542400 - 2**32]
    samples += [rng.randint(-2**31, 2**31 - 1) for _ in range(count)]
    for t in samples:
        tm = time.gmtime(t)
        print(t, tm.tm_year, tm.tm_mon - 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (tm.tm_wday + 1) % 7,
              tm.tm_yday - 1)


def main():
    if sys.argv[1] == "zones":
        zones(sys.argv[2:])
    elif sys.argv[1] == "gmtime":
        gmtime(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
