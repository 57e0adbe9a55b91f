"""eiskaltdcpp-daemon, driven over its JSON-RPC port."""

import json
import os
import re
import subprocess
import urllib.request

from common import HUB_URL, _die_with_parent, free_port, read_text, stop_child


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
