#!/usr/bin/env python3
"""The Makefile: what a plain `make` does, what `make run` builds, whether
warnings are errors, that it works from another folder (`make -f`), and its
configure step on build folders made with either generator; and what
CMake says when GoogleTest is missing.

Installing Ninja after a first build (or removing it) must not break the make
targets: a folder made with one generator is configured again with the other
one preferred, and keeps its own. A new folder gets the preferred one, and so
does one whose configure failed (a compiler that is missing), which the next
make target configures again instead of stopping on its missing build files.

Usage: makefile_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pycheck import cached, check, finish, skip  # noqa: E402

SOURCE = sys.argv[1]
GENERATORS = ["Unix Makefiles", "Ninja"]
# A compiler no machine has, as a user's typo would name one.
MISSING_COMPILER = {"CXX": "tavrino-no-such-compiler++"}
BUILD_FILES = ("build.ninja", "Makefile")


def generator_of(folder):
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        return None
    return cached(folder, "CMAKE_GENERATOR")


def make(*arguments, elsewhere=None, extra_env=None):
    """make in the sources (-C), or from the folder elsewhere with -f."""
    # A make above this test (make test) must not lend it its jobserver.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(extra_env or {})
    where = ["-f", os.path.join(os.path.abspath(SOURCE), "Makefile")] if elsewhere else ["-C", SOURCE]
    return subprocess.run(["make", *where, "--no-print-directory", *arguments],
                          capture_output=True, text=True, env=env, timeout=120, cwd=elsewhere)


def phony_targets():
    with open(os.path.join(SOURCE, "Makefile")) as makefile:
        return [word for line in makefile if line.startswith(".PHONY:") for word in line.split(":", 1)[1].split()]


def make_configure(folder, preferred, extra_env=None):
    return make("configure", "BUILD_DIR=" + folder, "GENERATOR=" + preferred, extra_env=extra_env)


def build_files(folder):
    return [name for name in BUILD_FILES if os.path.exists(os.path.join(folder, name))]


def failed_configure(what, done, folder):
    """A configure that could not find its compiler fails, and leaves what
    every later make target must get past: a cache without build files."""
    check(done.returncode != 0, "%s with a missing compiler fails (rc %d)" % (what, done.returncode))
    left = os.path.exists(os.path.join(folder, "CMakeCache.txt")) and not build_files(folder)
    check(left, "%s with a missing compiler leaves a cache and no build files (got %r)"
          % (what, sorted(os.listdir(folder)) if os.path.isdir(folder) else None))


def default_target_case():
    """A plain `make` lists every target and runs nothing: no build, no install."""
    shown = make()
    listed = [line.split()[1] for line in shown.stdout.splitlines() if line.startswith("make ")]
    check(shown.returncode == 0 and sorted(listed) == sorted(phony_targets()),
          "make lists every target (rc %d: listed %r, targets %r)" % (shown.returncode, listed, phony_targets()))
    planned = make("-n").stdout.splitlines()
    check(planned and all(line.startswith("echo ") for line in planned),
          "make would only print (make -n: %r)" % [l for l in planned if not l.startswith("echo ")])


def run_build_case():
    """make run builds the hub and nothing else: no tests, no benchmark, no
    GoogleTest; from any folder; and configures only a new build folder, or
    one whose configure failed."""
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "run")
        failed_configure("make hub", make("hub", "RUN_DIR=" + folder, extra_env=MISSING_COMPILER), folder)
        done = make("hub", "RUN_DIR=" + folder, "JOBS=4", elsewhere=work)
        check(done.returncode == 0, "make -f .../Makefile hub from another folder builds (rc %d: %s)"
              % (done.returncode, done.stderr.strip()[-400:]))
        if done.returncode != 0:
            return
        # Starting again configures nothing: the build runs cmake itself if
        # a CMakeLists.txt changed.
        again = make("-n", "run", "RUN_DIR=" + folder).stdout.splitlines()
        check(again and not [line for line in again if line.startswith("cmake -S")],
              "make run on a configured folder does not configure it again (make -n: %r)" % again)
        check(os.access(os.path.join(folder, "app", "tavrino"), os.X_OK), "the hub binary is there")
        built = sorted(name for name in ("tests", "bench") if os.path.exists(os.path.join(folder, name)))
        check(built == [], "no test or benchmark folders (got %r)" % built)
        with open(os.path.join(folder, "CMakeCache.txt")) as cache:
            gtest = [line.strip() for line in cache if line.upper().startswith("GTEST")]
        check(gtest == [], "GoogleTest is never looked for (got %r)" % gtest)
        # A user's newer compiler may warn where ours did not: that must not stop make run.
        check(cached(folder, "TAVRINO_WERROR") == "OFF", "warnings are no errors for make run (got %r)"
              % cached(folder, "TAVRINO_WERROR"))


def generator_case():
    absent = [tool for tool in ("ninja", "cmake") if shutil.which(tool) is None]
    if absent:
        return skip("both generators are needed, and %s is not installed" % " and ".join(absent))
    with tempfile.TemporaryDirectory() as work:
        for made_with, preferred in (GENERATORS, reversed(GENERATORS)):
            folder = os.path.join(work, made_with.replace(" ", "-"))
            subprocess.run(["cmake", "-S", SOURCE, "-B", folder, "-G", made_with],
                           capture_output=True, timeout=120, check=True)
            done = make_configure(folder, preferred)
            check(done.returncode == 0, "a %s folder configures with %s preferred (rc %d: %s)"
                  % (made_with, preferred, done.returncode, done.stderr.strip()[-400:]))
            check(generator_of(folder) == made_with, "the %s folder keeps its generator (got %r)"
                  % (made_with, generator_of(folder)))
        fresh = os.path.join(work, "fresh")
        # Its first configure fails with the other generator preferred: the
        # folder has nothing built, so the next one starts it afresh.
        failed_configure("make configure", make_configure(fresh, "Ninja", MISSING_COMPILER), fresh)
        done = make_configure(fresh, "Unix Makefiles")
        check(done.returncode == 0 and generator_of(fresh) == "Unix Makefiles" and build_files(fresh) == ["Makefile"],
              "a new folder, whose configure failed, gets the preferred generator (rc %d: %s; got %r, %r)"
              % (done.returncode, done.stderr.strip()[-400:], generator_of(fresh), build_files(fresh)))
        if done.returncode == 0:
            check(cached(fresh, "TAVRINO_WERROR") == "ON", "the test build makes warnings errors (got %r)"
                  % cached(fresh, "TAVRINO_WERROR"))
    return None


def missing_gtest_case():
    """Configuring the tests without GoogleTest stops with the package to
    install, or the way to build without them."""
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(["cmake", "-S", SOURCE, "-B", work, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
                              capture_output=True, text=True, timeout=120)
    said = " ".join(done.stderr.split())
    check(done.returncode != 0 and "libgtest-dev" in said and "-DBUILD_TESTING=OFF" in said,
          "without GoogleTest, cmake names libgtest-dev and -DBUILD_TESTING=OFF (rc %d: %r)"
          % (done.returncode, said[-400:]))


def main():
    if shutil.which("make") is None:
        return skip("make is not installed")
    default_target_case()
    run_build_case()
    missing_gtest_case()
    skipped = generator_case()
    return skipped if skipped is not None else finish()


if __name__ == "__main__":
    sys.exit(main())
