#!/usr/bin/env python3
"""End-to-end run of tavrino with real Direct Connect clients.

Usage: real_clients.py PATH_TO_TAVRINO

Starts the hub (it always listens on port 411), logs in one eiskaltdcpp-daemon,
one ncdc and one microdc2 over 127.0.0.1, and checks user lists with client
tags, public chat, private messages and parts as each client shows them.
Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
be bound here or fewer than two client kinds can be had.

Each client's driver is a module of its own (eiskalt.py, ncdc.py,
microdc.py), the hub's is hub.py, and the run's steps are scenario.py.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from eiskalt import Eiskalt
from hub import Hub, can_bind_hub_port
from microdc import Microdc
from ncdc import Ncdc
from scenario import RUN_LIMIT, Checks, run

PACKAGES = ["eiskaltdcpp-daemon", "ncdc", "microdc2", "tmux"]
SKIP = 77
# With RUN_LIMIT, kept below the CTest timeout.
INSTALL_LIMIT = 45.0

KINDS = [(Eiskalt, "eisA"), (Ncdc, "ncB"), (Microdc, "mdcC")]


def missing(kind):
    return [b for b in kind.binaries if shutil.which(b) is None]


def install_clients(budget):
    """Installs missing clients as root within budget seconds; returns the kinds that can run."""
    deadline = time.monotonic() + budget

    def apt(*args):
        left = deadline - time.monotonic()
        if left < 5:
            return False
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            return subprocess.run(["apt-get", *args], env=env, timeout=left,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    if any(missing(k) for k, _ in KINDS) and os.geteuid() == 0 and shutil.which("apt-get"):
        if not apt("install", "-y", *PACKAGES):
            apt("update")
            if not apt("install", "-y", *PACKAGES):
                # One package that cannot be had must not keep out the others.
                for package in PACKAGES:
                    apt("install", "-y", package)
    return [(k, n) for k, n in KINDS if not missing(k)]


def main():
    if len(sys.argv) != 2:
        print("usage: real_clients.py PATH_TO_TAVRINO", file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if not os.access(binary, os.X_OK):
        print(f"FAIL: no hub binary at {binary}", flush=True)
        return 1
    started = time.monotonic()
    if not can_bind_hub_port():
        print("SKIPPED: binding port 411 needs root or CAP_NET_BIND_SERVICE")
        return SKIP
    kinds = install_clients(INSTALL_LIMIT)
    if len(kinds) < 2:
        absent = ", ".join(b for k, _ in KINDS for b in missing(k))
        print(f"SKIPPED: fewer than two Direct Connect clients can run (missing: {absent})")
        return SKIP

    deadline = time.monotonic() + RUN_LIMIT
    # A stop request must still run the cleanup below.
    def stop(signum, _frame):
        print(f"FAIL: stopped by signal {signum}", flush=True)
        sys.exit(1)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    root = tempfile.mkdtemp(prefix="tavrino-e2e-")
    hub = Hub(binary)
    clients = [kind(nick, root) for kind, nick in kinds]
    checks = Checks()
    try:
        run(hub, clients, checks, deadline)
    except Exception as e:  # report and clean up, whatever broke
        checks.record(False, "run completes", f"{type(e).__name__}: {e}")
    finally:
        for c in clients:
            try:
                c.kill()
            except Exception as e:
                print(f"cleanup of {c.kind}: {e}", file=sys.stderr)
        hub.stop()
        if checks.failed:
            for c in clients:
                print(f"----- {c.kind} ({c.nick}) -----\n{c.tail()}")
            print(f"----- hub console -----\n{hub.output()}")
        shutil.rmtree(root, ignore_errors=True)

    print(f"clients run: {', '.join(c.kind for c in clients)}; "
          f"{time.monotonic() - started:.1f} s")
    print(f"{checks.passed} passed, {len(checks.failed)} failed")
    return 1 if checks.failed or not checks.passed else 0


if __name__ == "__main__":
    sys.exit(main())
