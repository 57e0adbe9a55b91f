"""Checks shared by the Python tests, and the exit codes CTest reads from them.

A failed check prints "FAIL: what" and the test goes on, so one run shows
every fault; finish() then gives the exit status. A test that cannot run here
calls skip(reason), which prints the one "SKIPPED: reason" line that the end
of `make test` gathers. cached() reads a build folder's CMake cache.
"""
import os

SKIP = 77  # the tests' SKIP_RETURN_CODE

failures = []
passed = 0


def check(condition, what):
    """Records one check; returns whether it held."""
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return bool(condition)


def skip(reason):
    """The exit status of a test that stops here because reason: a skip,
    unless an earlier check already failed."""
    print("SKIPPED:", reason, flush=True)
    return 1 if failures else SKIP


def finish():
    """Prints the tally and returns the exit status."""
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


def cached(folder, name):
    """A variable's value in folder's CMakeCache.txt, or None."""
    with open(os.path.join(folder, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None
