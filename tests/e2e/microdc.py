"""microdc2, with commands on its standard input."""

import os
import subprocess
import threading

from common import HUB_HOST, HUB_PORT, _die_with_parent, find_tag, stop_child, strip_redraw, wait_until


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
