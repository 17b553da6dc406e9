#!/usr/bin/python3
"""Reference calendar values from Python's datetime, calendar, time, zoneinfo and email.utils.

usage:
  date_reference.py days Y0 Y1
      every day of the years: y m d ordinal weekday(0=Sunday) yday(1-366) %U %W
      month-length leap timegm(midnight)
  date_reference.py dst ZONE Y0 Y1
      "initial" and the flag at the first hour, then the daylight-saving changes of the zone
      in local standard time: y m d hour dst-after
  date_reference.py strftime Y0 Y1
      every day, at a time of day that varies with it: y mon(0-11) mday hour min sec wday
      yday(0-365), a tab, the C-locale strftime text of the padded conversions, a tab, the
      text of the unpadded ones ("%-d" ...)
  date_reference.py mime SEED COUNT
      random times 1970-2068 (where two-digit years read alike): y m d H M S, then tab-separated: the RFC 1123 header text, the
      RFC 850 text, the asctime text, and email.utils' reading of each as y m d H M S
"""
import calendar
import datetime
import email.utils
import random
import sys
import time
import zoneinfo

PADDED = "%a|%A|%b|%B|%d|%H|%I|%j|%m|%M|%p|%S|%U|%w|%W|%y|%Y|%%"
UNPADDED = "%-d|%-H|%-I|%-j|%-m|%-M|%-S|%-U|%-W|%-y"


def days(y0, y1):
    day = datetime.date(y0, 1, 1)
    end = datetime.date(y1, 12, 31)
    one = datetime.timedelta(days=1)
    while day <= end:
        tt = day.timetuple()
        print(day.year, day.month, day.day, day.toordinal(), day.isoweekday() % 7, tt.tm_yday,
              int(day.strftime("%U")), int(day.strftime("%W")),
              calendar.monthrange(day.year, day.month)[1], int(calendar.isleap(day.year)),
              calendar.timegm(tt))
        day += one


def dst(zone_name, y0, y1):
    zone = zoneinfo.ZoneInfo(zone_name)
    probe = datetime.datetime(2020, 1, 15, tzinfo=datetime.timezone.utc).astimezone(zone)
    standard = probe.utcoffset() - probe.dst()

    def in_dst(local_standard):
        instant = (local_standard - standard).replace(tzinfo=datetime.timezone.utc)
        return 1 if instant.astimezone(zone).dst() else 0

    hour = datetime.timedelta(hours=1)
    day = datetime.datetime(y0, 1, 1)
    flag = in_dst(day)
    print("initial", flag)
    while day.year <= y1:
        following = day + datetime.timedelta(days=1)
        if in_dst(following) != flag:
            t = day
            while in_dst(t) == flag:
                t += hour
            flag = 1 - flag
            if t.year <= y1:
                print(t.year, t.month, t.day, t.hour, flag)
        day = following


def strftime(y0, y1):
    day = datetime.datetime(y0, 1, 1)
    n = 0
    while day.year <= y1:
        t = day + datetime.timedelta(seconds=(n * 7919) % 86400)
        tt = t.timetuple()
        print(tt.tm_year, tt.tm_mon - 1, tt.tm_mday, tt.tm_hour, tt.tm_min, tt.tm_sec, (tt.tm_wday + 1) % 7,
              tt.tm_yday - 1, "\t" + time.strftime(PADDED, tt) + "\t" + time.strftime(UNPADDED, tt), sep=" ")
        day += datetime.timedelta(days=1)
        n += 1


def mime(seed, count):
    rng = random.Random(seed)
    start = calendar.timegm((1970, 1, 1, 0, 0, 0))
    end = calendar.timegm((2068, 12, 31, 23, 59, 59))
    for _ in range(count):
        t = datetime.datetime.fromtimestamp(rng.randint(start, end), datetime.timezone.utc)
        header = email.utils.format_datetime(t, usegmt=True)
        rfc850 = t.strftime("%A, %d-%b-%y %H:%M:%S GMT")
        asctime = time.asctime(t.timetuple())
        texts = [header, rfc850, asctime]
        readings = [" ".join(str(v) for v in email.utils.parsedate(text)[:6]) for text in texts]
        print(t.year, t.month, t.day, t.hour, t.minute, t.second, *texts, *readings, sep="\t")


def main():
    mode = sys.argv[1]
    if mode == "days":
        days(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "dst":
        dst(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "strftime":
        strftime(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "mime":
        mime(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
