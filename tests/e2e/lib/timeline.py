#!/usr/bin/env python3
"""Merges the logs of a Sentinel fail-over run into one timeline, ordered by time.

    timeline.py OUT [--around FIRST_FAIL_EPOCH FROM_EPOCH AFTER_S PROGRAM_LINES] SOURCE=FILE...

A SOURCE is named after the process or program it shows. Two kinds of file are read:
  - Redis and Sentinel logs ("PID:R DD Mon YYYY HH:MM:SS.mmm L text", local time); a line
    without a stamp (a continuation) takes the time of the line before it;
  - stamped lines written by the run itself ("EPOCH.MICROS NAME: text"): the script's
    check lines and each program's standard error, stamped as they were printed; NAME
    names the line's source there (a FILE without SOURCE= holds only such lines).
Writes the whole timeline to OUT ("HH:MM:SS.mmm SOURCE text"). With --around, also prints
on standard output the lines from FROM_EPOCH (the start of the failing phase) to AFTER_S
seconds after the first failure: every line of the servers, the sentinels and the script,
and of the programs' lines the last PROGRAM_LINES before the failure and a quarter as many
after it (a load phase prints thousands).
"""
import re
import sys
import time

REDIS = re.compile(r"^(\d+):([A-Z]) (\d\d \w{3} \d{4} \d\d:\d\d:\d\d)\.(\d{3}) (.) (.*)$")
STAMPED = re.compile(r"^(\d+\.\d+) ([^ :]+): (.*)$")


def read(source, path):
    rows = []
    last = 0.0
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f):
                line = line.rstrip("\n")
                m = REDIS.match(line)
                if m:
                    t = time.mktime(time.strptime(m.group(3), "%d %b %Y %H:%M:%S")) + int(m.group(4)) / 1000
                    rows.append((t, n, source, m.group(5) + " " + m.group(6)))
                    last = t
                    continue
                m = STAMPED.match(line)
                if m:
                    t = float(m.group(1))
                    rows.append((t, n, m.group(2), m.group(3)))
                    last = t
                    continue
                if line.strip():
                    rows.append((last, n, source, line))
    except OSError:
        pass
    return rows


def shown(row):
    t, _, source, text = row
    return "%s.%03d %-10s %s" % (time.strftime("%H:%M:%S", time.localtime(t)), int(t * 1000) % 1000, source, text)


def main(argv):
    out = argv[1]
    args = argv[2:]
    around = None
    if args and args[0] == "--around":
        around = (float(args[1]), float(args[2]), float(args[3]), int(args[4]))
        args = args[5:]
    rows = []
    for arg in args:
        source, _, path = arg.rpartition("=")
        rows.extend(read(source, path))
    rows.sort(key=lambda r: (r[0], r[2], r[1]))
    with open(out, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(shown(row) + "\n")
    if around is not None:
        at, start, after, most = around
        window = [r for r in rows if start <= r[0] <= at + after]
        group = ("node", "s1", "s2", "s3", "stale", "script")
        programs = [i for i, r in enumerate(window) if not r[2].startswith(group)]
        early = [i for i in programs if window[i][0] < at]
        late = [i for i in programs if window[i][0] >= at]
        keep = set(early[max(0, len(early) - most):] + late[: most // 4])
        left = len(programs) - len(keep)
        if left:
            print("(%d of the programs' lines in this stretch are left out here; the whole timeline has them)" % left)
        for i, row in enumerate(window):
            if row[2].startswith(group) or i in keep:
                print(shown(row))

if __name__ == "__main__":
    main(sys.argv)
