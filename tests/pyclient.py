"""Reading a hub's answers in the Python tests, each read with a deadline."""
import socket
import time


def read_until(client, wanted, seconds=5.0):
    """Bytes from client until they end with wanted, the peer closes or
    resets, or seconds pass."""
    got = b""
    deadline = time.monotonic() + seconds
    while not got.endswith(wanted):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        client.settimeout(left)
        try:
            chunk = client.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        got += chunk
    return got
