#!/usr/bin/env python3
"""run.sh skips, with its reason, where fuzzing cannot work: no clang++, or a
clang++ that cannot link libFuzzer. Neither case builds anything.

Usage: skip_test.py PATH_TO_RUN_SH
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import SKIP, check, finish  # noqa: E402

RUN = sys.argv[1]
# What run.sh needs before it reaches the compiler.
TOOLS = ["bash", "env", "mktemp", "rm", "head", "tr", "dirname"]


def run_with(bin_dir, *arguments):
    return subprocess.run([shutil.which("bash"), RUN, *arguments], capture_output=True, text=True,
                          env=dict(os.environ, PATH=bin_dir), timeout=60)


def main():
    with tempfile.TemporaryDirectory() as bin_dir:
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        done = run_with(bin_dir, "1")
        check(done.returncode == SKIP, "without clang++: exit %d (got %d, %r)" % (SKIP, done.returncode, done.stderr))
        check(done.stdout.splitlines() == [
            "SKIPPED: fuzzing needs clang++, which is not installed (Debian: clang libclang-rt-dev)"],
            "without clang++: one SKIPPED line with the reason (got %r)" % done.stdout)

        # A compiler that fails on -fsanitize=fuzzer, as clang does without compiler-rt.
        stub = os.path.join(bin_dir, "clang++")
        with open(stub, "w") as out:
            out.write("#!/bin/sh\necho 'cannot find libclang_rt.fuzzer-x86_64.a' >&2\nexit 1\n")
        os.chmod(stub, 0o755)
        done = run_with(bin_dir, "--check")
        lines = done.stdout.splitlines()
        check(done.returncode == SKIP, "without libFuzzer: exit %d (got %d)" % (SKIP, done.returncode))
        check(len(lines) == 1 and lines[0].startswith("SKIPPED: %s cannot link libFuzzer" % stub)
              and "libclang_rt.fuzzer" in lines[0],
              "without libFuzzer: one SKIPPED line with the linker's words (got %r)" % done.stdout)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
