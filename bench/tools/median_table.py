#!/usr/bin/env python3
"""The table the hub-against-hub drivers (flood_point.sh, budget_point.sh)
print: for each figure a row, for each hub label its median and every run.

Used as a module: medians(rows, shown, digits) prints the table of the CSV
rows (each with a "label" column) for shown, a list of (column, title,
scale), each value scaled and rounded to digits; it returns the labels in
the order they first appear.
"""
import statistics
import sys


def medians(rows, shown, digits):
    labels = list(dict.fromkeys(r["label"] for r in rows))
    print("| figure | " + " | ".join(f"{l}: median (runs)" for l in labels) + " |")
    print("| --- |" + " ---: |" * len(labels))
    for key, title, scale in shown:
        cells = []
        for label in labels:
            values = [round(float(r[key]) * scale, digits) for r in rows if r["label"] == label]
            cells.append(f"{statistics.median(values):g} ({', '.join(f'{v:g}' for v in values)})")
        print(f"| {title} | " + " | ".join(cells) + " |")
    return labels


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        sys.exit(0)
    sys.exit("median_table.py: a module for the drivers; see --help")
