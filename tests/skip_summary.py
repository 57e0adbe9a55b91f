#!/usr/bin/env python3
"""What was skipped and why, gathered from the logs of a `make test` run.

Usage: skip_summary.py LABEL=LOG...

A LOG that is a CTest log (build/Testing/Temporary/LastTest.log) is read test
by test, so the reasons keep their test's name even when tests ran in
parallel; any other LOG is one step of its own, named by its LABEL. Either
way, a skip is a line that starts with "SKIPPED:". A missing LOG is a step
that did not run, and is said so. Always exits 0: this only reports.
"""
import re
import sys

MARK = "SKIPPED:"
# A test's block in a CTest log opens with "3/48 Test: name".
TEST_START = re.compile(r"^\d+/\d+ Test: (.+)$")


def ctest_skips(lines):
    """(test name, reason) for each SKIPPED line in a test's own output."""
    found = []
    name = None
    in_output = False
    for line in lines:
        start = TEST_START.match(line)
        if start:
            name, in_output = start.group(1), False
        elif line == "Output:":
            in_output = True
        elif line == "<end of output>":
            in_output = False
        elif in_output and name and line.startswith(MARK):
            found.append((name, line[len(MARK):].strip()))
    return found


def step_skips(lines):
    return [(None, line[len(MARK):].strip()) for line in lines if line.startswith(MARK)]


def skips_in(path):
    """The skips in one log, or None when it is not there."""
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return None
    is_ctest = any(TEST_START.match(line) for line in lines)
    return ctest_skips(lines) if is_ctest else step_skips(lines)


def main(arguments):
    report = []
    for argument in arguments:
        label, _, path = argument.partition("=")
        skips = skips_in(path)
        if skips is None:
            report.append("%s: did not run (no %s)" % (label, path))
            continue
        for name, reason in skips:
            report.append("%s: %s%s" % (label, name + ": " if name else "", reason))
    if report:
        print("Skipped (%d):" % len(report))
        for line in report:
            print("  " + line)
    else:
        print("Skipped: nothing; every test ran.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
