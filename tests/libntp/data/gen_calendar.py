#!/usr/bin/python3
"""Writes calendar.csv: reference rows for the calendar tests, computed with
Python's datetime (run once; the output is committed).

Columns: ntp64 (NTP seconds since 1900-01-01 with era, signed), rd (rata die,
0001-01-01 = 1), year, month, monthday, yearday, weekday (0 = Sunday), hour,
minute, second, iso_year, iso_week, iso_weekday (1 = Monday).
"""
import datetime
import os
import random

NTP_EPOCH = datetime.datetime(1900, 1, 1)
ERA = 1 << 32


def row(dt):
    ntp64 = (dt - NTP_EPOCH) // datetime.timedelta(seconds=1)
    iso = dt.isocalendar()
    tt = dt.timetuple()
    return [ntp64, dt.toordinal(), dt.year, dt.month, dt.day, tt.tm_yday,
            (dt.weekday() + 1) % 7, dt.hour, dt.minute, dt.second,
            iso[0], iso[1], iso[2]]


def main():
    rng = random.Random(20140101)
    stamps = set()
    lo = datetime.datetime(1600, 1, 1)
    hi = datetime.datetime(2400, 12, 31, 23, 59, 59)
    span = int((hi - lo).total_seconds())
    for _ in range(300):
        stamps.add(lo + datetime.timedelta(seconds=rng.randrange(span + 1)))
    # Both edges of every NTP era that starts in the range, and the range ends.
    for era in range(-1, 4):
        start = NTP_EPOCH + datetime.timedelta(seconds=era * ERA)
        stamps.add(start)
        stamps.add(start - datetime.timedelta(seconds=1))
    stamps.update([lo, hi])
    # Turns of years that move ISO weeks and leap days around.
    for y in (1600, 1700, 1800, 1900, 2000, 2004, 2005, 2008, 2009, 2010, 2100, 2400):
        for d in (datetime.datetime(y, 1, 1), datetime.datetime(y, 2, 28),
                  datetime.datetime(y, 3, 1), datetime.datetime(y - 1, 12, 31, 23, 59, 59)):
            stamps.add(d)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "calendar.csv")
    with open(out, "w") as f:
        f.write("ntp64,rd,year,month,monthday,yearday,weekday,hour,minute,second,"
                "iso_year,iso_week,iso_weekday\n")
        for dt in sorted(stamps):
            f.write(",".join(str(v) for v in row(dt)) + "\n")


if __name__ == "__main__":
    main()
