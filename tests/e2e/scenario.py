"""The run itself: the hub, then the clients logging in one after another,
their lists with each other's tags, private messages, public chat and parts,
each as the clients show them."""

import secrets
import subprocess
import time

from common import HUB_HOST, HUB_PORT, wait_until
from hub import probe_lock

# Kept below the CTest timeout with the install budget, so a hang still ends
# in the runner's own cleanup.
RUN_LIMIT = 40.0


def package_version(package):
    """Upstream version of an installed Debian package, as clients put it in their tag."""
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                             capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.split(":", 1)[-1].split("-", 1)[0]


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
                         f"hub accepts on {HUB_HOST}:{HUB_PORT} and opens with $Lock",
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
