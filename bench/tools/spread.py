#!/usr/bin/env python3
"""The headline figure of each point, hub beside relay, with every run's
spread: a Markdown table from run.sh's one-line-per-run CSV.

Usage: spread.py bench-STAMP.csv [TARGET_A TARGET_B]   (default: hub relay)

Each cell is the median of the runs, then the lowest and highest run. The
ratio is of the medians; "overlap" says whether the two ranges overlap, in
which case the runs do not tell the two apart.
"""

import csv
import statistics
import sys

# scenario -> (column, label, kind)
HEADLINE = {
    "login": ("duration_s", "login storm {n} (500 in flight): all logged in", "s"),
    "login-at-once": ("duration_s", "{n} logging in all at once: all logged in", "s"),
    "pm": ("p99_us", "private-message round trip p99, {n} idle users", "us"),
    "info": ("max_us", "info storm, {n} users: last reply", "us"),
    "idle": ("rss_per_user_b", "memory per idle user, {n} after a paced login", "B"),
    "idle-at-once": ("rss_per_user_b", "memory per idle user, {n} after logging in at once", "B"),
    "departures": ("duration_s", "{s} of {n} users reset at once: every stayer has every $Quit", "s"),
}


def show(kind, x):
    if kind == "rate":
        return f"{x / 1e6:.2f} M"
    if kind == "us":
        return f"{x / 1000:.0f} ms" if x >= 10000 else f"{x:.0f} us"
    if kind == "s":
        return f"{x:.2f} s"
    if kind == "B":
        return f"{x:.0f} B"
    if kind == "KiB":
        return f"{x / 1024:.1f} MiB"
    return f"{x:.0f}"


def rows_of(row):
    """(key, label, column, kind) of the figures one run's row gives."""
    scenario, n, s, rate = row["scenario"], int(row["n"]), int(row["s"]), float(row["rate"])
    key = (scenario, n, s, rate)
    if scenario == "chat" and rate == 0:
        yield key + ("d",), f"fan-out at max rate, {n} users, {s} senders: deliveries/s", "lines_per_s", "rate"
    elif scenario == "chat":
        yield key + ("d",), f"chat at {rate:.0f} lines/s, {n} users: deliveries/s", "lines_per_s", "rate"
        yield key + ("p",), f"chat at {rate:.0f} lines/s, {n} users: p99 latency", "p99_us", "us"
    elif scenario.startswith("login-info"):
        yield key + ("d",), f"login storm {n} asking $GetINFO of all listed: every $MyINFO in", "drain_s", "s"
        yield key + ("m",), f"login storm {n} asking $GetINFO: peak VmHWM", "rss_hwm_kib", "KiB"
    elif scenario in HEADLINE:
        column, label, kind = HEADLINE[scenario]
        yield key, label.format(n=n, s=s), column, kind


def main(argv):
    if len(argv) not in (2, 4):
        print(__doc__, file=sys.stderr)
        return 64
    a, b = (argv[2], argv[3]) if len(argv) == 4 else ("hub", "relay")
    values = {}
    labels = {}
    order = []
    with open(argv[1], newline="") as f:
        for row in csv.DictReader(f):
            if row["scenario"] == "scenario":
                continue
            for key, label, column, kind in rows_of(row):
                if key not in labels:
                    labels[key] = (label, kind)
                    order.append(key)
                values.setdefault((key, row["target"]), []).append(float(row[column]))
    print(f"| measure | {a}: median (runs' range) | {b}: median (runs' range) | {a} / {b} | ranges |")
    print("| --- | ---: | ---: | ---: | --- |")
    for key in order:
        label, kind = labels[key]
        va, vb = values.get((key, a)), values.get((key, b))
        if not va or not vb:
            continue
        ma, mb = statistics.median(va), statistics.median(vb)
        cell = lambda v, m: f"{show(kind, m)} ({show(kind, min(v))} - {show(kind, max(v))})"
        ratio = f"{ma / mb:.2f}" if ma > 0 and mb > 0 else "-"
        overlap = "overlap" if min(va) <= max(vb) and min(vb) <= max(va) else "apart"
        print(f"| {label} | {cell(va, ma)} | {cell(vb, mb)} | {ratio} | {overlap} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
