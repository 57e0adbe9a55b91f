"""What the end-to-end test's parts share: where the hub is, waiting with a
deadline, and ending the processes this test started."""

import ctypes
import os
import re
import signal
import socket
import subprocess
import time

# Over the emulated link (real_clients.py --link) the hub is in a namespace of
# its own at another loopback address, which the run that sets the link up
# passes down.
HUB_HOST = os.environ.get("TAVRINO_E2E_HUB_HOST", "127.0.0.1")
HUB_PORT = 411
HUB_URL = f"dchub://{HUB_HOST}:{HUB_PORT}"
POLL = 0.1

# Looked up once here: the forked child must not need the dynamic loader.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A runner that kills this script must not leave a hub holding port 411.
    _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_until(cond, timeout):
    """Polls cond until it returns a true value or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(POLL)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def stop_child(proc, grace=5.0):
    """SIGTERM, then SIGKILL, for a process this script started."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def stop_pid(pid, grace=3.0):
    """Same for a process that is not our child (the private tmux server and its pane)."""
    if not pid or not alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    if wait_until(lambda: not alive(pid), grace):
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def strip_redraw(line):
    # Interactive clients wipe their prompt before printing: with a carriage
    # return and then blanks or an erase sequence, depending on TERM.
    return line.rstrip("\r\n").rsplit("\r", 1)[-1].rsplit("\x1b[K", 1)[-1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


TAG_RE = re.compile(r"<[^<>]* V:[^<>]*>")


def find_tag(text):
    m = TAG_RE.search(text or "")
    return m.group(0) if m else None
