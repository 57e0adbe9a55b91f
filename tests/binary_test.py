#!/usr/bin/env python3
"""The tavrino program itself: its console lines, port 411, why it could not
listen (on standard error), and its exit status.

Usage: binary_test.py PATH_TO_TAVRINO

Every read has a deadline of a few seconds, so a line that never comes (an
unflushed console, a hub that died) fails at once, naming what was expected.
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from pycheck import check, finish, skip
from pyclient import read_until

HUB = sys.argv[1]
DEADLINE = 5.0
LOCK_HEAD = b"$Lock EXTENDEDPROTOCOL"
WELCOME = b"$Supports UserCommand NoHello|$Hello "
REFUSED = b"* Starting server...\n* Couldn't listen for connections.\n* Closing server...\n"
# A start that failed tells whoever started the hub; a stop by signal is a clean end.
FAILED_START = 1
NOBODY = 65534
NO_BIND_RIGHT = "binding port 411 needs root or CAP_NET_BIND_SERVICE"


class CaseFailed(Exception):
    """A step whose outcome the rest of the case depends on went wrong."""


def require(condition, what):
    check(condition, what)
    if not condition:
        raise CaseFailed(what)


class LineReader:
    """The lines of a pipe, each awaited for DEADLINE seconds at most."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buffered = b""

    def line(self):
        """The next line, or None when none came in time or the pipe ended."""
        deadline = time.monotonic() + DEADLINE
        while b"\n" not in self.buffered:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return None
            self.buffered += chunk
        line, _, self.buffered = self.buffered.partition(b"\n")
        return line + b"\n"


def expect_line(reader, expected, what):
    line = reader.line()
    got = "nothing within %g s" % DEADLINE if line is None else repr(line)
    require(line == expected, "%s: expected %r, got %s" % (what, expected, got))


def log_in(nick):
    """A client on port 411 logged in as nick; its greeting and welcome are checked."""
    client = socket.create_connection(("127.0.0.1", 411), timeout=DEADLINE)
    greeting = read_until(client, b" Pk=tavrino|")
    require(greeting.startswith(LOCK_HEAD) and greeting.endswith(b" Pk=tavrino|"),
            "lock line on port 411 (got %r)" % greeting)
    client.sendall(b"$ValidateNick " + nick + b"|")
    welcome = WELCOME + nick + b"|"
    got = read_until(client, welcome)
    require(got == welcome, "welcome for %r: expected %r, got %r" % (nick, welcome, got))
    return client


def start_hub():
    # Default signal dispositions in the child (restore_signals), as from a shell.
    return subprocess.Popen([HUB], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def stop_hub(hub):
    hub.terminate()
    try:
        hub.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        hub.kill()
        hub.wait()


def port_taken():
    """The hub's port held by another program, as far as the kernel lets us."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # TIME_WAIT left by an earlier run must not stop us from taking the port.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 411))
    holder.listen(1)
    return holder


def taken_port_case():
    holder = port_taken()
    try:
        done = subprocess.run([HUB, "ignored", "--arguments"], capture_output=True, timeout=10)
    finally:
        holder.close()
    check(done.returncode == FAILED_START, "exit status %d when the port is taken (got %d)"
          % (FAILED_START, done.returncode))
    check(done.stdout == REFUSED, "start, refusal and closing lines, nothing else (got %r)" % done.stdout)
    check(done.stderr == b"tavrino: cannot listen on port 411: Address already in use\n",
          "the reason on standard error (got %r)" % done.stderr)


def unprivileged_ports_reach_411():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as setting:
            return int(setting.read()) <= 411
    except (OSError, ValueError):
        return False


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def permission_case():
    """Started without the right to bind 411: the refusal, status 1, and on
    standard error the reason and the two ways to grant the right.
    Returns a skip reason when no such start can be made here."""
    if unprivileged_ports_reach_411():
        return "every user may bind port 411 here (net.ipv4.ip_unprivileged_port_start)"
    hub = HUB
    with tempfile.TemporaryDirectory() as directory:
        if os.geteuid() == 0:
            # The build tree may be out of the unprivileged user's reach: a
            # copy in a folder anyone may enter.
            os.chmod(directory, 0o755)
            hub = shutil.copy(HUB, directory)
        try:
            done = subprocess.run([hub], capture_output=True, timeout=10,
                                  preexec_fn=as_nobody if os.geteuid() == 0 else None)
        except PermissionError:
            return "the hub binary is out of an unprivileged user's reach"
    check(done.returncode == FAILED_START and done.stdout == REFUSED,
          "unprivileged start: the refusal and status %d (rc %d, %r)" % (FAILED_START, done.returncode, done.stdout))
    reason = done.stderr.decode(errors="replace")
    check(reason.startswith("tavrino: cannot listen on port 411: Permission denied\n"),
          "unprivileged start: the reason first (got %r)" % reason)
    setcap = reason.find("setcap cap_net_bind_service=+ep " + os.path.realpath(hub) + "\n")
    service = reason.find("systemctl start tavrino")
    check(0 <= setcap < service,
          "unprivileged start: names setcap on this binary first, then the service once installed (got %r)" % reason)
    return None


def normal_start_case():
    hub = start_hub()
    stays = None
    try:
        console = LineReader(hub.stdout)
        expect_line(console, b"* Starting server...\n", "start line through a pipe")
        expect_line(console, b"* Listening for connections...\n", "listening line through a pipe")
        client = log_in(b"op")
        expect_line(console, b"* Joins: op\n", "joins line flushed at once")
        client.close()
        expect_line(console, b"* Parts: op\n", "parts line flushed at once")
        check(hub.poll() is None, "the hub keeps running after its client left")
        stays = log_in(b"stays")  # still there at the stop: no parts line for it
        expect_line(console, b"* Joins: stays\n", "joins line of the user who stays")
    finally:
        stop_hub(hub)
        if stays is not None:
            stays.close()
    check(hub.returncode == 0, "SIGTERM: a clean stop, exit status 0 (got %r)" % hub.returncode)
    expect_line(console, b"* Closing server...\n", "SIGTERM: the closing line")
    errors = hub.stderr.read()
    check(errors == b"", "nothing on standard error when all is well (got %r)" % errors)


def closed_console_case():
    """The console's reader goes away: the next line the hub writes meets a
    broken pipe, and SIGPIPE must not end it."""
    hub = start_hub()
    try:
        console = LineReader(hub.stdout)
        expect_line(console, b"* Starting server...\n", "start line through a pipe")
        expect_line(console, b"* Listening for connections...\n", "listening line through a pipe")
        hub.stdout.close()
        first = log_in(b"first")  # its joins line goes to the closed pipe
        second = log_in(b"second")
        got = read_until(first, b"$Hello second|")
        check(got == b"$Hello second|", "the first user sees the second arrive (got %r)" % got)
        first.close()
        second.close()
    finally:
        status = hub.poll()
        check(status is None, "the hub runs on with its console pipe closed (it ended with %r)" % status)
        stop_hub(hub)


def main():
    skipped = permission_case()
    try:
        taken_port_case()
    except PermissionError:
        return skip(NO_BIND_RIGHT)
    for case in (normal_start_case, closed_console_case):
        try:
            case()
        except CaseFailed:
            pass  # already counted; the next case starts its own hub
        except OSError as error:
            check(False, "%s: %s" % (case.__name__, error))
    return skip(skipped) if skipped else finish()


if __name__ == "__main__":
    sys.exit(main())
