"""Independent reading of HTTP dates for the storage listing tests.

Each argument is a date text; prints one line per argument: the seconds since 1970-01-01 00:00:00 UTC that
python's email.utils reads from it, or "-" when it reads nothing or the date lies before 1970. With the
single argument --sample N, prints N lines "seconds<TAB>text" of dates that email.utils writes in the
RFC 1123 form, spread from 1970 to the end of 2099 (or of the year given after N) and seeded so that every
run gives the same dates.
"""
import calendar
import email.utils
import random
import sys

if sys.argv[1:2] == ["--sample"]:
    rng = random.Random(1123)
    last = int(sys.argv[3]) if len(sys.argv) > 3 else 2099
    end = calendar.timegm((last, 12, 31, 23, 59, 59))
    fixed = [0, 2**31 - 1, 2**31, end, calendar.timegm((2000, 2, 29, 12, 0, 0))]
    for seconds in fixed + [rng.randrange(0, end + 1) for _ in range(int(sys.argv[2]))]:
        print("%d\t%s" % (seconds, email.utils.formatdate(seconds, usegmt=True)))
    sys.exit(0)

for text in sys.argv[1:]:
    parsed = email.utils.parsedate_tz(text)
    if parsed is None:
        print("-")
        continue
    seconds = email.utils.mktime_tz(parsed)
    print("-" if seconds < 0 else seconds)
