#!/usr/bin/env python3
"""What was skipped and why, gathered from the logs of a `make test` run.

Usage: skip_summary.py LABEL=LOG...

A LOG that is CTest's JUnit report (ctest --output-junit) is read test by
test: every test CTest did not count as run is listed, whichever way it
skipped (an exit status of SKIP_RETURN_CODE, GoogleTest's GTEST_SKIP()), with
the reason its output gives: a line that starts with "SKIPPED:" (the Python
tests and scripts), else what GoogleTest printed under "Skipped", else CTest's
own word. A SKIPPED line in a test that ran (a case left out of it) is listed
too. Any other LOG is one step of its own, named by its LABEL, whose SKIPPED
lines are its skips. A missing LOG is a step that did not run, and is said
so. Always exits 0: this only reports.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

MARK = "SKIPPED:"
# GoogleTest's skip: "file:line: Skipped", the reason's lines, then the
# "[  SKIPPED ] name (n ms)" line.
GTEST_SKIP = re.compile(r"^\S+:\d+: Skipped$")
GTEST_END = "[  SKIPPED ]"


def marked(lines):
    return [line[len(MARK):].strip() for line in lines if line.startswith(MARK)]


def gtest_reasons(lines):
    reasons = []
    reason = None
    for line in lines:
        if GTEST_SKIP.match(line):
            reason = []
        elif reason is not None and line.startswith(GTEST_END):
            reasons.append(" ".join(part.strip() for part in reason if part.strip()) or "no reason given")
            reason = None
        elif reason is not None:
            reason.append(line)
    return reasons


def junit_skips(root):
    """(test name, reason) for each skip in a CTest JUnit report, in its order."""
    found = []
    for case in root.iter("testcase"):
        lines = (case.findtext("system-out") or "").splitlines()
        reasons = marked(lines)
        if case.get("status") == "notrun" and not reasons:
            reasons = gtest_reasons(lines)
            if not reasons:
                why = case.find("skipped")
                word = why.get("message") if why is not None else None
                reasons = ["no reason given" + (" (%s)" % word if word else "")]
        found += [(case.get("name"), reason) for reason in reasons]
    return found


def skips_in(path):
    """The skips in one log, or None when it is not there."""
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
    except FileNotFoundError:
        return None
    if text.lstrip().startswith("<?xml"):
        try:
            return junit_skips(ElementTree.fromstring(text.encode("utf-8")))
        except ElementTree.ParseError as error:
            return [(None, "its report %s could not be read (%s)" % (path, error))]
    return [(None, reason) for reason in marked(text.splitlines())]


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
