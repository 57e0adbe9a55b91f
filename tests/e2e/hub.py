"""The hub under test: the built binary on port 411, its console read line
by line, and whether something already answers there."""

import os
import socket
import subprocess
import threading

from common import HUB_HOST, HUB_PORT, _die_with_parent, stop_child


class Hub:
    def __init__(self, binary):
        self.binary = binary
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()

    def start(self):
        # Over the emulated link the hub runs in the link's server namespace
        # (nsenter execs it, so the pid is the hub's own).
        namespace = os.environ.get("TAVRINO_E2E_HUB_NETNS")
        command = ["nsenter", f"--net={namespace}", "--", self.binary] if namespace else [self.binary]
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def has_line(self, line):
        with self.lock:
            return line in self.lines

    def greets(self):
        """True once the hub accepts a connection and opens with its lock."""
        if self.proc.poll() is not None:
            raise RuntimeError(f"hub exited with {self.proc.returncode}")
        return probe_lock()

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def stop(self):
        stop_child(self.proc)


def can_bind_hub_port():
    """False when this user may not bind port 411, and so neither may the hub.
    A port merely in use is left for the run to report."""
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", HUB_PORT))
        except PermissionError:
            return False
        except OSError:
            pass
    return True


def probe_lock():
    """The first command a hub at HUB_PORT sends, or None when nothing answers."""
    try:
        with socket.create_connection((HUB_HOST, HUB_PORT), timeout=1) as s:
            data = b""
            while b"|" not in data and len(data) < 1024:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return data.split(b"|", 1)[0].decode("latin-1") if b"|" in data else ""
    except OSError:
        return None
