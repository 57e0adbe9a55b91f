#!/usr/bin/env python3
"""skip_summary.py on a CTest log of parallel tests, a step's own log and a
step that never ran.

Usage: skip_summary_test.py PATH_TO_SKIP_SUMMARY
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pycheck import check, finish  # noqa: E402

SUMMARY = sys.argv[1]


def block(number, name, output):
    """One test's record, as CTest writes it to LastTest.log."""
    return ("%d/3 Testing: %s\n%d/3 Test: %s\nCommand: \"/usr/bin/x\" \"SKIPPED: not output\"\n"
            "Directory: /tmp\n\"%s\" start time: Dec 24 03:28 UTC\nOutput:\n"
            "----------------------------------------------------------\n%s<end of output>\n"
            "Test time =   0.05 sec\n----------------------------------------------------------\n"
            "Test Passed.\n\"%s\" end time: Dec 24 03:28 UTC\n\n" % (number, name, number, name, name, output, name))


# Finished out of order, as under ctest -j; a GoogleTest skip marker and a
# SKIPPED word inside a line are not reasons.
CTEST_LOG = ("Start testing: Dec 24 03:28 UTC\n----------------------------------------------------------\n"
             + block(3, "e2e_real_clients", "SKIPPED: fewer than two clients (missing: ncdc)\n")
             + block(1, "Chat.Relays", "[  SKIPPED ] Chat.Relays\nnot SKIPPED: here\n")
             + block(2, "fault_soak", "checking\nSKIPPED: binding port 411 needs root\n")
             + "End testing: Dec 24 03:28 UTC\n")


def summary(*arguments):
    done = subprocess.run([sys.executable, SUMMARY, *arguments], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "the summary exits 0 (got %d: %s)" % (done.returncode, done.stderr))
    return done.stdout.splitlines()


def main():
    with tempfile.TemporaryDirectory() as directory:
        ctest_log = os.path.join(directory, "LastTest.log")
        with open(ctest_log, "w") as out:
            out.write(CTEST_LOG)
        step_log = os.path.join(directory, "run.log")
        with open(step_log, "w") as out:
            out.write("building\nSKIPPED: clang++ not found\ndone\n")
        missing = os.path.join(directory, "absent.log")

        got = summary("plain=" + ctest_log, "fuzzing=" + step_log, "asan=" + missing)
        check(got == ["Skipped (4):",
                      "  plain: e2e_real_clients: fewer than two clients (missing: ncdc)",
                      "  plain: fault_soak: binding port 411 needs root",
                      "  fuzzing: clang++ not found",
                      "  asan: did not run (no %s)" % missing],
              "each reason under its test or step, in log order (got %r)" % got)

        with open(ctest_log, "w") as out:
            out.write(CTEST_LOG.replace("SKIPPED: ", "passed: "))
        got = summary("plain=" + ctest_log)
        check(got == ["Skipped: nothing; every test ran."], "nothing skipped is said so (got %r)" % got)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
