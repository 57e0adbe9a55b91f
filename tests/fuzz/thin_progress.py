#!/usr/bin/env python3
"""Passes libFuzzer's output through without what no one reads.

Usage: intake_fuzz ... 2>&1 | thin_progress.py [SECONDS]     (default 15)

Fork mode lists each newly covered function ("  NEW_FUNC: ...") whatever
-print_funcs says: those lines are dropped. A progress line ("#9510: cov:
1958 ft: 2878 ... time: 3s job: 2 ...") is printed when its time is at least
SECONDS past the last one printed; the one held back last is printed before
the next other line, so the latest progress always shows before a crash
report or the closing lines. Every other line passes at once and whole.
"""
import re
import sys

PROGRESS = re.compile(r"^#\d+: cov: .* time: (\d+)s")
NEW_FUNC = re.compile(r"^\s*NEW_FUNC(\[\d+/\d+\])?: ")


def thin(lines, every, out):
    last = None
    held = None
    for line in lines:
        if NEW_FUNC.match(line):
            continue
        progress = PROGRESS.match(line)
        if progress:
            seconds = int(progress.group(1))
            if last is not None and seconds < last + every:
                held = line
                continue
            last, held = seconds, None
        elif held is not None:
            out.write(held)
            held = None
        out.write(line)
        out.flush()
    if held is not None:
        out.write(held)


if __name__ == "__main__":
    thin(sys.stdin, int(sys.argv[1]) if len(sys.argv) > 1 else 15, sys.stdout)
