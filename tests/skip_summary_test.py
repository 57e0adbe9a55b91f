#!/usr/bin/env python3
"""skip_summary.py on CTest JUnit reports holding each kind of skip, a step's
own log and a step that never ran.

Usage: skip_summary_test.py PATH_TO_SKIP_SUMMARY
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pycheck import check, finish  # noqa: E402

SUMMARY = sys.argv[1]


def case(name, status, output, skipped=None):
    """One test's record, as `ctest --output-junit` writes it."""
    why = '\t\t<skipped message="%s"/>\n' % skipped if skipped else ""
    failure = '\t\t<failure message=""/>\n' if status == "fail" else ""
    return ('\t<testcase name="%s" classname="%s" time="0.0301612" status="%s">\n%s%s'
            '\t\t<system-out>%s</system-out>\n\t</testcase>\n' % (name, name, status, why, failure, output))


def gtest_output(name, skip_lines):
    """A discovered GoogleTest's output, from its own process."""
    body = ("[ RUN      ] %s\n/work/t/tests/idle_memory_test.cpp:39: Skipped\n%s[  SKIPPED ] %s (0 ms)\n"
            % (name, skip_lines, name)) if skip_lines is not None else \
        "[ RUN      ] %s\n[       OK ] %s (6 ms)\n" % (name, name)
    return ("Running main() from ./googletest/src/gtest_main.cc\nNote: Google Test filter = %s\n"
            "[==========] Running 1 test from 1 test suite.\n%s[==========] 1 test from 1 test suite ran. (0 ms total)\n"
            "%s" % (name, body, "[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] %s\n" % name
                    if skip_lines is not None else "[  PASSED  ] 1 test.\n"))


def report(cases):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux-c++"\n\ttests="%d"\n\tfailures="0"\n'
            '\tdisabled="0"\n\tskipped="2"\n\thostname="vm"\n\ttime="0"\n\ttimestamp="2026-12-25T10:13:31"\n\t>\n'
            '%s</testsuite>\n' % (len(cases), "".join(cases)))


# Every kind, in the order CTest finished them (-j): a GoogleTest skip with
# its reason, one without, a Python test's skip, a skip by exit status alone,
# a test that ran but left a case out, one that failed after a skip, and
# tests that ran whole (a "SKIPPED" inside a line, and GoogleTest's own
# "[  SKIPPED ]" marker, are no reasons).
KINDS = [
    case("IdleMemory.DrainedQueuesKeepNoPiecesNorBytesOfTheirOwn", "notrun",
         gtest_output("IdleMemory.DrainedQueuesKeepNoPiecesNorBytesOfTheirOwn",
                      "the sanitizer&apos;s allocator keeps\nno glibc heap figures\n"),
         "SKIP_REGULAR_EXPRESSION_MATCHED"),
    case("IdleMemory.LargeTexts", "run", gtest_output("IdleMemory.LargeTexts", None)),
    case("Hub.Quiet", "notrun", gtest_output("Hub.Quiet", "\n"), "SKIP_REGULAR_EXPRESSION_MATCHED"),
    case("e2e_real_clients", "notrun",
         "SKIPPED: binding port 411 needs root or CAP_NET_BIND_SERVICE\n", "SKIP_RETURN_CODE=77"),
    case("quiet77", "notrun", "", "SKIP_RETURN_CODE=77"),
    case("service_socket_activation", "run", "checking\nnot SKIPPED: here\nSKIPPED: IPv6 is not available here\n"),
    case("failing", "fail", "SKIPPED: part of it\nFAIL: the rest\n"),
]
EXPECTED = [
    "  plain: IdleMemory.DrainedQueuesKeepNoPiecesNorBytesOfTheirOwn: "
    "the sanitizer's allocator keeps no glibc heap figures",
    "  plain: Hub.Quiet: no reason given",
    "  plain: e2e_real_clients: binding port 411 needs root or CAP_NET_BIND_SERVICE",
    "  plain: quiet77: no reason given (SKIP_RETURN_CODE=77)",
    "  plain: service_socket_activation: IPv6 is not available here",
    "  plain: failing: part of it",
]


def summary(*arguments):
    done = subprocess.run([sys.executable, SUMMARY, *arguments], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "the summary exits 0 (got %d: %s)" % (done.returncode, done.stderr))
    return done.stdout.splitlines()


def main():
    with tempfile.TemporaryDirectory() as directory:
        junit = os.path.join(directory, "ctest-results.xml")
        with open(junit, "w") as out:
            out.write(report(KINDS))
        step_log = os.path.join(directory, "run.log")
        with open(step_log, "w") as out:
            out.write("building\nSKIPPED: clang++ not found\ndone\n")
        missing = os.path.join(directory, "absent.xml")

        got = summary("plain=" + junit, "fuzzing=" + step_log, "asan=" + missing)
        check(got == ["Skipped (%d):" % (len(EXPECTED) + 2)] + EXPECTED +
              ["  fuzzing: clang++ not found", "  asan: did not run (no %s)" % missing],
              "each skip of each kind under its test or step, with its reason, in order (got %r)" % got)

        with open(junit, "w") as out:
            out.write(report([case("IdleMemory.LargeTexts", "run", gtest_output("IdleMemory.LargeTexts", None)),
                              case("binary", "run", "27 passed, 0 failed\n")]))
        got = summary("plain=" + junit)
        check(got == ["Skipped: nothing; every test ran."], "nothing skipped is said so (got %r)" % got)

        with open(junit, "w") as out:
            out.write(report(KINDS)[:300])
        got = summary("plain=" + junit)
        check(len(got) == 2 and got[1].startswith("  plain: its report %s could not be read" % junit),
              "a report cut short is said so (got %r)" % got)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
