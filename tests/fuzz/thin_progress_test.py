#!/usr/bin/env python3
"""thin_progress.py on a fork-mode libFuzzer run that ends in a crash report.

Usage: thin_progress_test.py PATH_TO_THIN_PROGRESS
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import check, finish  # noqa: E402

THIN = sys.argv[1]


def progress(seconds):
    return "#%d: cov: 1958 ft: 2878 corp: 195 exec/s 1320 oom/timeout/crash: 0/0/0 time: %ds job: %d dft_time: 0" \
        % (seconds * 1000, seconds, seconds)


HEAD = ["INFO: Seed: 2990212467", "INFO: -fork=4: fuzzing in separate process(s)"]
CRASH = ["==123==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
         "    #0 0x55d in tavrino::Socket::receive() net/socket.cpp:64:3",
         "    #1 0x55e in tavrino::User::poll() hub/user.cpp:20:11",
         "INFO: exiting: 1 time: 41s"]


def thinned(lines, every):
    done = subprocess.run([sys.executable, THIN, str(every)], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "thin_progress exits 0 (got %d: %s)" % (done.returncode, done.stderr))
    return done.stdout.splitlines()


def new_func(n):
    return "  NEW_FUNC: 0x561c1a05c4b0 in tavrino::Console::print_line(std::string_view) hub/console.cpp:%d" % n


def main():
    run = HEAD + [line for s in range(1, 41) for line in (progress(s), new_func(s))] + CRASH
    got = thinned(run, 15)
    check(got == HEAD + [progress(s) for s in (1, 16, 31, 40)] + CRASH,
          "no NEW_FUNC, one progress line per 15 s, the latest before the report, every other line whole"
          " (got %r)" % got)
    got = thinned(HEAD + [progress(1), progress(2)], 15)
    check(got == HEAD + [progress(1), progress(2)], "the last progress line is kept at the end (got %r)" % got)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
