#!/usr/bin/env python3
"""What `cmake --install` and the .deb put on a machine.

Usage: install_test.py tree CMAKE BUILD_DIR CONFIGURED_PREFIX UNIT_SOURCE
       install_test.py package MAKE SOURCE_DIR PACKAGE_DIR   (`make package` into PACKAGE_DIR)
       install_test.py deb CMAKE PACKAGE_DIR                 (the .deb it made)
       install_test.py lintian PACKAGE_DIR
Exit: 0 all passed, 1 a check failed, 77 a tool the case needs is missing.
"""
import email.utils
import filecmp
import gzip
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import cached, check, failures, finish, skip  # noqa: E402


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SOCKET_UNIT = os.path.join(SOURCE, "packaging", "tavrino.socket")
LINTIAN_OVERRIDE = os.path.join(SOURCE, "packaging", "deb", "lintian-overrides")
CHANGELOG = os.path.join(SOURCE, "packaging", "deb", "changelog")


def release_date():
    """The date of the changelog's first entry, as YYYY-MM-DD."""
    with open(CHANGELOG) as changelog:
        trailer = next(line for line in changelog if line.startswith(" -- "))
    return email.utils.parsedate_to_datetime(trailer.split(">", 1)[1].strip()).strftime("%Y-%m-%d")


def layout(prefix):
    """Where each file goes under prefix (without the leading slash)."""
    top = prefix.strip("/")
    return {
        "binary": os.path.join(top, "bin/tavrino"),
        "unit": os.path.join(top, "lib/systemd/system/tavrino.service"),
        "socket": os.path.join(top, "lib/systemd/system/tavrino.socket"),
        "man": os.path.join(top, "share/man/man8/tavrino.8.gz"),
        "changelog": os.path.join(top, "share/doc/tavrino/changelog.Debian.gz"),
        "copyright": os.path.join(top, "share/doc/tavrino/copyright"),
    }


# Only the package has it: lintian reads it from there, nothing else does.
PACKAGE_ONLY = "usr/share/lintian/overrides/tavrino"


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names)


def install(cmake, build, destdir, prefix=None, strip=False):
    command = [cmake, "--install", build] + (["--prefix", prefix] if prefix else []) + (["--strip"] if strip else [])
    done = subprocess.run(command, env=dict(os.environ, DESTDIR=destdir), capture_output=True,
                          text=True, timeout=120)
    check(done.returncode == 0, "%s succeeds (%s)" % (" ".join(command), done.stderr.strip()))


def exec_starts(path):
    with open(path) as unit:
        return [line for line in unit.read().splitlines() if line.startswith("ExecStart=")]


def without_exec_start(path):
    with open(path) as unit:
        return [line for line in unit.read().splitlines() if not line.startswith("ExecStart=")]


def runs_and_refuses(binary):
    """Runs the installed binary with port 411 held here (or out of reach)."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # TIME_WAIT left by an earlier test must not stop us from taking the port.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        try:
            holder.bind(("0.0.0.0", 411))
            holder.listen(1)
        except PermissionError:
            pass  # the hub can't bind it either
        done = subprocess.run([binary], capture_output=True, timeout=10)
    finally:
        holder.close()
    check(done.returncode == 1 and done.stdout ==
          b"* Starting server...\n* Couldn't listen for connections.\n* Closing server...\n",
          "installed binary runs and says it could not start, status 1 (rc %d, %r, %r)"
          % (done.returncode, done.stdout, done.stderr))


def man_page_renders(path):
    with gzip.open(path, "rt") as page:
        head = page.readline()
    check(head.startswith('.TH TAVRINO 8 "%s" ' % release_date()),
          "man page starts with its .TH header, dated as the changelog's first entry (got %r)" % head)
    man = shutil.which("man")
    if man is None:
        print("NOTE: man is not installed; only the header was checked")
        return
    env = dict(os.environ, MANWIDTH="80", PAGER="cat")
    env.pop("MAN_KEEP_FORMATTING", None)  # plain text: headings without overstrikes
    shown = subprocess.run([man, "--warnings", "-l", path], capture_output=True, text=True, env=env,
                           timeout=30)
    check(shown.returncode == 0 and shown.stderr == "", "man -l renders without warnings (%r)" % shown.stderr)
    lines = shown.stdout.splitlines()
    check(bool(lines) and lines[0].startswith("TAVRINO(8)"), "rendered header (got %r)" % lines[:1])
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "CONSOLE", "SERVICE", "EXIT STATUS"):
        check(heading in lines, "rendered section %s" % heading)


def tree_case(cmake, build, configured_prefix, unit_source):
    # The configured prefix, and others given at install time as cpack does.
    for prefix in (None, "/usr", "/opt/tavrino"):
        with tempfile.TemporaryDirectory() as destdir:
            install(cmake, build, destdir, prefix)
            where = layout(prefix or configured_prefix)
            check(files_under(destdir) == sorted(where.values()),
                  "installed exactly %r (got %r)" % (sorted(where.values()), files_under(destdir)))
            if failures:
                return
            binary = os.path.join(destdir, where["binary"])
            unit = os.path.join(destdir, where["unit"])
            check(os.access(binary, os.X_OK), "the binary is executable")
            check(exec_starts(unit) == ["ExecStart=/" + where["binary"]],
                  "ExecStart names the installed binary (got %r)" % exec_starts(unit))
            check(without_exec_start(unit) == without_exec_start(unit_source),
                  "the unit is otherwise as in the source tree")
            check(oct(os.stat(unit).st_mode & 0o777) == oct(0o644), "the unit is mode 644")
            socket_unit = os.path.join(destdir, where["socket"])
            check(filecmp.cmp(socket_unit, SOCKET_UNIT, shallow=False)
                  and oct(os.stat(socket_unit).st_mode & 0o777) == oct(0o644),
                  "the socket unit is as in the source tree, mode 644")
            if prefix is None:
                runs_and_refuses(binary)
                man_page_renders(os.path.join(destdir, where["man"]))


def compile_flags(folder):
    """The flags the hub's main.cpp is compiled with, as words, with either
    generator (a Ninja build file, or make's flags.make)."""
    ninja = os.path.join(folder, "build.ninja")
    if os.path.exists(ninja):
        with open(ninja) as rules:
            lines = rules.read().split("\nbuild ")
        block = next((b for b in lines if b.startswith("app/CMakeFiles/tavrino.dir/main.cpp.o")), "")
        return [word for line in block.splitlines() if line.strip().startswith("FLAGS = ")
                for word in line.split("=", 1)[1].split()]
    with open(os.path.join(folder, "app", "CMakeFiles", "tavrino.dir", "flags.make")) as flags:
        return [word for line in flags if line.startswith("CXX_FLAGS = ") for word in line.split("=", 1)[1].split()]


def debs_in(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".deb")) if os.path.isdir(folder) else []


def package_case(make, source, folder):
    """`make package`: the hub alone, optimised, warnings on but none an
    error, no GoogleTest, then one .deb in its folder."""
    if not make or not os.path.exists(make):
        return skip("make is not installed")
    for old in debs_in(folder):
        os.remove(os.path.join(folder, old))
    # A make above this test (make test) must not lend it its jobserver.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    done = subprocess.run([make, "-C", source, "--no-print-directory", "package", "PACKAGE_DIR=" + folder,
                           "JOBS=2"], capture_output=True, text=True, env=env, timeout=280)
    check(done.returncode == 0, "make package succeeds (rc %d: %s)" % (done.returncode, done.stderr.strip()[-600:]))
    check(len(debs_in(folder)) == 1, "make package leaves one .deb in its folder (got %r)" % debs_in(folder))
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        return finish()
    for name, value in (("CMAKE_BUILD_TYPE", "Release"), ("TAVRINO_WERROR", "OFF"), ("BUILD_TESTING", "OFF"),
                        ("TAVRINO_BENCH", "OFF"), ("TAVRINO_HARDEN", "ON")):
        check(cached(folder, name) == value, "make package: %s=%s (got %r)" % (name, value, cached(folder, name)))
    with open(os.path.join(folder, "CMakeCache.txt")) as cache:
        gtest = [line.strip() for line in cache if line.upper().startswith("GTEST")]
    check(gtest == [], "make package never looks for GoogleTest (got %r)" % gtest)
    flags = compile_flags(folder)
    check("-Wall" in flags and "-Werror" not in flags,
          "make package: warnings on, none an error (the hub's flags: %r)" % flags)
    return finish()


def the_deb(folder):
    """The one .deb that `make package` left in folder, or None."""
    debs = debs_in(folder)
    if not check(len(debs) == 1, "one .deb in %s (got %r)" % (folder, debs)):
        return None
    return os.path.join(folder, debs[0])


def lintian_case(folder):
    """Debian's own checks of the package: no error, no warning, and none of
    the hardening tags (which lintian only counts as information)."""
    lintian = shutil.which("lintian")
    if lintian is None:
        return skip("lintian is not installed (Debian: lintian)")
    deb = the_deb(folder)
    if deb is None:
        return finish()
    # Lintian leaves scratch files in its temporary folder: one of its own,
    # removed afterwards, not the system's.
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run([lintian, "--info", "--display-info", "--fail-on", "error,warning", deb],
                              capture_output=True, text=True, timeout=240, env=dict(os.environ, TMPDIR=scratch))
        tags = [line for line in done.stdout.splitlines() if line[:3] in ("E: ", "W: ", "I: ")]
        print("\n".join(tags) or "lintian: no tags")
        check(done.returncode == 0 and not [t for t in tags if t[:3] in ("E: ", "W: ")],
              "lintian finds no error or warning (rc %d: %r %s)" % (done.returncode, tags, done.stderr.strip()))
        check(not [t for t in tags if " hardening-" in t], "the binary is hardened (got %r)" % tags)
    return finish()


def deb_case(cmake, folder):
    if shutil.which("dpkg-deb") is None:
        return skip("dpkg-deb is not installed")
    deb = the_deb(folder)
    if deb is None:
        return finish()
    with tempfile.TemporaryDirectory() as work:

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                                  timeout=30).stdout.strip()

        depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
        check(field("Package") == "tavrino", "package name")
        check(field("Description") != "", "description set")
        check(field("Maintainer") == cached(folder, "TAVRINO_MAINTAINER") and "@" in field("Maintainer"),
              "the maintainer is the one configured (got %r)" % field("Maintainer"))
        check("libc6" in depends, "depends on libc6 (got %r)" % depends)
        # The notify protocol is spoken without libsystemd.
        check("libsystemd0" not in depends, "no dependency on libsystemd0 (got %r)" % depends)

        # Installs the same as `cmake --install --prefix /usr --strip`, and
        # the lintian override.
        unpacked = os.path.join(work, "unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=60)
        staged = os.path.join(work, "staged")
        install(cmake, folder, staged, "/usr", strip=True)
        check(files_under(unpacked) == sorted(files_under(staged) + [PACKAGE_ONLY]),
              "the files of cmake --install and the lintian override (deb %r, install %r)"
              % (files_under(unpacked), files_under(staged)))
        override = os.path.join(unpacked, PACKAGE_ONLY)
        check(os.path.isfile(override) and filecmp.cmp(override, LINTIAN_OVERRIDE, shallow=False)
              and oct(os.stat(override).st_mode & 0o777) == oct(0o644),
              "the package's lintian override is the source's, mode 644")
        same, differ, _ = filecmp.cmpfiles(unpacked, staged, files_under(staged), shallow=False)
        check(differ == [], "same contents as cmake --install (differ: %r)" % differ)
        check(exec_starts(os.path.join(unpacked, layout("/usr")["unit"])) == ["ExecStart=/usr/bin/tavrino"],
              "the packaged unit starts /usr/bin/tavrino")

        control = os.path.join(work, "control")
        subprocess.run(["dpkg-deb", "-e", deb, control], check=True, timeout=60)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            check(os.access(path, os.X_OK), "maintainer script %s is there and executable" % script)
    return finish()


def main():
    mode = sys.argv[1]
    if mode == "tree":
        cmake, build, configured_prefix, unit_source = sys.argv[2:6]
        tree_case(cmake, build, configured_prefix, unit_source)
        return finish()
    if mode == "package":
        make, source, folder = sys.argv[2:5]
        return package_case(make, source, folder)
    if mode == "deb":
        cmake, folder = sys.argv[2:4]
        return deb_case(cmake, folder)
    return lintian_case(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
