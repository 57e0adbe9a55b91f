#!/usr/bin/env python3
"""What the server put on the wire over the emulated link, point by point:
a Markdown table from run.sh's link-STAMP.csv (one line per run, the server
namespace's TCP counters before and after it).

Usage: link_segments.py link-STAMP.csv [bench-STAMP.csv] [SCENARIO...]   (default: every scenario)

With the run's bench CSV beside it (its lines in the same order, one a run),
each point is named by its senders and rate too; without, by its number.

Per point and server, the median of the runs and their range, of: segments
sent per MB of TCP payload the server sent (every segment, acknowledgements
and those sent again included), data segments per MB, payload bytes per data
segment, and the share of segments sent again.
"""

import csv
import statistics
import sys

FIGURES = (
    ("segs_per_mb", "segments / MB", "{:.0f}"),
    ("data_segs_per_mb", "data segments / MB", "{:.0f}"),
    ("payload_per_segment", "bytes / data segment", "{:.0f}"),
    ("resent_pct", "sent again", "{:.1f}%"),
)


def cell(values, form):
    m = statistics.median(values)
    return f"{form.format(m)} ({form.format(min(values))} - {form.format(max(values))})"


def point_name(row, bench):
    """'chat, 1000 users, 10 senders, 100 lines/s' from the bench's line of
    the same run, when it matches; else the point's number."""
    scenario, n = row["scenario"], int(row["n"])
    if bench and bench["target"] == row["target"] and bench["n"] == row["n"] and \
            bench["scenario"].startswith(scenario):
        rate = float(bench["rate"])
        senders = int(bench["s"])
        return (f"{bench['scenario']}, {n} users" + (f", {senders} senders" if senders else "")
                + (f", {rate:.0f} lines/s" if rate else (", max rate" if scenario == "chat" else "")))
    return f"point {row['point']}: {scenario}, {n} users"


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__, file=sys.stderr)
        return 0 if len(argv) >= 2 else 64
    bench_rows = []
    rest = argv[2:]
    if rest and rest[0].endswith(".csv"):
        with open(rest[0], newline="") as f:
            bench_rows = [r for r in csv.DictReader(f) if r["scenario"] != "scenario"]
        rest = rest[1:]
    wanted = set(rest)
    runs = {}
    order = []
    with open(argv[1], newline="") as f:
        link_rows = list(csv.DictReader(f))
    if len(bench_rows) != len(link_rows):
        bench_rows = []
    for i, row in enumerate(link_rows):
        if wanted and row["scenario"] not in wanted:
            continue
        if "segs_per_mb" not in row:
            print("link_segments.py: this CSV predates the segments-per-MB columns", file=sys.stderr)
            return 1
        key = (int(row["point"]), point_name(row, bench_rows[i] if bench_rows else None), row["target"])
        if key not in runs:
            order.append(key)
        segs = float(row["out_segs"]) + float(row["retrans_segs"])
        row["resent_pct"] = 100 * float(row["retrans_segs"]) / segs if segs > 0 else -1
        runs.setdefault(key, []).append(row)
    print("| point | server | runs | " + " | ".join(title for _, title, _ in FIGURES) + " |")
    print("| --- | --- | ---: |" + " ---: |" * len(FIGURES))
    for key in order:
        rows = runs[key]
        cells = [cell([float(r[col]) for r in rows], form) for col, _, form in FIGURES]
        print(f"| {key[1]} | {key[2]} | {len(rows)} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
