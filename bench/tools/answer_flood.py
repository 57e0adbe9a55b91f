#!/usr/bin/env python3
"""Connections that ask for tiny answers without end and never read them,
beside two ordinary users who chat, against a hub on 127.0.0.1:411.

    bench/tools/answer_flood.py HUB_PID [--connections 300] [--repeats 390000]
        [--askers 0 --asker-repeats 690000] [--csv FILE --label NAME]

What it measures: how much the hub keeps for clients that make it answer
and never take the answers, whether its budget notices, and what the
ordinary users see meanwhile.

- --connections flooders never log in and never read (receive buffer
  --rcvbuf, 4 KiB, set before connect); each sends "$Version|" --repeats
  times (390,000: 3.5 MB), as fast as the hub reads. Each answer is small,
  and what the hub keeps per answer is what this tool brings out.
- --askers logged-in users, with the same small receive buffer and reading
  nothing after their login, each send "$GetNickList|" --asker-repeats times.
- alice and bob, logged in before the flood, each send a chat line every
  10-50 ms (--chat-ms) and read everything, from the flood's start until it
  ends; then each must have every line of both, in order.

Reported: the hub's peak memory (VmRSS sampled every 20 ms, and VmHWM at the
end); when VmRSS first passed the budget (--budget-mib, 256) and how long it
stayed over: until it was back under for good, or until every flooder and
asker was closed, whichever came first (if neither, until the phase ended,
and it says so); how many flooders and askers the hub closed; the ordinary
users' chat latency (send to receipt, median, p99, max, over both readers)
and whether each got every line; the hub's VmRSS a few seconds after the
tool closed the flooders. Past --cap-mib (6,144) of VmRSS the tool kills the
hub (SIGKILL, by the pid given) and says so: the flood would otherwise take
the machine.

The phase ends when every flooder has sent all (or been closed) and the hub
has used no CPU for a second, or after --seconds (180) whatever happens;
the chat's drain is bounded by 10 s. Run it inside a private network
namespace with a descriptor limit above the connection count
(bench/tools/flood_point.sh does both and starts each hub itself).
"""
import argparse
import multiprocessing
import os
import random
import select
import signal
import socket
import statistics
import sys
import time

from unfinished_input import hub_cpu, login, status_kib


def kib(pid, field):
    """A /proc/PID/status figure in KiB; -1 once the hub is gone."""
    try:
        return status_kib(pid, field)
    except OSError:
        return -1

COLUMNS = ("label,connections,repeats,askers,asker_repeats,phase_s,sent_s,rss_base_kib,rss_peak_kib,vmhwm_kib,"
           "over_at_s,over_s,over_ended,under_after_close_s,flooders_closed,askers_closed,all_closed_s,rss_after_kib,"
           "chat_lines,chat_lost,chat_p50_ms,chat_p99_ms,chat_max_ms,chat_closed,killed_at_cap,hub_cpu_s,timed_out")


def sampler(pid, budget_kib, cap_kib, stop, out):
    """Every 20 ms: VmRSS, kept as peak, first time over the budget and the
    last time it came back under; kills the hub past the cap."""
    peak, over_at, under_at, killed = -1, None, None, False
    while not stop.wait(0.02):
        rss = kib(pid, "VmRSS")
        if rss < 0:
            break  # the hub is gone
        now = time.monotonic()
        peak = max(peak, rss)
        if rss > budget_kib:
            if over_at is None:
                over_at = now
            under_at = None
        elif over_at is not None and under_at is None:
            under_at = now
        if rss > cap_kib:
            os.kill(pid, signal.SIGKILL)
            killed = True
            break
    out.send((peak, over_at, under_at, killed))


class Chatter:
    def __init__(self, nick, sock):
        self.nick, self.sock, self.got, self.sent, self.closed = nick, sock, bytearray(), 0, False
        self.next_seq = {}  # sender -> next seq expected
        self.disorder = 0


def chat(stop, out, ms_low, ms_high):
    """alice and bob: log in, report ready, chat until stop, drain, report."""
    users = [Chatter(n, login(n)) for n in ("alice", "bob")]
    for u in users:
        u.sock.sendall(f"$Version 1,0091|$GetNickList|$MyINFO $ALL {u.nick} <bench V:1>$ $0$$0$|".encode())
    # What the login left to read is not chat.
    time.sleep(0.3)
    for u in users:
        u.sock.setblocking(False)
        try:
            while u.sock.recv(1 << 20):
                pass
        except BlockingIOError:
            pass
    out.send("ready")
    poller = select.epoll()
    by_fd = {u.sock.fileno(): u for u in users}
    for fd in by_fd:
        poller.register(fd, select.EPOLLIN | select.EPOLLRDHUP)
    latencies = []
    due = {u.nick: time.monotonic() for u in users}
    drain_until = None
    while True:
        now = time.monotonic()
        if drain_until is None and stop.poll():
            drain_until = now + 10
        if drain_until is not None:
            if now >= drain_until or all(u.closed or all(u.next_seq.get(o.nick, 0) >= o.sent for o in users)
                                         for u in users):
                break
        else:
            for u in users:
                if now >= due[u.nick] and not u.closed:
                    try:
                        u.sock.send(f"<{u.nick}> c {u.sent} {time.monotonic_ns()}|".encode())
                        u.sent += 1
                    except (BlockingIOError, OSError):
                        pass  # a full socket: the line is not sent, nor expected
                    due[u.nick] = now + random.uniform(ms_low, ms_high) / 1000
        wait = 0.1 if drain_until is not None else max(0.0, min(due.values()) - time.monotonic())
        for fd, events in poller.poll(wait):
            u = by_fd[fd]
            try:
                chunk = u.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            stamp = time.monotonic_ns()
            if not chunk:
                u.closed = True
                poller.unregister(fd)
                continue
            u.got += chunk
            *lines, rest = u.got.split(b"|")
            u.got = bytearray(rest)
            for line in lines:
                parts = line.split(b" ")
                if len(parts) != 4 or parts[1] != b"c" or not parts[0].startswith(b"<"):
                    continue
                sender = parts[0][1:-1].decode()
                seq = int(parts[2])
                if seq != u.next_seq.get(sender, 0):
                    u.disorder += 1
                u.next_seq[sender] = seq + 1
                latencies.append((stamp - int(parts[3])) / 1e6)
    sent = sum(u.sent for u in users)
    received = sum(min(u.next_seq.get(o.nick, 0), o.sent) for u in users for o in users)
    lost = sent * len(users) - received + sum(u.disorder for u in users)
    out.send((sent, lost, latencies, sum(u.closed for u in users)))
    for u in users:
        u.sock.close()


def flood(args, pid):
    """The flood phase: opens the flooders (and askers), sends, notes every
    close; returns once everything is sent and the hub is idle."""
    payload = memoryview(b"$Version|" * args.repeats)
    asks = memoryview(b"$GetNickList|" * args.asker_repeats)
    poller = select.epoll()
    streams = {}  # fd -> [socket, data, sent, kind]
    for i in range(args.askers):
        s = login(f"asker{i}", args.rcvbuf)
        s.sendall(f"$Version 1,0091|$MyINFO $ALL asker{i} <bench V:1>$ $0$$0$|".encode())
        s.setblocking(False)
        streams[s.fileno()] = [s, asks, 0, "asker"]
    for _ in range(args.connections):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 411))
        streams[s.fileno()] = [s, payload, 0, "flooder"]
    for fd in streams:
        poller.register(fd, select.EPOLLOUT | select.EPOLLRDHUP)
    started = time.monotonic()
    closed = {"flooder": 0, "asker": 0}
    sending = len(streams)
    sent_at = last_close = None
    cpu_seen, cpu_changed = hub_cpu(pid), started
    next_look = started
    timed_out = True
    while time.monotonic() < started + args.seconds:
        for fd, events in poller.poll(0.05):
            entry = streams[fd]
            s, data, done, kind = entry
            gone = bool(events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR))
            if not gone and events & select.EPOLLOUT:
                try:
                    entry[2] += s.send(data[done:done + (256 << 10)])
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
                if not gone and entry[2] == len(data):
                    sending -= 1
                    poller.modify(fd, select.EPOLLRDHUP)  # only its close matters now
                    entry[2] += 1  # past the end: counted once
            if gone:
                if entry[2] < len(data):
                    sending -= 1
                closed[kind] += 1
                last_close = time.monotonic()
                poller.unregister(fd)
                s.close()
                del streams[fd]
        now = time.monotonic()
        if sending == 0 and sent_at is None:
            sent_at = now
        if now >= next_look:
            next_look = now + 0.2
            try:
                cpu = hub_cpu(pid)
            except OSError:
                timed_out = False
                break  # the hub is gone
            if cpu != cpu_seen:
                cpu_seen, cpu_changed = cpu, now
            if sending == 0 and now - cpu_changed >= 1.0:
                timed_out = False
                break
    poller.close()
    ended = time.monotonic()
    return dict(started=started, ended=ended, sent_at=sent_at, closed=closed, last_close=last_close,
                open=list(streams.values()), timed_out=timed_out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("hub_pid", type=int)
    parser.add_argument("--connections", type=int, default=300, help="flooders that never log in")
    parser.add_argument("--repeats", type=int, default=390_000, help='"$Version|" per flooder')
    parser.add_argument("--askers", type=int, default=0, help="logged-in users flooding $GetNickList")
    parser.add_argument("--asker-repeats", type=int, default=690_000, help='"$GetNickList|" per asker')
    parser.add_argument("--rcvbuf", type=int, default=4096, help="receive buffer of flooders and askers")
    parser.add_argument("--chat-ms", default="10,50", help="the ordinary users' gap between lines, ms: LOW,HIGH")
    parser.add_argument("--budget-mib", type=int, default=256)
    parser.add_argument("--cap-mib", type=int, default=6144, help="past this VmRSS the hub is killed")
    parser.add_argument("--seconds", type=float, default=180, help="bound on the flood phase")
    parser.add_argument("--csv", help="append the figures to this file")
    parser.add_argument("--label", default="hub")
    args = parser.parse_args()
    ms_low, ms_high = (float(x) for x in args.chat_ms.split(","))
    pid = args.hub_pid
    budget_kib, cap_kib = args.budget_mib * 1024, args.cap_mib * 1024

    stop_chat, chat_end = multiprocessing.Pipe()
    chat_out, chat_in = multiprocessing.Pipe(duplex=False)
    chatter = multiprocessing.Process(target=chat, args=(chat_end, chat_in, ms_low, ms_high), daemon=True)
    chatter.start()
    if not chat_out.poll(30) or chat_out.recv() != "ready":
        print("FAILED: the ordinary users could not log in")
        return 3
    rss_base = kib(pid, "VmRSS")
    stop_sampler = multiprocessing.Event()
    peaks_out, peaks_in = multiprocessing.Pipe(duplex=False)
    watcher = multiprocessing.Process(target=sampler, args=(pid, budget_kib, cap_kib, stop_sampler, peaks_in),
                                      daemon=True)
    watcher.start()

    out = flood(args, pid)

    stop_chat.send("stop")
    chat_result = chat_out.recv() if chat_out.poll(30) else (0, -1, [], -1)
    hwm = kib(pid, "VmHWM")
    hub_cpu_s = -1.0
    try:
        hub_cpu_s = hub_cpu(pid)
    except OSError:
        pass
    # Close the flooders still open and see what the hub gives back.
    closed_at = time.monotonic()
    for entry in out["open"]:
        entry[0].close()
    time.sleep(3)
    rss_after = kib(pid, "VmRSS")
    stop_sampler.set()
    peak, over_at, under_at, killed = peaks_out.recv() if peaks_out.poll(10) else (-1, None, None, False)
    chatter.join(5)
    watcher.join(5)

    started = out["started"]
    all_closed = not out["open"]
    all_closed_at = out["last_close"] if all_closed and out["last_close"] else None
    # The episode over the budget ends when the hub is back under for good,
    # or when every flooder has been closed, whichever comes first; one
    # that lasts until the tool closes the flooders is bounded by the phase.
    if over_at is None:
        over_s, ended_by = 0.0, "never over"
    else:
        ends = [(t, why) for t, why in ((under_at, "back under"), (all_closed_at, "all closed"))
                if t and t <= closed_at]
        if ends:
            end, ended_by = min(ends)
        else:
            end, ended_by = out["ended"], "still over at the phase's end"
        over_s = max(0.0, end - over_at)
    # When the hub came back under once the tool had closed what was open.
    under_after_close = under_at - closed_at if under_at and under_at > closed_at else -1
    sent, lost, latencies, chat_closed = chat_result
    lat = sorted(latencies)
    p50 = statistics.median(lat) if lat else -1
    p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else -1
    worst = lat[-1] if lat else -1
    sent_s = out["sent_at"] - started if out["sent_at"] else -1
    phase_s = out["ended"] - started
    over_at_s = over_at - started if over_at else -1
    all_closed_s = all_closed_at - started if all_closed_at else -1
    print(f"flooders: {args.connections} x {args.repeats} '$Version|' ({args.repeats * 9 / 1e6:.2f} MB each); "
          f"askers: {args.askers} x {args.asker_repeats} '$GetNickList|'; all sent after {sent_s:.2f} s, "
          f"phase {phase_s:.2f} s" + ("; TIMED OUT" if out["timed_out"] else ""))
    print(f"closed by the hub: {out['closed']['flooder']} of {args.connections} flooders, "
          f"{out['closed']['asker']} of {args.askers} askers"
          + (f"; all closed {all_closed_s:.2f} s into the phase" if all_closed_at else ""))
    print(f"hub VmRSS before: {rss_base / 1024:.1f} MiB, peak sampled {peak / 1024:.1f} MiB, VmHWM {hwm / 1024:.1f} MiB"
          f", {rss_after / 1024:.1f} MiB 3 s after the tool closed the flooders"
          + (f"; KILLED past the cap of {args.cap_mib} MiB" if killed else ""))
    print(f"over the budget ({args.budget_mib} MiB): " + (
        f"from {over_at_s:.2f} s into the phase for {over_s:.2f} s ({ended_by})" if over_at else "never")
        + (f"; back under {under_after_close:.2f} s after the tool closed the flooders" if under_after_close >= 0 else ""))
    print(f"ordinary users: {sent} lines sent, {lost} lost or out of order, {chat_closed} closed; latency "
          f"median {p50:.1f} ms, p99 {p99:.1f} ms, max {worst:.1f} ms over {len(lat)} receipts")
    if args.csv:
        row = (args.label, args.connections, args.repeats, args.askers, args.asker_repeats, f"{phase_s:.3f}",
               f"{sent_s:.3f}", rss_base, peak, hwm, f"{over_at_s:.3f}", f"{over_s:.3f}",
               ended_by.replace(" ", "_"), f"{under_after_close:.3f}",
               out["closed"]["flooder"], out["closed"]["asker"], f"{all_closed_s:.3f}", rss_after, sent, lost,
               f"{p50:.2f}", f"{p99:.2f}", f"{worst:.2f}", chat_closed, int(killed), f"{hub_cpu_s:.2f}",
               int(out["timed_out"]))
        new = not os.path.exists(args.csv) or os.path.getsize(args.csv) == 0
        with open(args.csv, "a") as f:
            if new:
                f.write(COLUMNS + "\n")
            f.write(",".join(str(v) for v in row) + "\n")
    failed = [what for what, bad in (("chat lost", lost != 0), ("an ordinary user was closed", chat_closed != 0),
                                     ("hub killed past the cap", killed), ("timed out", out["timed_out"])) if bad]
    if failed:
        print("FAILED: " + "; ".join(failed))
    return 3 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
