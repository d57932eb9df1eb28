"""Reads NMEA sentences, one a line, on standard input and parses each with
pynmea2 (Debian's python3-nmea2), the independent reader the NMEA tests
check their sentences and the driver's decoding against. A sentence with
"*" must carry the right checksum. ZDG (GPS time), which pynmea2 does not
know, is declared here with the fields of ZDA.

Prints one line per sentence:
  ok TYPE HH MM SS NS [DD MM YY|YYYY]   time (and date, when the sentence has one:
                                       RMC's two-digit year, ZDA's and ZDG's fields)
  ok TYPE                              a sentence without time (Garmin PGRMF: the
                                       fields follow as "F W S DATE TIME ...")
  error TEXT
"""
import sys

import pynmea2


class ZDG(pynmea2.TalkerSentence):
    fields = (
        ("Timestamp", "timestamp", pynmea2.nmea_utils.timestamp),
        ("Day", "day", int),
        ("Month", "month", int),
        ("Year", "year", int),
        ("Local Zone Description", "local_zone", int),
        ("GPS fix", "fix"),
    )


def describe(msg):
    kind = type(msg).__name__
    if kind == "GRM":  # Garmin proprietary: PGRMF's fields as text
        return "ok PGRM " + " ".join(msg.data)
    ts = getattr(msg, "timestamp", None)
    out = ["ok", kind]
    if ts is not None:
        out += [str(ts.hour), str(ts.minute), str(ts.second), str(ts.microsecond * 1000)]
    if kind in ("ZDA", "ZDG"):  # the fields as they stand
        out += [str(msg.day), str(msg.month), str(msg.year)]
    elif getattr(msg, "datestamp", None) is not None:
        ds = msg.datestamp
        out += [str(ds.day), str(ds.month), str(ds.year % 100)]
    return " ".join(out)


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            print(describe(pynmea2.parse(line, check="*" in line)))
        except Exception as e:  # noqa: BLE001 (any refusal is an answer)
            print("error %s" % str(e).replace("\n", " "))


if __name__ == "__main__":
    main()
