#!/usr/bin/env python3
"""Traffic for checking and sizing the emulated link (link.sh).

  traffic.py serve PORT SECONDS        in the server's namespace: a connection
                                       that sends "b" gets zeros as fast as the
                                       link takes them; one that sends "e" gets
                                       each later byte echoed. Stops after
                                       SECONDS.
  traffic.py bulk HOST PORT FLOWS SECONDS
                                       in the client's namespace: FLOWS bulk
                                       connections read for SECONDS; prints the
                                       bytes/s over all of them after the first
                                       second (slow start left out).
  traffic.py echo HOST PORT ROUNDS     ROUNDS one-byte round trips, one at a
                                       time; prints the median round trip (ms).
"""

import selectors
import socket
import sys
import threading
import time


def serve(port, seconds):
    deadline = time.monotonic() + seconds
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(64)
    listener.settimeout(0.2)
    zeros = bytes(256 * 1024)

    def handle(conn):
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            mode = conn.recv(1)
            if mode == b"b":
                while time.monotonic() < deadline:
                    conn.sendall(zeros)
            elif mode == b"e":
                while time.monotonic() < deadline:
                    byte = conn.recv(1)
                    if not byte:
                        break
                    conn.sendall(byte)
        except OSError:
            pass
        finally:
            conn.close()

    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()
    return 0


def connect(host, port):
    """A connection to the server, which may still be starting: tries for 10 s."""
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def bulk(host, port, flows, seconds):
    conns = []
    for _ in range(flows):
        c = connect(host, port)
        c.sendall(b"b")
        c.setblocking(False)
        conns.append(c)
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c, selectors.EVENT_READ)
    start = time.monotonic()
    counted_from = start + 1.0
    end = start + seconds
    counted = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for key, _ in sel.select(timeout=min(0.2, end - now)):
            try:
                n = len(key.fileobj.recv(1 << 20))
            except BlockingIOError:
                continue
            if n == 0:
                sel.unregister(key.fileobj)
            elif time.monotonic() >= counted_from:
                counted += n
    for c in conns:
        c.close()
    print(f"{counted / max(1e-9, end - counted_from):.0f}")
    return 0


def echo(host, port, rounds):
    c = connect(host, port)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(b"e")
    times = []
    for _ in range(rounds):
        t = time.monotonic()
        c.sendall(b"x")
        if c.recv(1) != b"x":
            print("echo: connection ended", file=sys.stderr)
            return 1
        times.append(time.monotonic() - t)
    c.close()
    times.sort()
    print(f"{times[len(times) // 2] * 1000:.1f}")
    return 0


def main(argv):
    try:
        if argv[1] == "serve":
            return serve(int(argv[2]), float(argv[3]))
        if argv[1] == "bulk":
            return bulk(argv[2], int(argv[3]), int(argv[4]), float(argv[5]))
        if argv[1] == "echo":
            return echo(argv[2], int(argv[3]), int(argv[4]))
    except (IndexError, ValueError):
        pass
    except OSError as e:
        print(f"traffic.py: {e}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
