#!/usr/bin/env python3
"""The systemd unit: the settings the hub depends on, systemd's own checks of
the file, and its sandbox score.

Usage: unit_test.py UNIT_FILE PATH_TO_TAVRINO MAN_PAGE
Exit: 0 all passed, 1 a check failed, 77 systemd-analyze is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import check, finish, skip  # noqa: E402

UNIT, HUB, MAN = sys.argv[1:4]
# systemd-analyze security's exposure, in tenths (the unit scores 1.7 of 10).
EXPOSURE_LIMIT = 20


def settings(text):
    """(section, key) -> list of values, in file order."""
    found = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        found.setdefault((section, key), []).append(value)
    return found


# Without these the hub would not start, not bind 411, or not report.
REQUIRED = [
    ("Service", "Type", "notify"),
    ("Service", "DynamicUser", "yes"),
    ("Service", "AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
    ("Service", "CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"),
    ("Service", "NoNewPrivileges", "yes"),
    ("Service", "Restart", "on-failure"),
    ("Service", "LimitNOFILE", "1048576"),
    ("Service", "RestrictAddressFamilies", "AF_INET AF_UNIX"),
    ("Install", "WantedBy", "multi-user.target"),
]


def main():
    with open(UNIT) as unit_file:
        text = unit_file.read()
    found = settings(text)
    for section, key, value in REQUIRED:
        check(found.get((section, key)) == [value],
              "[%s] %s=%s (got %r)" % (section, key, value, found.get((section, key))))
    # A user namespace of its own would take the bind right away from it.
    check(("Service", "PrivateUsers") not in found, "no PrivateUsers=")

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        return skip("systemd-analyze is not installed (Debian: systemd)")
    with tempfile.TemporaryDirectory() as directory:
        # verify checks that ExecStart exists and Documentation= resolves.
        copy = os.path.join(directory, "tavrino.service")
        with open(copy, "w") as out:
            out.write("\n".join("ExecStart=" + HUB if line.startswith("ExecStart=") else line
                                for line in text.splitlines()) + "\n")
        os.makedirs(os.path.join(directory, "man", "man8"))
        shutil.copy(MAN, os.path.join(directory, "man", "man8", "tavrino.8"))
        env = dict(os.environ, MANPATH=os.path.join(directory, "man"), SYSTEMD_LOG_COLOR="0")
        verify = subprocess.run([analyze, "verify", copy], capture_output=True, text=True,
                                env=env, timeout=60)
        complaints = [line for line in (verify.stdout + verify.stderr).splitlines() if "tavrino" in line]
        check(verify.returncode == 0 and not complaints,
              "systemd-analyze verify passes without a word about the unit (rc %d: %r)"
              % (verify.returncode, complaints))
        security = subprocess.run([analyze, "security", "--offline=yes", "--threshold=%d" % EXPOSURE_LIMIT,
                                   copy], capture_output=True, text=True, env=env, timeout=60)
        score = [line for line in security.stdout.splitlines() if "Overall exposure" in line]
        check(security.returncode == 0, "sandbox exposure within %d/100 (%r, rc %d)"
              % (EXPOSURE_LIMIT, score, security.returncode))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
