#!/usr/bin/env python3
"""The systemd units (the service and the socket it is handed): the settings
the hub depends on, systemd's own checks of the files, alone and with the
drop-in that moves the socket to another port, and the service's sandbox
score.

Usage: unit_test.py SERVICE_FILE SOCKET_FILE PATH_TO_TAVRINO MAN_PAGE
Exit: 0 all passed, 1 a check failed, 77 systemd-analyze is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import check, finish, skip  # noqa: E402

UNIT, SOCKET, HUB, MAN = sys.argv[1:5]
# systemd-analyze security's exposure, in tenths (the unit scores 0.5 of 10;
# with a capability to bind 411 of its own, and the host's network, it was 1.7).
EXPOSURE_LIMIT = 10
# The drop-in for tavrino.socket that README.md and tavrino(8) show for
# another port: the empty ListenStream= drops 411, the next one adds 4111.
PORT_DROP_IN = "[Socket]\nListenStream=\nListenStream=4111\n"
# (what, the socket's drop-in or None, whether systemd takes the units). The
# drop-in's empty line alone leaves the socket nothing to listen on, which
# systemd refuses: so it does read a drop-in beside the unit.
VERIFY_CASES = [
    ("the units as shipped", None, True),
    ("with the drop-in for port 4111", PORT_DROP_IN, True),
    ("with ListenStream= alone", "[Socket]\nListenStream=\n", False),
]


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


# Without these the hub would not get port 411, not start, not report, or
# hold more rights than it needs.
SERVICE_REQUIRED = [
    ("Unit", "Requires", "tavrino.socket"),
    ("Unit", "After", "tavrino.socket"),
    ("Service", "Type", "notify"),
    ("Service", "DynamicUser", "yes"),
    ("Service", "CapabilityBoundingSet", ""),
    ("Service", "NoNewPrivileges", "yes"),
    ("Service", "Restart", "on-failure"),
    ("Service", "LimitNOFILE", "1048576"),
    ("Service", "PrivateNetwork", "yes"),
    ("Service", "RestrictAddressFamilies", "AF_UNIX"),
    ("Install", "WantedBy", "multi-user.target"),
    ("Install", "Also", "tavrino.socket"),
]
SOCKET_REQUIRED = [
    ("Socket", "ListenStream", "411"),
    ("Install", "WantedBy", "sockets.target"),
]


def main():
    with open(UNIT) as unit_file:
        text = unit_file.read()
    with open(SOCKET) as socket_file:
        socket_text = socket_file.read()
    for name, found, required in (("service", settings(text), SERVICE_REQUIRED),
                                  ("socket", settings(socket_text), SOCKET_REQUIRED)):
        for section, key, value in required:
            check(found.get((section, key)) == [value],
                  "%s: [%s] %s=%s (got %r)" % (name, section, key, value, found.get((section, key))))
    check(("Service", "AmbientCapabilities") not in settings(text), "service: no AmbientCapabilities=")

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        return skip("systemd-analyze is not installed (Debian: systemd)")
    with tempfile.TemporaryDirectory() as directory:
        # verify checks that ExecStart exists and Documentation= resolves.
        copy = os.path.join(directory, "tavrino.service")
        with open(copy, "w") as out:
            out.write("\n".join("ExecStart=" + HUB if line.startswith("ExecStart=") else line
                                for line in text.splitlines()) + "\n")
        socket_copy = shutil.copy(SOCKET, directory)
        os.makedirs(os.path.join(directory, "man", "man8"))
        shutil.copy(MAN, os.path.join(directory, "man", "man8", "tavrino.8"))
        env = dict(os.environ, MANPATH=os.path.join(directory, "man"), SYSTEMD_LOG_COLOR="0")
        drop_ins = os.path.join(directory, "tavrino.socket.d")
        for what, drop_in, taken in VERIFY_CASES:
            shutil.rmtree(drop_ins, ignore_errors=True)
            if drop_in is not None:
                os.makedirs(drop_ins)
                with open(os.path.join(drop_ins, "override.conf"), "w") as out:
                    out.write(drop_in)
            verify = subprocess.run([analyze, "verify", copy, socket_copy], capture_output=True, text=True,
                                    env=env, timeout=60)
            complaints = [line for line in (verify.stdout + verify.stderr).splitlines() if "tavrino" in line]
            if taken:
                check(verify.returncode == 0 and not complaints,
                      "%s: systemd-analyze verify passes without a word about the units (rc %d: %r)"
                      % (what, verify.returncode, complaints))
            else:
                check(verify.returncode != 0 and any("tavrino.socket" in line for line in complaints),
                      "%s: systemd-analyze verify refuses the socket (rc %d: %r)"
                      % (what, verify.returncode, complaints))
        shutil.rmtree(drop_ins, ignore_errors=True)
        security = subprocess.run([analyze, "security", "--offline=yes", "--threshold=%d" % EXPOSURE_LIMIT,
                                   copy], capture_output=True, text=True, env=env, timeout=60)
        score = [line for line in security.stdout.splitlines() if "Overall exposure" in line]
        check(security.returncode == 0, "sandbox exposure within %d/100 (%r, rc %d)"
              % (EXPOSURE_LIMIT, score, security.returncode))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
