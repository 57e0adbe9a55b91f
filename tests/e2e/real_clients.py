#!/usr/bin/env python3
"""End-to-end run of tavrino with real Direct Connect clients.

Usage: real_clients.py PATH_TO_TAVRINO

Starts the hub (it always listens on port 411), logs in one eiskaltdcpp-daemon,
one ncdc and one microdc2 over 127.0.0.1, and checks user lists with client
tags, public chat, private messages and parts as each client shows them.
Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
be bound here or fewer than two client kinds can be had.
"""

import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HUB_HOST = "127.0.0.1"
HUB_PORT = 411
HUB_URL = f"dchub://{HUB_HOST}:{HUB_PORT}"
PACKAGES = ["eiskaltdcpp-daemon", "ncdc", "microdc2", "tmux"]
SKIP = 77
# Together kept below the CTest timeout, so a hang still ends in our own cleanup.
INSTALL_LIMIT = 45.0
RUN_LIMIT = 40.0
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


def package_version(package):
    """Upstream version of an installed Debian package, as clients put it in their tag."""
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                             capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.split(":", 1)[-1].split("-", 1)[0]


TAG_RE = re.compile(r"<[^<>]* V:[^<>]*>")


def find_tag(text):
    m = TAG_RE.search(text or "")
    return m.group(0) if m else None


class Hub:
    def __init__(self, binary):
        self.binary = binary
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()

    def start(self):
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL,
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


class Eiskalt:
    kind = "eiskaltdcpp-daemon"
    label = "EiskaltDC++"
    package = "eiskaltdcpp-daemon"
    binaries = ["eiskaltdcpp-daemon"]

    def __init__(self, nick, root):
        self.nick = nick
        self.dir = os.path.join(root, "eiskalt")
        self.cfg = os.path.join(self.dir, "cfg") + "/"
        self.out = os.path.join(self.dir, "stdout.log")
        self.proc = None
        self.port = 0
        self.rpc_id = 0

    def start(self):
        os.makedirs(self.cfg)
        os.makedirs(os.path.join(self.dir, "home"))
        # Passive, no listening ports of its own: two daemons on one machine
        # would otherwise fight over the default ones.
        settings = {"Nick": ("string", self.nick), "IncomingConnections": ("int", 3),
                    "InPort": ("int", 0), "UDPPort": ("int", 0), "TLSPort": ("int", 0),
                    "DHTPort": ("int", 0), "UseDHT": ("int", 0), "NmdcDebug": ("int", 1),
                    "ReconnectDelay": ("int", 600)}
        rows = "".join(f'\t\t<{k} type="{t}">{v}</{k}>\n' for k, (t, v) in settings.items())
        with open(os.path.join(self.cfg, "DCPlusPlus.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n'
                    f"<DCPlusPlus>\n\t<Settings>\n{rows}\t</Settings>\n</DCPlusPlus>\n")
        self.port = free_port()
        env = dict(os.environ, HOME=os.path.join(self.dir, "home"))
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                ["eiskaltdcpp-daemon", "-v", "-D", "-c", self.cfg, "-l", self.cfg,
                 "-P", str(self.port), "-L", "127.0.0.1"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                cwd=self.dir, preexec_fn=_die_with_parent)

    def rpc(self, method, **params):
        self.rpc_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.rpc_id, "method": method,
                           "params": params}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/", data=body,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=3) as resp:
            return json.loads(resp.read().decode("utf-8", "replace")).get("result")

    def ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"eiskaltdcpp-daemon exited with {self.proc.returncode}")
        try:
            # Not a hub method: asking about a hub before hub.add leaves the
            # daemon unable to connect to it afterwards.
            self.rpc("show.version")
            return True
        except OSError:
            return False

    def connect(self):
        self.rpc("hub.add", huburl=HUB_URL, enc="")

    def logged_in(self):
        return self.nick in self.users()

    def users(self):
        try:
            names = [n for n in (self.rpc("hub.getusers", huburl=HUB_URL) or "").split(";") if n]
            users = {}
            for n in names:
                info = self.rpc("hub.getuserinfo", nick=n, huburl=HUB_URL)
                users[n] = info.get("Tag") if isinstance(info, dict) else None
            return users
        except (OSError, ValueError, AttributeError):
            return {}

    def say(self, text):
        self.rpc("hub.say", huburl=HUB_URL, message=text)

    def pm(self, nick, text):
        self.rpc("hub.pm", huburl=HUB_URL, nick=nick, message=text)

    def saw_public(self, nick, text):
        pat = re.compile(r" Public: \[[^\]]*\] " + re.escape(f"<{nick}> {text}") + r"$", re.M)
        return bool(pat.search(read_text(self.out)))

    def saw_private(self, nick, text):
        pat = re.compile(r" Private from " + re.escape(nick) + r": \[[^\]]*\] "
                         + re.escape(f"<{nick}> {text}") + r"$", re.M)
        return bool(pat.search(read_text(self.out)))

    def mentions(self, token):
        return token in read_text(self.out)

    def quit(self):
        try:
            self.rpc("daemon.stop")
        except OSError:
            pass
        try:
            self.proc.wait(8)
        except subprocess.TimeoutExpired:
            pass

    def kill(self):
        stop_child(self.proc)

    def tail(self):
        # Its -v output also echoes every JSON-RPC call; only the rest tells a story.
        lines = [l for l in read_text(self.out).splitlines()
                 if l.strip() and not l.startswith(("{", "}", "\t", " ", "\""))
                 and not l.endswith(("(root): ", "(response): "))]
        return "\n".join(lines[-60:])


class Ncdc:
    kind = "ncdc"
    label = "ncdc"
    package = "ncdc"
    binaries = ["ncdc", "tmux"]
    HUB = "tav"

    def __init__(self, nick, root):
        self.nick = nick
        self.dir = os.path.join(root, "ncdc")
        self.session = os.path.join(self.dir, "session")
        self.sock = os.path.join(self.dir, "sock")
        self.hub_log = os.path.join(self.session, "logs", f"#{self.HUB}.log")
        self.server_pid = 0
        self.pane_pid = 0
        self.screen = ""
        self.list_open = False

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=10, check=check).stdout

    def start(self):
        os.makedirs(self.session)
        env = dict(os.environ, HOME=self.dir)
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "new-session", "-d",
                        "-s", "nc", "-x", "200", "-y", "50", f"ncdc -c {self.session}"],
                       env=env, check=True, timeout=10, capture_output=True)
        pids = self.tmux("display-message", "-p", "-t", "nc", "#{pid} #{pane_pid}").split()
        self.server_pid, self.pane_pid = int(pids[0]), int(pids[1])

    def type(self, line):
        self.tmux("send-keys", "-t", "nc", "-l", line)
        self.tmux("send-keys", "-t", "nc", "Enter")

    def ready(self):
        if not alive(self.pane_pid):
            raise RuntimeError("ncdc exited")
        return "Using working directory" in read_text(
            os.path.join(self.session, "logs", "main.log"))

    def connect(self):
        for line in ["/set nick " + self.nick, "/set log_debug true",
                     "/set show_joinquit true", f"/open {self.HUB} {HUB_HOST}:{HUB_PORT}"]:
            self.type(line)

    def logged_in(self):
        if "Nick validated." not in read_text(self.hub_log):
            return False
        # The list tab stays open from here on; tab 2 is the hub, tab 3 its list.
        if not self.list_open:
            self.type("/userlist")
            self.list_open = True
        return True

    def hub_tab(self):
        self.tmux("send-keys", "-t", "nc", "M-2")

    def users(self):
        self.tmux("send-keys", "-t", "nc", "M-3")
        screen = wait_until(self._list_screen, 2.0)
        if not screen:
            return {}
        lines = screen.splitlines()
        header = next(i for i, l in enumerate(lines) if "Username" in l)
        col = lines[header].index("Username")
        users = {}
        for row in lines[header + 1:]:
            if row.startswith("Totals:"):
                break
            fields = row[col:].split()
            if fields:
                users[fields[0]] = find_tag(row[col:])
        return users

    def _list_screen(self):
        self.screen = self.tmux("capture-pane", "-p", "-t", "nc")
        lines = self.screen.splitlines()
        ok = (lines and "User list" in lines[0] and any("Username" in l for l in lines)
              and any(l.startswith("Totals:") for l in lines))
        return self.screen if ok else None

    def say(self, text):
        self.hub_tab()
        self.type(text)

    def pm(self, nick, text):
        self.hub_tab()
        self.type(f"/msg {nick} {text}")

    def saw_public(self, nick, text):
        pat = re.compile(r"^\[[^\]]*\] " + re.escape(f"<{nick}> {text}") + r"$", re.M)
        return bool(pat.search(read_text(self.hub_log)))

    def saw_private(self, nick, text):
        log = read_text(os.path.join(self.session, "logs", f"~{nick}.log"))
        return bool(re.search(r"^\[[^\]]*\] " + re.escape(f"<{nick}> {text}") + r"$", log, re.M))

    def mentions(self, token):
        logs = os.path.join(self.session, "logs")
        texts = [read_text(os.path.join(self.session, "stderr.log"))]
        if os.path.isdir(logs):
            texts += [read_text(os.path.join(logs, n)) for n in os.listdir(logs)]
        return any(token in t for t in texts)

    def quit(self):
        self.hub_tab()
        self.type("/quit")
        wait_until(lambda: not alive(self.pane_pid), 5.0)

    def kill(self):
        if self.server_pid and alive(self.server_pid):
            self.tmux("kill-server", check=False)
            wait_until(lambda: not alive(self.server_pid), 3.0)
        stop_pid(self.pane_pid)
        stop_pid(self.server_pid)

    def tail(self):
        return ("screen:\n" + self.screen + "\nhub log:\n" + read_text(self.hub_log)[-1500:]
                + "\nprotocol:\n" + read_text(os.path.join(self.session, "stderr.log"))[-2500:])


class Microdc:
    kind = "microdc2"
    label = "microdc2"
    package = "microdc2"
    binaries = ["microdc2", "stdbuf"]

    def __init__(self, nick, root):
        self.nick = nick
        self.dir = os.path.join(root, "microdc2")
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()
        self.marks = 0

    def start(self):
        dl = os.path.join(self.dir, "files")
        os.makedirs(dl)
        os.makedirs(os.path.join(self.dir, "home"))
        env = dict(os.environ, HOME=os.path.join(self.dir, "home"))
        self.proc = subprocess.Popen(["stdbuf", "-oL", "microdc2", "-n"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=self.dir,
                                     preexec_fn=_die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()
        for line in [f"set nick {self.nick}", f"set downloaddir {dl}", f"set listingdir {dl}"]:
            self.send(line)

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(strip_redraw(raw.decode("utf-8", "replace")))

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def output(self):
        with self.lock:
            return list(self.lines)

    def ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"microdc2 exited with {self.proc.returncode}")
        return any("set listingdir" in l for l in self.output())

    def connect(self):
        self.send(f"connect {HUB_HOST}:{HUB_PORT}")

    def logged_in(self):
        return "Nick accepted. You are now logged in." in self.output()

    def users(self):
        # Its prompt after the rows shows only once another line is read, so a
        # comment line marks where the rows end.
        self.marks += 1
        mark = f"#end-of-who-{self.marks}"
        self.send("who")
        self.send(mark)
        if not wait_until(lambda: any(l.endswith(mark) for l in self.output()), 2.0):
            return {}
        out = self.output()
        end = next(i for i, l in enumerate(out) if l.endswith(mark))
        starts = [i for i, l in enumerate(out[:end]) if l.endswith("> who")]
        if not starts:
            return {}
        return {row.split()[0]: find_tag(row) for row in out[starts[-1] + 1:end]
                if row.strip() and not row.startswith("microdc2>")}

    def say(self, text):
        self.send(f"say {text}")

    def pm(self, nick, text):
        self.send(f"msg {nick} {text}")

    def saw_public(self, nick, text):
        return f"Public: <{nick}> {text}" in self.output()

    def saw_private(self, nick, text):
        return any(l.startswith("Private: ") and l.endswith(f"<{nick}> {text}")
                   for l in self.output())

    def mentions(self, token):
        return any(token in l for l in self.output())

    def quit(self):
        self.send("exit")
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass

    def kill(self):
        if self.proc and self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        stop_child(self.proc)

    def tail(self):
        return "\n".join(self.output()[-60:])


KINDS = [(Eiskalt, "eisA"), (Ncdc, "ncB"), (Microdc, "mdcC")]


def missing(kind):
    return [b for b in kind.binaries if shutil.which(b) is None]


def install_clients(budget):
    """Installs missing clients as root within budget seconds; returns the kinds that can run."""
    deadline = time.monotonic() + budget

    def apt(*args):
        left = deadline - time.monotonic()
        if left < 5:
            return False
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            return subprocess.run(["apt-get", *args], env=env, timeout=left,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    if any(missing(k) for k, _ in KINDS) and os.geteuid() == 0 and shutil.which("apt-get"):
        if not apt("install", "-y", *PACKAGES):
            apt("update")
            if not apt("install", "-y", *PACKAGES):
                # One package that cannot be had must not keep out the others.
                for package in PACKAGES:
                    apt("install", "-y", package)
    return [(k, n) for k, n in KINDS if not missing(k)]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def record(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS: {what}", flush=True)
        else:
            self.failed.append(what)
            print(f"FAIL: {what}" + (f"\n      {detail}" if detail else ""), flush=True)
        return ok


def expected_tag_start(client):
    version = package_version(client.package)
    return f"<{client.label} V:{version}," if version else f"<{client.label} V:"


def dropped(viewer, nick):
    users = viewer.users()
    # An empty result means the list could not be read, not that it is empty:
    # every client lists itself.
    return bool(users) and nick not in users


def run(hub, clients, checks, deadline):
    def budget(seconds):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"the run took more than {RUN_LIMIT:.0f} s")
        return min(seconds, left)

    if probe_lock() is not None:
        checks.record(False, "port 411 is free before the hub starts",
                      "something already listens there")
        return
    hub.start()
    lock = wait_until(hub.greets, budget(10))
    if not checks.record(bool(lock) and lock.startswith("$Lock "),
                         "hub accepts on 127.0.0.1:411 and opens with $Lock",
                         "nothing answered" if lock is None else f"it opened with {lock!r}"):
        return

    for c in clients:
        c.start()
    for c in clients:
        if not checks.record(wait_until(c.ready, budget(15)), f"{c.kind} starts"):
            return
    # One after another, so both the early and the late arrival paths are used.
    for c in clients:
        c.connect()
        if not checks.record(wait_until(c.logged_in, budget(10)), f"{c.nick} ({c.kind}) logs in"):
            return

    # Lists, with every other user's tag as that user's own client wrote it.
    starts = {c.nick: expected_tag_start(c) for c in clients}
    views = {}
    for viewer in clients:
        others = [c.nick for c in clients if c is not viewer]

        def sees_all():
            users = viewer.users()
            views[viewer.nick] = users
            return all(n in users and (users[n] or "").startswith(starts[n]) for n in others)
        checks.record(wait_until(sees_all, budget(8)),
                      f"{viewer.nick} lists {', '.join(others)} with their client tags",
                      f"saw {views.get(viewer.nick)}; tags start {starts}")
    for c in clients:
        seen = {v: u.get(c.nick) for v, u in views.items() if v != c.nick and u.get(c.nick)}
        if len(seen) > 1:
            checks.record(len(set(seen.values())) == 1,
                          f"every client shows the same tag for {c.nick}", str(seen))

    token = secrets.token_hex(4)

    # Private messages round a ring; the chat that follows reaches every client
    # after any stray copy would have, so absence is checked after it.
    pms = []
    for i, sender in enumerate(clients):
        target = clients[(i + 1) % len(clients)]
        text = f"pm-{token}-{sender.nick}-to-{target.nick}"
        sender.pm(target.nick, text)
        pms.append((sender, target, text))
        checks.record(wait_until(lambda: target.saw_private(sender.nick, text), budget(6)),
                      f"private message {sender.nick} -> {target.nick} arrives")

    said = []
    for c in clients:
        text = f"pub-{token}-from-{c.nick}"
        c.say(text)
        said.append((c, text))
    for c, text in said:
        line = f"<{c.nick}> {text}"
        checks.record(wait_until(lambda: hub.has_line(line), budget(6)),
                      f"hub console prints {line!r}")
        for viewer in clients:
            checks.record(wait_until(lambda: viewer.saw_public(c.nick, text), budget(6)),
                          f"{viewer.nick} shows public chat from {c.nick}")

    for sender, target, text in pms:
        for other in clients:
            if other is not sender and other is not target:
                checks.record(not other.mentions(text),
                              f"private message {sender.nick} -> {target.nick} "
                              f"not seen by {other.nick}")

    # Leave in reverse order, so each kind watches at least one other go.
    remaining = list(clients)
    while remaining:
        leaving = remaining.pop()
        leaving.quit()
        checks.record(wait_until(lambda: hub.has_line(f"* Parts: {leaving.nick}"), budget(6)),
                      f"hub console prints '* Parts: {leaving.nick}'")
        for viewer in remaining:
            checks.record(wait_until(lambda: dropped(viewer, leaving.nick), budget(6)),
                          f"{viewer.nick} drops {leaving.nick} from its list")


def main():
    if len(sys.argv) != 2:
        print("usage: real_clients.py PATH_TO_TAVRINO", file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if not os.access(binary, os.X_OK):
        print(f"FAIL: no hub binary at {binary}", flush=True)
        return 1
    started = time.monotonic()
    if not can_bind_hub_port():
        print("SKIPPED: binding port 411 needs root or CAP_NET_BIND_SERVICE")
        return SKIP
    kinds = install_clients(INSTALL_LIMIT)
    if len(kinds) < 2:
        absent = ", ".join(b for k, _ in KINDS for b in missing(k))
        print(f"SKIPPED: fewer than two Direct Connect clients can run (missing: {absent})")
        return SKIP

    deadline = time.monotonic() + RUN_LIMIT
    # A stop request must still run the cleanup below.
    def stop(signum, _frame):
        print(f"FAIL: stopped by signal {signum}", flush=True)
        sys.exit(1)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    root = tempfile.mkdtemp(prefix="tavrino-e2e-")
    hub = Hub(binary)
    clients = [kind(nick, root) for kind, nick in kinds]
    checks = Checks()
    try:
        run(hub, clients, checks, deadline)
    except Exception as e:  # report and clean up, whatever broke
        checks.record(False, "run completes", f"{type(e).__name__}: {e}")
    finally:
        for c in clients:
            try:
                c.kill()
            except Exception as e:
                print(f"cleanup of {c.kind}: {e}", file=sys.stderr)
        hub.stop()
        if checks.failed:
            for c in clients:
                print(f"----- {c.kind} ({c.nick}) -----\n{c.tail()}")
            print(f"----- hub console -----\n{hub.output()}")
        shutil.rmtree(root, ignore_errors=True)

    print(f"clients run: {', '.join(c.kind for c in clients)}; "
          f"{time.monotonic() - started:.1f} s")
    print(f"{checks.passed} passed, {len(checks.failed)} failed")
    return 1 if checks.failed or not checks.passed else 0


if __name__ == "__main__":
    sys.exit(main())
