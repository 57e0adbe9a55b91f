#!/usr/bin/env python3
"""End-to-end run of tavrino with real Direct Connect clients.

Usage: real_clients.py [--link DELAY_MS,JITTER_MS,LOSS_PCT] PATH_TO_TAVRINO

Starts the hub (it always listens on port 411), logs in one eiskaltdcpp-daemon,
one ncdc and one microdc2 over 127.0.0.1, and checks user lists with client
tags, public chat, private messages and parts as each client shows them.
Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
be bound here or fewer than two client kinds can be had.

With --link the same run crosses an emulated link (bench/link/link.sh): the
hub in one network namespace at 127.0.1.1, the clients in another, frames
delayed, jittered and lost between them. It needs root, network namespaces,
tap devices and Debian's vde2 (installed as root when missing), and is
skipped (77) without them.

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

from common import _die_with_parent, stop_child
from eiskalt import Eiskalt
from hub import Hub, can_bind_hub_port
from microdc import Microdc
from ncdc import Ncdc
from scenario import RUN_LIMIT, Checks, run

PACKAGES = ["eiskaltdcpp-daemon", "ncdc", "microdc2", "tmux"]
SKIP = 77
# With RUN_LIMIT, kept below the CTest timeout.
INSTALL_LIMIT = 45.0
LINK_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "link", "link.sh")
# The link's processes end by themselves after this, even if this run is
# killed before it takes them down; the run inside has its own limits.
LINK_LIFE = 300
LINK_RUN_LIMIT = INSTALL_LIMIT + RUN_LIMIT + 20

KINDS = [(Eiskalt, "eisA"), (Ncdc, "ncB"), (Microdc, "mdcC")]


def missing(kind):
    return [b for b in kind.binaries if shutil.which(b) is None]


def apt_install(packages, budget):
    """As root, installs packages within budget seconds, one by one if they cannot all be had."""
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

    if os.geteuid() == 0 and shutil.which("apt-get"):
        if not apt("install", "-y", *packages):
            apt("update")
            if not apt("install", "-y", *packages):
                # One package that cannot be had must not keep out the others.
                for package in packages:
                    apt("install", "-y", package)


def install_clients(budget):
    """Installs missing clients as root within budget seconds; returns the kinds that can run."""
    if any(missing(k) for k, _ in KINDS):
        apt_install(PACKAGES, budget)
    return [(k, n) for k, n in KINDS if not missing(k)]


def link_unavailable():
    """Why the emulated link cannot be set up here, or None."""
    if os.geteuid() != 0:
        return "the delayed link needs root (network namespaces, tap devices)"
    absent = [t for t in ("unshare", "nsenter", "ip", "bash") if shutil.which(t) is None]
    if absent:
        return f"the delayed link needs {', '.join(absent)}"
    if not os.path.exists("/dev/net/tun"):
        return "the delayed link needs tap devices (/dev/net/tun)"
    if subprocess.run(["unshare", "--net", "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "cannot make a network namespace here"
    vde = ["vde_switch", "wirefilter"]
    if any(shutil.which(t) is None for t in vde):
        apt_install(["vde2"], INSTALL_LIMIT)
    if any(shutil.which(t) is None for t in vde):
        return "the delayed link needs vde_switch and wirefilter (Debian: vde2)"
    return None


def link_tool(*args, timeout=30):
    return subprocess.run(["bash", LINK_TOOL, *args], stdin=subprocess.DEVNULL, text=True,
                          capture_output=True, timeout=timeout)


def over_link(shape, binary):
    """Sets up the link, runs this test again inside its client namespace with
    the hub in its server namespace, and takes the link down."""
    why = link_unavailable()
    if why:
        print(f"SKIPPED: {why}")
        return SKIP
    root = tempfile.mkdtemp(prefix="tavrino-e2e-link-")
    link = os.path.join(root, "link")
    try:
        up = link_tool("up", link, shape, "--life", str(LINK_LIFE))
        if up.returncode != 0:
            print(f"FAIL: the link {shape} comes up\n{up.stderr}", flush=True)
            return 1
        env = dict(line.split("=", 1) for line in open(os.path.join(link, "link.env")).read().split())
        check = link_tool("check", link, "40", timeout=60)
        print(check.stdout.strip() or check.stderr.strip(), flush=True)
        if check.returncode != 0:
            print(f"FAIL: the link {shape} carries frames\n{check.stderr}", flush=True)
            return 1
        child_env = dict(os.environ, TAVRINO_E2E_HUB_HOST=env["LINK_SERVER_ADDR"],
                         TAVRINO_E2E_HUB_NETNS=env["LINK_SERVER_NS"])
        child = subprocess.Popen(["nsenter", f"--net={env['LINK_CLIENT_NS']}", "--",
                                  sys.executable, os.path.abspath(__file__), binary],
                                 env=child_env, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        try:
            return child.wait(LINK_RUN_LIMIT)
        except subprocess.TimeoutExpired:
            print(f"FAIL: the run over the link took more than {LINK_RUN_LIMIT:.0f} s", flush=True)
            return 1
        finally:
            # SIGTERM first, so that a run cut short still ends its clients and the hub.
            stop_child(child, grace=15)
    finally:
        link_tool("down", link)
        shutil.rmtree(root, ignore_errors=True)


def main():
    args = sys.argv[1:]
    shape = None
    if len(args) == 3 and args[0] == "--link":
        shape, args = args[1], args[2:]
    if len(args) != 1:
        print("usage: real_clients.py [--link DELAY_MS,JITTER_MS,LOSS_PCT] PATH_TO_TAVRINO", file=sys.stderr)
        return 2
    binary = os.path.abspath(args[0])
    if not os.access(binary, os.X_OK):
        print(f"FAIL: no hub binary at {binary}", flush=True)
        return 1
    if shape is not None:
        # A stop request must still take the link down.
        def stop_link(signum, _frame):
            print(f"FAIL: stopped by signal {signum}", flush=True)
            sys.exit(1)
        signal.signal(signal.SIGTERM, stop_link)
        signal.signal(signal.SIGHUP, stop_link)
        return over_link(shape, binary)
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
