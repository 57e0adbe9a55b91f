"""ncdc, typed into and read from a private tmux server."""

import os
import re
import subprocess

from common import HUB_HOST, HUB_PORT, alive, find_tag, read_text, stop_pid, wait_until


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
