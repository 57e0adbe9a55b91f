#!/usr/bin/env python3
"""What the server put on the wire over the emulated link, point by point:
a Markdown table from run.sh's link-STAMP.csv (one line per run, the server
namespace's TCP counters before and after it).

Usage: link_segments.py link-STAMP.csv [SCENARIO...]   (default: every scenario)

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


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 64
    wanted = set(argv[2:])
    runs = {}
    order = []
    with open(argv[1], newline="") as f:
        for row in csv.DictReader(f):
            if wanted and row["scenario"] not in wanted:
                continue
            if "segs_per_mb" not in row:
                print("link_segments.py: this CSV predates the segments-per-MB columns", file=sys.stderr)
                return 1
            key = (row["scenario"], int(row["n"]), row["target"])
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
        print(f"| {key[0]}, {key[1]} users | {key[2]} | {len(rows)} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
