#!/usr/bin/env python3
"""Connections that each hold most of a command and never finish it, beside
two ordinary users who chat, against a hub on 127.0.0.1:411.

    bench/tools/unfinished_input.py HUB_PID [--connections 15000] [--bytes 65000]

Prints the hub's peak resident memory (VmHWM) against the budget, how many
of the holders the hub closed, and whether the ordinary users and a
newcomer lost anything. Every wait is bounded; run it inside a private
network namespace (bench/run.sh makes one) with a descriptor limit above
the connection count.
"""
import argparse
import os
import selectors
import socket
import sys
import time

BUDGET = 256 * 1024 * 1024


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def login(nick):
    s = socket.create_connection(("127.0.0.1", 411), timeout=10)
    s.sendall(f"$Supports NoHello|$Key x|$ValidateNick {nick}|".encode())
    got = b""
    deadline = time.time() + 10
    while f"$Hello {nick}|".encode() not in got and time.time() < deadline:
        got += s.recv(65536)
    return s


def read_until(s, wanted, seconds=30):
    got = b""
    s.settimeout(0.5)
    deadline = time.time() + seconds
    while not got.endswith(wanted) and time.time() < deadline:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
    return got


def chat(speaker, nick, listener, lines):
    sent = b"".join(f"<{nick}> line {i}|".encode() for i in range(lines))
    speaker.sendall(sent)
    return read_until(listener, sent).endswith(sent) and read_until(speaker, sent).endswith(sent)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hub_pid", type=int)
    parser.add_argument("--connections", type=int, default=15000)
    parser.add_argument("--bytes", type=int, default=65000)
    args = parser.parse_args()
    pid = args.hub_pid

    alice = login("alice")
    bob = login("bob")
    base = status_kib(pid, "VmRSS")
    chat_ok = chat(alice, "alice", bob, 1000)

    selector = selectors.DefaultSelector()
    pending = {}
    started = time.time()
    for i in range(args.connections):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 411))
        pending[s.fileno()] = [s, b"x" * args.bytes]
        selector.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
    closed = 0
    deadline = time.time() + 120
    while pending and time.time() < deadline:
        for key, events in selector.select(timeout=1):
            entry = pending.get(key.fd)
            if entry is None:
                continue
            s, rest = entry
            try:
                if events & selectors.EVENT_READ:
                    if s.recv(65536) == b"":
                        raise ConnectionResetError
                if events & selectors.EVENT_WRITE and rest:
                    n = s.send(rest)
                    entry[1] = rest[n:]
                    if not entry[1]:
                        selector.modify(s, selectors.EVENT_READ)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                closed += 1
                selector.unregister(s)
                s.close()
                del pending[key.fd]
        if all(not rest for _, rest in pending.values()):
            break
    sent_in = time.time() - started
    # Let the hub read what is in flight, then look again at who it closed.
    settle = time.time() + 3
    while time.time() < settle:
        for key, _ in selector.select(timeout=0.2):
            entry = pending.get(key.fd)
            if entry is None:
                continue
            try:
                if entry[0].recv(65536) == b"":
                    raise ConnectionResetError
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                closed += 1
                selector.unregister(entry[0])
                entry[0].close()
                del pending[key.fd]
    peak = status_kib(pid, "VmHWM")
    after_ok = chat(bob, "bob", alice, 1000)
    carol = login("carol")
    carol_ok = chat(carol, "carol", alice, 10)
    print(f"holders: {args.connections} x {args.bytes} bytes, sent in {sent_in:.1f} s; "
          f"closed by the hub: {closed}, still open: {len(pending)}")
    print(f"hub VmRSS before: {base / 1024:.1f} MiB, peak VmHWM: {peak / 1024:.1f} MiB "
          f"(budget + 64 MiB = {(BUDGET >> 20) + 64} MiB)")
    print(f"ordinary users' chat before: {'whole' if chat_ok else 'LOST'}, after: {'whole' if after_ok else 'LOST'}; "
          f"newcomer: {'logged in and chatted' if carol_ok else 'FAILED'}")
    ok = chat_ok and after_ok and carol_ok and peak / 1024 < (BUDGET >> 20) + 64
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
