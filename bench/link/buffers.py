#!/usr/bin/env python3
"""Gives every unix datagram socket of the processes named BYTES of send and
receive buffer:  buffers.py BYTES PID...

vde moves each frame between its processes over such sockets and drops the
frame when a send would block; with the default buffers (about 90 frames) a
vde process descheduled for a few milliseconds on a busy machine loses
frames the link was never asked to lose. The system-wide limits cannot be
raised from inside a network namespace, and the vde plugins bind their
socket calls to libc directly, so the sockets are reached from outside:
pidfd_getfd gives this process the same socket, and SO_SNDBUFFORCE and
SO_RCVBUFFORCE (root) set its buffers. Prints how many sockets it set.
"""

import ctypes
import os
import socket
import sys

SYS_PIDFD_GETFD = 438
SO_SNDBUFFORCE = 32
SO_RCVBUFFORCE = 33

libc = ctypes.CDLL(None, use_errno=True)


def set_buffers(pid, size):
    done = 0
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                continue
            s = socket.socket(fileno=fd)
            try:
                if s.family == socket.AF_UNIX and s.type == socket.SOCK_DGRAM:
                    s.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, size)
                    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
                    done += 1
            finally:
                s.close()
    finally:
        os.close(pidfd)
    return done


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    size = int(argv[1])
    total = 0
    for pid in argv[2:]:
        total += set_buffers(int(pid), size)
    print(total)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
