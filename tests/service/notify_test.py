#!/usr/bin/env python3
"""The tavrino program under a stand-in service manager: a datagram socket
named by NOTIFY_SOCKET, as systemd gives a Type=notify service.

Usage: notify_test.py PATH_TO_TAVRINO            (refused, listening, out of descriptors)
       notify_test.py PATH_TO_TAVRINO no-epoll   (a start-up without an epoll instance)
Exit: 0 all passed, 1 a check failed, 77 port 411 can't be bound here.
"""
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import check, finish, skip  # noqa: E402

HUB = sys.argv[1]
REFUSED = b"* Starting server...\n* Couldn't listen for connections.\n* Closing server...\n"
# The exit status of a start that failed.
FAILED_START = 1
# The hub's descriptors when they are to run out (soft and hard limit alike, as
# prlimit --nofile=64 sets them: the hub raises its soft limit to the hard one).
FEW_DESCRIPTORS = 64
# Past FEW_DESCRIPTORS, whatever the hub keeps for itself.
MAX_CLIENTS = FEW_DESCRIPTORS + 16


STOPPING = "STOPPING=1\nSTATUS=Closing server..."


def status(count):
    return "STATUS=Tavrino [%d connections]" % count


class Manager:
    """The service manager's end of the notify socket."""

    def __init__(self, directory, name):
        self.path = os.path.join(directory, name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.received = []

    def next(self, timeout=5.0):
        """The next datagram, or None when none comes within timeout."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        message = self.sock.recv(4096).decode()
        self.received.append(message)
        return message

    def wait_for(self, wanted, limit=20, seconds=5.0):
        """Reads datagrams until wanted arrives: at most limit of them, for at most seconds."""
        deadline = time.monotonic() + seconds
        for _ in range(limit):
            message = self.next(max(0.0, deadline - time.monotonic()))
            if message is None or message == wanted:
                return message == wanted
        return False

    def close(self):
        self.sock.close()


def read_stdout(hub, deadline):
    """What the hub has written to stdout, waiting until deadline for more."""
    data = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([hub.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(hub.stdout.fileno(), 4096)
        if not chunk:
            break
        data += chunk
    return data


def stop(hub):
    if hub.poll() is None:
        os.kill(hub.pid, signal.SIGTERM)
    try:
        hub.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(hub.pid, signal.SIGKILL)
        hub.wait()


def start(manager, descriptors=None):
    """The hub reporting to manager, with at most descriptors open at once."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
    env = dict(os.environ, NOTIFY_SOCKET=manager.path)
    return subprocess.Popen([HUB], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=limit if descriptors else None)


def greeted(client):
    """True when the hub took the connection (it sends its lock), False when it
    closed it at once for want of a descriptor."""
    data = b""
    deadline = time.monotonic() + 3
    while b"|" not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([client], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = client.recv(4096)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data.startswith(b"$Lock ")


def refused_case(manager, reason):
    """The port is taken (or can't be bound): no READY=1, the usual three
    lines, and the reason as the status line, which is all `systemctl status`
    would show of it."""
    hub = start(manager)
    try:
        hub.wait(timeout=10)
        out = read_stdout(hub, time.monotonic() + 1)
    finally:
        stop(hub)
    check(hub.returncode == FAILED_START, "exit status %d when refused (got %s)" % (FAILED_START, hub.returncode))
    check(out == REFUSED, "refused: same lines as without a service manager (got %r)" % out)
    while manager.next(timeout=0.2) is not None:
        pass
    check("READY=1" not in manager.received, "no READY=1 without listening (got %r)" % manager.received)
    check(manager.received[-1:] == ["STATUS=Couldn't listen: " + reason],
          "refused: the reason is the last status (got %r)" % manager.received)


def listening_case(manager):
    hub = start(manager)
    clients = []
    try:
        check(manager.wait_for("READY=1"), "READY=1 arrives (got %r)" % manager.received)
        # Ready means listening: a connection must be taken at once.
        try:
            clients.append(socket.create_connection(("127.0.0.1", 411), timeout=2))
        except OSError as error:
            check(False, "port 411 accepts once READY=1 is sent (%s)" % error)
            return
        check(manager.wait_for(status(1)), "status follows the first client (got %r)" % manager.received)
        clients.append(socket.create_connection(("127.0.0.1", 411), timeout=2))
        check(manager.wait_for(status(2)), "status follows the second client (got %r)" % manager.received)
        for count in (1, 0):
            clients.pop(0).close()
            check(manager.wait_for(status(count)), "status after a client left: %d (got %r)"
                  % (count, manager.received))
        check(hub.poll() is None, "the hub keeps running")
    finally:
        for client in clients:
            client.close()
        stop(hub)
        out = read_stdout(hub, time.monotonic() + 1)
    check(hub.returncode == 0, "stopped by SIGTERM: exit status 0 (got %s)" % hub.returncode)
    while manager.next(timeout=0.2) is not None:
        pass
    # The last word is that it stops, so `systemctl status` shows no stale count.
    check(manager.received[-1:] == [STOPPING], "a stop is told last (got %r)" % manager.received[-3:])
    statuses = [m for m in manager.received if m.startswith("STATUS=")]
    check(statuses == [status(n) for n in (0, 1, 2, 1, 0)],
          "one status per title, in order (got %r)" % statuses)
    check(manager.received.count("READY=1") == 1, "READY=1 once (got %r)" % manager.received)
    check(set(manager.received) <= {"READY=1", STOPPING} | set(statuses),
          "nothing else is sent (got %r)" % manager.received)
    check(out == b"* Starting server...\n* Listening for connections...\n* Closing server...\n",
          "stdout as without a service manager, no title bytes (got %r)" % out)


def no_epoll_case(manager):
    """With only the descriptors it is started with and its notify socket, the
    hub gets no epoll instance (EMFILE): a start-up failure, not a crash."""
    hub = start(manager, descriptors=4)  # standard input, output, error, the notify socket
    try:
        out, errors = hub.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        stop(hub)
        out, errors = hub.communicate()
    check(hub.returncode == FAILED_START, "no epoll: exit status %d (got %s)" % (FAILED_START, hub.returncode))
    check(out == REFUSED, "no epoll: the refusal lines (got %r)" % out)
    check(errors == b"tavrino: cannot start: epoll_create1: Too many open files\n",
          "no epoll: the reason on standard error (got %r)" % errors)
    while manager.next(timeout=0.2) is not None:
        pass
    check("READY=1" not in manager.received, "no epoll: no READY=1 (got %r)" % manager.received)
    check(manager.received == ["STATUS=Couldn't start: epoll_create1: Too many open files"],
          "no epoll: the reason as the status (got %r)" % manager.received)


def exhaustion_case(manager):
    """Every descriptor in use: the status must still follow the count, as the
    notify socket was opened at start and not for each report."""
    hub = start(manager, descriptors=FEW_DESCRIPTORS)
    held = []
    try:
        check(manager.wait_for("READY=1"), "few descriptors: READY=1 arrives (got %r)" % manager.received)
        dropped = None
        for _ in range(MAX_CLIENTS):
            client = socket.create_connection(("127.0.0.1", 411), timeout=2)
            if not greeted(client):
                dropped = client
                break
            held.append(client)
            if not check(manager.wait_for(status(len(held)), seconds=2),
                         "few descriptors: status follows client %d (got %r)" % (len(held), manager.received[-3:])):
                break
        check(dropped is not None and FEW_DESCRIPTORS - 10 <= len(held) < FEW_DESCRIPTORS,
              "the descriptors run out after some %d clients (held %d)" % (FEW_DESCRIPTORS - 7, len(held)))
        if dropped is not None:
            dropped.close()
        # One leaves and another takes its place: down and back up to full.
        held.pop().close()
        check(manager.wait_for(status(len(held))), "full: status after one left (got %r)" % manager.received[-3:])
        held.append(socket.create_connection(("127.0.0.1", 411), timeout=2))
        check(greeted(held[-1]) and manager.wait_for(status(len(held))),
              "full again: the status says so (got %r)" % manager.received[-3:])
        check(hub.poll() is None, "few descriptors: the hub keeps running")
    finally:
        for client in held:
            client.close()
        stop(hub)


def main():
    with tempfile.TemporaryDirectory() as directory:
        if sys.argv[2:] == ["no-epoll"]:
            manager = Manager(directory, "no-epoll")
            try:
                no_epoll_case(manager)
            finally:
                manager.close()
            return finish()
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # TIME_WAIT left by an earlier test must not stop us from taking the port.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("0.0.0.0", 411))
            holder.listen(1)
            can_bind = True
        except PermissionError:
            can_bind = False  # then the hub is refused too
        manager = Manager(directory, "refused")
        try:
            refused_case(manager, "Address already in use" if can_bind else "Permission denied")
        finally:
            holder.close()
            manager.close()
        if not can_bind:
            return skip("binding port 411 needs root or CAP_NET_BIND_SERVICE (the listening cases)")
        for name, case in (("listening", listening_case), ("exhaustion", exhaustion_case)):
            manager = Manager(directory, name)
            try:
                case(manager)
            finally:
                manager.close()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
