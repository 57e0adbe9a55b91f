#!/usr/bin/env python3
"""The tavrino program handed its listening socket as systemd's socket
activation hands it (descriptor 3, LISTEN_PID and LISTEN_FDS), and stopped
by SIGTERM and SIGINT: no systemd and no root needed, as the socket is bound
here, on an ephemeral port or on 4111.

Usage: activation_test.py PATH_TO_TAVRINO
Exit: 0 all passed, 1 a check failed, 77 IPv6 is not available here, or
port 4111 is taken (the dual-stack case; the others ran).
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pycheck import check, finish, skip  # noqa: E402
from pyclient import read_until  # noqa: E402

HUB = sys.argv[1]
DEADLINE = 5.0
REFUSED = b"* Starting server...\n* Couldn't listen for connections.\n* Closing server...\n"
# The exit status of a start that failed; every end after a good start is 0.
FAILED_START = 1
STARTED = b"* Starting server...\n* Listening for connections...\n"
# The hub's own pid as LISTEN_PID: the shell execs the hub in its place.
AS_OWN_PID = ["sh", "-c", 'LISTEN_PID=$$ exec "$0"', HUB]
# The port of the drop-in for tavrino.socket that README.md and tavrino(8)
# show (ListenStream=4111): the hub serves whatever port it is handed.
DROP_IN_PORT = 4111


def start(passed, own_pid=True, env=None):
    """The hub with the sockets passed as descriptors 3, 4, ... and
    LISTEN_FDS counting them; LISTEN_PID its own unless own_pid is False."""
    def place():
        # Through copies, so a source that already is 3 or 4 is not overwritten.
        copies = [os.dup(fd) for fd in passed]
        for number, copy in enumerate(copies, 3):
            os.dup2(copy, number)
            os.close(copy)
    variables = dict(env or os.environ, LISTEN_FDS=str(max(len(passed), 1)))
    if not own_pid:
        variables["LISTEN_PID"] = "1"
    return subprocess.Popen(AS_OWN_PID if own_pid else [HUB], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=variables, preexec_fn=place, pass_fds=range(3, 3 + len(passed)))


def read_for(pipe, wanted, seconds=DEADLINE):
    """Bytes from pipe until they end with wanted, the pipe ends, or seconds pass."""
    got = b""
    deadline = time.monotonic() + seconds
    while not got.endswith(wanted):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            break
        chunk = os.read(pipe.fileno(), 4096)
        if not chunk:
            break
        got += chunk
    return got


def log_in(port, nick):
    client = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    check(read_until(client, b"Pk=tavrino|").startswith(b"$Lock "), "%s: the lock on the passed socket" % nick)
    client.sendall(b"$ValidateNick " + nick + b"|")
    welcome = b"$Supports UserCommand NoHello|$Hello " + nick + b"|"
    check(read_until(client, welcome) == welcome, "%s: welcomed" % nick)
    return client


def finish_hub(hub):
    """Waits for the hub to end; kills it if it does not within the deadline."""
    try:
        hub.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        hub.kill()
        hub.wait()
        return None
    return hub.returncode


def listener(family, port=0):
    """A listening socket on port (an ephemeral one by default) that takes
    connections to 127.0.0.1. The IPv6 one is bound as systemd binds
    ListenStream=PORT: every address, dual-stack, and SO_REUSEADDR, so the
    connections an earlier run left in TIME_WAIT do not hold the port."""
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.bind(("::", port))
        else:
            sock.bind(("127.0.0.1", port))
        sock.listen(64)
    except OSError:
        sock.close()
        raise
    return sock


def stop_case(family, stop_signal, port=0):
    """Two users on the passed socket, then the stop: the closing line, the
    users' connections ended with no departure announced, exit status 0."""
    name = "%s port %s, %s" % (family.name, port or "ephemeral", stop_signal.name)
    with listener(family, port) as sock:
        hub = start([sock.fileno()])
        port = sock.getsockname()[1]
    clients = []
    try:
        check(read_for(hub.stdout, STARTED) == STARTED, "%s: started and listening" % name)
        clients = [log_in(port, b"ann"), log_in(port, b"bob")]
        check(read_until(clients[0], b"$Hello bob|") == b"$Hello bob|", "%s: ann sees bob arrive" % name)
        joins = b"* Joins: ann\n* Joins: bob\n"
        check(read_for(hub.stdout, joins) == joins, "%s: the joins on the console" % name)
        hub.send_signal(stop_signal)
        status = finish_hub(hub)
        check(status == 0, "%s: exit status 0 (got %r)" % (name, status))
        rest = hub.stdout.read()
        check(rest == b"* Closing server...\n", "%s: the closing line and nothing else (got %r)" % (name, rest))
        for nick, client in zip((b"ann", b"bob"), clients):
            left = read_until(client, b"\0never")
            check(left == b"", "%s: %s's connection ends with nothing more sent (got %r)" % (name, nick, left))
        errors = hub.stderr.read()
        check(errors == b"", "%s: nothing on standard error (got %r)" % (name, errors))
    finally:
        for client in clients:
            client.close()
        if hub.poll() is None:
            hub.kill()
            hub.wait()


def dead_listener_case():
    """The listener fails for good after a good start (shut down for reading,
    every accept then fails): the hub stops as on a signal, and since it had
    served, with status 0."""
    with listener(socket.AF_INET) as sock:
        hub = start([sock.fileno()])
        try:
            check(read_for(hub.stdout, STARTED) == STARTED, "dead listener: started and listening")
            client = log_in(sock.getsockname()[1], b"ann")
            check(read_for(hub.stdout, b"* Joins: ann\n") == b"* Joins: ann\n", "dead listener: ann joined")
            # The same socket as the hub's: shutting it down here ends its listening there.
            sock.shutdown(socket.SHUT_RD)
            status = finish_hub(hub)
            client.close()
            check(status == 0, "dead listener: exit status 0 (got %r)" % status)
            rest = hub.stdout.read()
            check(rest == b"* Closing server...\n", "dead listener: the closing line and nothing else (got %r)" % rest)
        finally:
            if hub.poll() is None:
                hub.kill()
                hub.wait()


def busy_case():
    """A stop while every pass has work (clients chatting as fast as they can)
    still ends the hub at once."""
    with listener(socket.AF_INET) as sock:
        hub = start([sock.fileno()])
        port = sock.getsockname()[1]
    done = threading.Event()
    clients = []

    def chat(client, nick):
        line = b"<" + nick + b"> " + b"x" * 200 + b"|"
        deadline = time.monotonic() + 3 * DEADLINE
        while not done.is_set() and time.monotonic() < deadline:
            try:
                client.sendall(line * 20)
                client.recv(65536)
            except OSError:
                return
    threads = []
    console = []
    try:
        check(read_for(hub.stdout, STARTED) == STARTED, "busy: started and listening")
        # The chat fills the console: read it all along, or the hub would
        # wait on a full pipe instead of working.
        threads.append(threading.Thread(target=lambda: console.append(hub.stdout.read()), daemon=True))
        for index in range(8):
            nick = b"c%d" % index
            clients.append(log_in(port, nick))
            threads.append(threading.Thread(target=chat, args=(clients[-1], nick), daemon=True))
        for thread in threads:
            thread.start()
        time.sleep(0.5)
        check(hub.poll() is None, "busy: the hub runs while chat floods it")
        sent = time.monotonic()
        hub.send_signal(signal.SIGTERM)
        status = finish_hub(hub)
        took = time.monotonic() - sent
        check(status == 0, "busy: exit status 0 after SIGTERM (got %r, after %.1f s)" % (status, took))
        threads[0].join(timeout=DEADLINE)
        tail = b"".join(console)
        check(tail.endswith(b"* Closing server...\n"), "busy: the closing line last (got %r)" % tail[-80:])
    finally:
        done.set()
        for thread in threads:
            thread.join(timeout=DEADLINE)
        for client in clients:
            client.close()
        if hub.poll() is None:
            hub.kill()
            hub.wait()


def unread_console_case():
    """A stop while the console holds more than its pipe takes (nobody has
    read it for a while): the hub waits for the console to take its last
    lines, so a reader that comes half a second later still gets every chat
    line and then the closing line."""
    with listener(socket.AF_INET) as sock:
        hub = start([sock.fileno()])
        port = sock.getsockname()[1]
    client = None
    try:
        check(read_for(hub.stdout, STARTED) == STARTED, "unread console: started and listening")
        client = log_in(port, b"ann")
        # About 200 KB of console lines, three pipes' worth.
        line = b"<ann> " + b"x" * 194
        lines = 1000
        last = line + b" last|"
        client.sendall((line + b"|") * (lines - 1) + last)
        check(read_until(client, last, 4 * DEADLINE).endswith(last), "unread console: the chat came back")
        hub.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        out = read_for(hub.stdout, b"* Closing server...\n")
        status = finish_hub(hub)
        check(status == 0, "unread console: exit status 0 (got %r)" % status)
        check(out.endswith(line + b" last\n* Closing server...\n"),
              "unread console: every line and then the closing line (got %d bytes, ending %r)" % (len(out), out[-60:]))
    finally:
        if client is not None:
            client.close()
        if hub.poll() is None:
            hub.kill()
            hub.wait()


def bad_passes():
    """(what is passed, the sockets, LISTEN_FDS's count, the reason given)."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    unlistened = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    unlistened.bind(("127.0.0.1", 0))
    reading, writing = os.pipe()
    first, second = listener(socket.AF_INET), listener(socket.AF_INET)
    not_tcp = "descriptor 3 from the service manager is not a listening TCP socket"
    cases = [
        ("nothing as descriptor 3", [], "descriptor 3 from the service manager is not open"),
        ("a UDP socket", [udp.fileno()], not_tcp),
        ("a TCP socket that does not listen", [unlistened.fileno()], not_tcp),
        ("a pipe", [reading], not_tcp),
        ("two listeners", [first.fileno(), second.fileno()], "expected one socket from the service manager, got 2"),
    ]
    return cases, [udp, unlistened, first, second], [reading, writing]


def bad_pass_case(directory):
    """A passed descriptor the hub cannot serve on: the refusal, the reason on
    standard error and as the service's status line, exit status 1."""
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(os.path.join(directory, "notify"))
    cases, sockets, pipes = bad_passes()
    try:
        for what, passed, reason in cases:
            hub = start(passed, env=dict(os.environ, NOTIFY_SOCKET=os.path.join(directory, "notify")))
            status = finish_hub(hub)
            out, errors = hub.stdout.read(), hub.stderr.read()
            check(status == FAILED_START and out == REFUSED,
                  "%s: refused, status %d (rc %r, %r)" % (what, FAILED_START, status, out))
            check(errors == ("tavrino: cannot listen: %s\n" % reason).encode(),
                  "%s: the reason on standard error (got %r)" % (what, errors))
            statuses = []
            while select.select([manager], [], [], 0.2)[0]:
                statuses.append(manager.recv(4096).decode())
            check(statuses == ["STATUS=Couldn't listen: " + reason], "%s: the status line (got %r)" % (what, statuses))
    finally:
        manager.close()
        for sock in sockets:
            sock.close()
        for fd in pipes:
            os.close(fd)


def not_ours_case():
    """Variables meant for another process (LISTEN_PID not the hub's): the
    hub leaves descriptor 3 alone and opens port 411 itself, which this test
    holds, or which an unprivileged hub may not bind."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("0.0.0.0", 411))
        holder.listen(1)
    except PermissionError:
        pass  # the hub can't bind it either
    with holder, listener(socket.AF_INET) as sock:
        hub = start([sock.fileno()], own_pid=False)
        status = finish_hub(hub)
        out, errors = hub.stdout.read(), hub.stderr.read()
    check(status == FAILED_START and out == REFUSED,
          "another's LISTEN_PID: refused on 411, status %d (rc %r, %r)" % (FAILED_START, status, out))
    check(errors.startswith(b"tavrino: cannot listen on port 411: "),
          "another's LISTEN_PID: the hub tried port 411 itself (got %r)" % errors)


def main():
    stop_case(socket.AF_INET, signal.SIGTERM)
    dead_listener_case()
    busy_case()
    unread_console_case()
    with tempfile.TemporaryDirectory() as directory:
        bad_pass_case(directory)
    not_ours_case()
    try:
        listener(socket.AF_INET6).close()
        have_ipv6 = True
    except OSError:
        have_ipv6 = False
    if not have_ipv6:
        return skip("IPv6 is not available here (the dual-stack case; the others ran)")
    try:
        listener(socket.AF_INET6, DROP_IN_PORT).close()
    except OSError as error:
        return skip("port %d is taken here (%s): the dual-stack case did not run" % (DROP_IN_PORT, error.strerror))
    stop_case(socket.AF_INET6, signal.SIGINT, DROP_IN_PORT)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
