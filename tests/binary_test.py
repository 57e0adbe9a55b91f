#!/usr/bin/env python3
"""The tavrino program itself: its console lines, port 411 and its exit status.

Usage: binary_test.py PATH_TO_TAVRINO
"""
import os
import socket
import subprocess
import sys
import time

HUB = sys.argv[1]
failures = []
passed = 0


def check(condition, what):
    global passed
    passed += 1 if condition else 0
    if not condition:
        failures.append(what)
        print("FAIL:", what)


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
    check(done.returncode == 0, "exit status 0 when the port is taken (got %d)" % done.returncode)
    expected = b"* Starting server...\n* Couldn't listen for connections.\n* Closing server...\n"
    check(done.stdout == expected, "start, refusal and closing lines, nothing else (got %r)" % done.stdout)


def normal_start_case():
    hub = subprocess.Popen([HUB], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        lines = [hub.stdout.readline() for _ in range(2)]
        check(lines == [b"* Starting server...\n", b"* Listening for connections...\n"],
              "start lines arrive at once through a pipe (got %r)" % lines)
        client = socket.create_connection(("127.0.0.1", 411), timeout=5)
        greeting = b""
        deadline = time.monotonic() + 5
        while not greeting.endswith(b"|") and time.monotonic() < deadline:
            greeting += client.recv(4096)
        check(greeting.startswith(b"$Lock EXTENDEDPROTOCOL") and greeting.endswith(b" Pk=tavrino|"),
              "lock line on port 411 (got %r)" % greeting)
        client.sendall(b"$ValidateNick op|")
        line = hub.stdout.readline()
        check(line == b"* Joins: op\n", "joins line flushed at once (got %r)" % line)
        client.close()
        line = hub.stdout.readline()
        check(line == b"* Parts: op\n", "parts line flushed at once (got %r)" % line)
        check(hub.poll() is None, "the hub keeps running after its client left")
    finally:
        hub.terminate()
        try:
            hub.wait(timeout=5)
        except subprocess.TimeoutExpired:
            hub.kill()
            hub.wait()


def main():
    try:
        taken_port_case()
    except PermissionError:
        # Without the right to bind 411 the hub can't either: it must still
        # say so and exit 0.
        done = subprocess.run([HUB], capture_output=True, timeout=10)
        check(done.returncode == 0 and b"* Couldn't listen for connections.\n" in done.stdout,
              "unprivileged start reports the refusal and exits 0")
        print("SKIPPED: binding port 411 needs root or CAP_NET_BIND_SERVICE")
        return 77 if not failures else 1
    normal_start_case()
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
