#!/usr/bin/env python3
"""Connections that each hold most of a command and never finish it, beside
ordinary users who chat and silent readers who hold shared chat, against a
hub on 127.0.0.1:411.

    bench/tools/unfinished_input.py HUB_PID [--connections 15000] [--bytes 65000]
        [--readers 50] [--chat-bytes 4000000] [--csv FILE --label NAME]

First alice and bob log in, then the silent readers, each with a small
receive buffer, who read nothing after their login. Alice sends
--chat-bytes of chat, which she and bob read whole: the hub keeps it once,
shared by every reader's queue. Then the holders connect and each sends
--bytes with no "|". Past the budget the hub closes holders (and readers,
if it ranks them so) until what it holds fits again.

The over-budget stretch is timed from outside, by the closes: the hub
makes its first close in the same step as it reads the first byte past
the budget, and after its last one nothing it read went past it again. A
budget close is abortive, so each closed socket gets a reset at once; the
tool watches for those apart from its sends and notes each within the
longest time it spent between two looks (printed). The hub's CPU
(utime+stime) is read at the first and the last close, and over the whole
holder phase, which ends when everything is sent and the hub has used no
CPU for a second.

Then: how many holders and readers the hub closed (a reader's close is its
reset, checked against alice's $Quit lines and the newcomer's nick list),
the hub's peak VmHWM against the budget, and whether the ordinary users and
a newcomer lost anything. With --csv, the figures are appended as one line.
Every wait is bounded; run it inside a private network namespace with a
descriptor limit above the connection count (bench/tools/budget_point.sh
does both).
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

BUDGET = 256 * 1024 * 1024
# Past this the hub closes a reader for its own queue, whatever the budget.
MAX_QUEUED = 8 * 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")
COLUMNS = ("label,connections,bytes,readers,chat_bytes,reader_left_min_b,sent_s,first_close_s,"
           "episode_s,episode_cpu_s,phase_s,phase_cpu_s,holders_closed,refused,readers_closed,"
           "readers_quit,readers_listed,last_reader_close_ms,poll_gap_ms,"
           "rss_base_kib,rss_chat_kib,vmhwm_kib,chat_before,chat_after,newcomer,timed_out,"
           "retrans_segs,mem_pressures,prunes,rcvq_drops,machine_tcp_peak_kib,rss_first_close_kib")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def hub_cpu(pid):
    """The hub's user and system time so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def tcp_counters():
    """This namespace's TCP counters that say the kernel got in the way:
    segments sent again, memory pressure, receive queues pruned."""
    wanted = {"RetransSegs", "TCPMemoryPressures", "PruneCalled", "RcvPruned", "TCPRcvQDrop"}
    found = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            for name, value in zip(names.split()[1:], values.split()[1:]):
                if name in wanted:
                    found[name] = int(value)
    return found


def kernel_tcp_kib():
    """TCP memory of the whole machine (every namespace), in KiB."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
    return -1


def bytes_received(s):
    # struct tcp_info: tcpi_bytes_received is the u64 at offset 128.
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    return struct.unpack_from("Q", info, 128)[0] if len(info) >= 136 else -1


def login(nick, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", 411))
    s.sendall(f"$Supports NoHello|$Key x|$ValidateNick {nick}|".encode())
    got = b""
    deadline = time.time() + 10
    while f"$Hello {nick}|".encode() not in got and time.time() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return s


def read_until(s, wanted, seconds=30):
    got = bytearray()
    s.settimeout(0.5)
    deadline = time.time() + seconds
    while not got.endswith(wanted) and time.time() < deadline:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


def chat(speaker, nick, listener, lines):
    sent = b"".join(f"<{nick}> line {i}|".encode() for i in range(lines))
    speaker.sendall(sent)
    return read_until(listener, sent).endswith(sent) and read_until(speaker, sent).endswith(sent)


def flood(speaker, nick, listeners, total, line_bytes, seconds=60):
    """Sends about total bytes of chat from speaker while every listener
    (speaker included) reads; true when each got all of it."""
    head = f"<{nick}> ".encode()
    count = max(1, total // line_bytes)
    filler = b"c" * max(1, line_bytes - len(head) - 9)
    data = b"".join(head + b"%07d " % i + filler + b"|" for i in range(count))
    view = memoryview(data)
    got = {s.fileno(): bytearray() for s in listeners}
    for s in listeners:
        s.setblocking(False)
    poller = select.epoll()
    for s in listeners:
        poller.register(s.fileno(), select.EPOLLIN | (select.EPOLLOUT if s is speaker else 0))
    sockets = {s.fileno(): s for s in listeners}
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if sent == len(data) and all(len(g) >= len(data) and g.endswith(data) for g in got.values()):
                return True, len(data)
            for fd, events in poller.poll(0.5):
                s = sockets[fd]
                try:
                    if events & select.EPOLLIN:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            return False, len(data)
                        got[fd] += chunk
                    if events & select.EPOLLOUT and sent < len(data):
                        sent += s.send(view[sent:sent + (1 << 20)])
                        if sent == len(data):
                            poller.modify(fd, select.EPOLLIN)
                except (BlockingIOError, InterruptedError):
                    pass
        return False, len(data)
    finally:
        poller.close()
        for s in listeners:
            s.setblocking(True)


def nick_list(s, seconds=10):
    s.sendall(b"$GetNickList|")
    got = bytearray()
    s.settimeout(0.5)
    deadline = time.time() + seconds
    while time.time() < deadline:
        at = got.find(b"$NickList ")
        if at >= 0 and got.find(b"|", at) >= 0:
            return bytes(got[at + 10:got.find(b"|", at)]).decode(errors="replace").split("$$")
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
    return None


def hold(pid, args, readers, alice):
    """The holder phase: opens the holders, sends their bytes, notes every
    close, and returns the figures once the hub is idle."""
    payload = memoryview(b"x" * args.bytes)
    # Two watches: closes (and alice's lines) in one, room to send in the
    # other, which the first watches as one more descriptor. The first one's
    # ready list then holds only what just happened, so a reset is seen at
    # its next poll, not behind thousands of holders ready for more bytes.
    watch = select.epoll()
    sends = select.epoll()
    watch.register(sends.fileno(), select.EPOLLIN)
    holders = {}
    reader_fds = {s.fileno(): s for s in readers}
    alice.setblocking(False)
    watch.register(alice.fileno(), select.EPOLLIN)
    for s in readers:
        # No EPOLLIN: a reader never reads; its reset still shows.
        watch.register(s.fileno(), select.EPOLLRDHUP)
    out = {"refused": 0, "holder_closes": [], "reader_closes": [], "alice": bytearray()}
    counters = tcp_counters()
    tcp_peak = kernel_tcp_kib()
    cpu_start = hub_cpu(pid)
    started = time.monotonic()
    for _ in range(args.connections):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 411))
        holders[s.fileno()] = [s, 0, True]  # socket, bytes sent, still sending
        # The hub's $Lock is left unread: nothing here needs it.
        watch.register(s.fileno(), select.EPOLLRDHUP)
        sends.register(s.fileno(), select.EPOLLOUT)
    unsent = args.connections
    sent_at = None
    first_cpu = last_cpu = None
    first_rss = -1
    cpu_seen, cpu_changed = cpu_start, started
    next_sample = started
    # The longest time between two polls of the close watch once closes
    # began: how late a close may be timed.
    gap = 0.0
    deadline = started + args.seconds
    now = started
    timed_out = True
    while now < deadline:
        if first_cpu is not None:
            gap = max(gap, time.monotonic() - now)
        events = watch.poll(0.05)
        now = time.monotonic()
        closed = 0
        room = False
        for fd, events_of in events:
            entry = holders.get(fd)
            if entry is not None:
                if entry[2]:
                    entry[2] = False
                    unsent -= 1
                    sends.unregister(fd)
                if entry[1] == 0:
                    out["refused"] += 1  # never got in: not the budget's doing
                else:
                    out["holder_closes"].append(now)
                    closed += 1
                watch.unregister(fd)
                entry[0].close()
                del holders[fd]
            elif fd in reader_fds:
                out["reader_closes"].append(now)
                closed += 1
                watch.unregister(fd)
                del reader_fds[fd]
            elif fd == alice.fileno():
                try:
                    chunk = alice.recv(1 << 20)
                except (BlockingIOError, InterruptedError):
                    chunk = None
                if chunk:
                    out["alice"] += chunk
                elif chunk == b"":
                    watch.unregister(fd)  # alice closed: the after-check says so
            elif fd == sends.fileno():
                room = True
        if closed:
            last_cpu = hub_cpu(pid)
            if first_cpu is None:
                first_cpu = last_cpu
                first_rss = status_kib(pid, "VmRSS")
        # Small batches: each send copies up to --bytes, and the close watch
        # waits for the batch.
        for fd, _ in sends.poll(0, 16) if room else ():
            entry = holders.get(fd)
            if entry is None or not entry[2]:
                continue
            try:
                entry[1] += entry[0].send(payload[entry[1]:])
                done = entry[1] == args.bytes
            except (BlockingIOError, InterruptedError):
                done = False
            except OSError:
                done = True  # reset: the close watch counts it
            if done:
                entry[2] = False
                unsent -= 1
                sends.unregister(fd)
        if unsent == 0 and sent_at is None:
            sent_at = now
        if now >= next_sample:
            next_sample = now + 0.2
            tcp_peak = max(tcp_peak, kernel_tcp_kib())
            cpu = hub_cpu(pid)
            if cpu != cpu_seen:
                cpu_seen, cpu_changed = cpu, now
            closes = out["holder_closes"] + out["reader_closes"]
            last_close = max(closes) if closes else started
            if unsent == 0 and now - cpu_changed >= 1.0 and now - last_close >= 1.0:
                timed_out = False
                break
    watch.close()
    sends.close()
    after = tcp_counters()
    out["kernel"] = {name: after[name] - counters.get(name, 0) for name in after}
    out.update(tcp_peak=tcp_peak, started=started, sent_at=sent_at, cpu_start=cpu_start, cpu_end=cpu_seen,
               idle_at=cpu_changed, first_cpu=first_cpu, first_rss=first_rss, last_cpu=last_cpu, gap=gap,
               timed_out=timed_out, open_holders=len(holders))
    alice.setblocking(True)
    for entry in holders.values():
        entry[0].close()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hub_pid", type=int)
    parser.add_argument("--connections", type=int, default=15000)
    parser.add_argument("--bytes", type=int, default=65000)
    parser.add_argument("--readers", type=int, default=50, help="silent readers of shared chat")
    parser.add_argument("--chat-bytes", type=int, default=4_000_000,
                        help="chat sent before the holders; each reader holds nearly all of it")
    parser.add_argument("--line-bytes", type=int, default=4000)
    parser.add_argument("--reader-rcvbuf", type=int, default=4096)
    parser.add_argument("--seconds", type=float, default=300, help="bound on the holder phase")
    parser.add_argument("--csv", help="append the figures to this file")
    parser.add_argument("--label", default="hub")
    args = parser.parse_args()
    if args.readers and not 64 * 1024 < args.chat_bytes < MAX_QUEUED:
        parser.error("--chat-bytes must be above 64 KiB and below the 8 MiB a queue may hold")
    pid = args.hub_pid

    alice = login("alice")
    bob = login("bob")
    readers = [login(f"reader{i}", args.reader_rcvbuf) for i in range(args.readers)]
    rss_base = status_kib(pid, "VmRSS")
    chat_ok = chat(alice, "alice", bob, 1000)
    left_min, chat_sent = -1, 0
    if readers:
        taken_before = [bytes_received(s) for s in readers]
        flood_ok, chat_sent = flood(alice, "alice", [alice, bob], args.chat_bytes, args.line_bytes)
        chat_ok = chat_ok and flood_ok
        time.sleep(0.5)  # what the kernel still passes on to the readers
        # What each reader's kernel took of the chat; the hub holds the rest
        # (all but the 16 KiB its own kernel may keep unsent).
        left_min = min(chat_sent - (bytes_received(s) - b) for s, b in zip(readers, taken_before))
    rss_chat = status_kib(pid, "VmRSS")

    out = hold(pid, args, readers, alice)

    peak = status_kib(pid, "VmHWM")
    after_ok = chat(bob, "bob", alice, 1000)
    carol = login("carol")
    listed = nick_list(carol)
    readers_listed = sum(1 for nick in listed if nick.startswith("reader")) if listed is not None else -1
    carol_ok = chat(carol, "carol", alice, 10) and listed is not None

    closes = sorted(out["holder_closes"] + out["reader_closes"])
    started = out["started"]
    first = closes[0] - started if closes else -1
    episode = closes[-1] - closes[0] if closes else 0
    episode_cpu = out["last_cpu"] - out["first_cpu"] if closes else 0
    # How soon after the first close the last reader went: at the start, or
    # late (closes seen in one poll share its time, so not which came first).
    readers_by = (max(out["reader_closes"]) - closes[0]) * 1000 if out["reader_closes"] else -1
    phase = out["idle_at"] - started
    phase_cpu = out["cpu_end"] - out["cpu_start"]
    sent = out["sent_at"] - started if out["sent_at"] else -1
    quits = bytes(out["alice"]).count(b"$Quit reader")
    print(f"holders: {args.connections} x {args.bytes} bytes, all sent after {sent:.2f} s; "
          f"closed by the hub: {len(out['holder_closes'])}, still open: {out['open_holders']}, "
          f"never got in: {out['refused']}")
    if readers:
        print(f"silent readers: {args.readers}, each left at least {left_min / 1e6:.2f} MB of "
              f"{chat_sent / 1e6:.2f} MB of chat in the hub; closed by the hub: {len(out['reader_closes'])}"
              + (f" (the last {readers_by:.1f} ms after the first close)" if readers_by >= 0 else "")
              + f", $Quit seen: {quits}, still listed: {readers_listed}")
    print(f"over the budget: first close {first:.3f} s into the phase, last {episode:.3f} s after the first, "
          f"hub CPU between them {episode_cpu:.2f} s; whole phase {phase:.2f} s, hub CPU {phase_cpu:.2f} s "
          f"(the tool's longest time between two polls {out['gap'] * 1000:.1f} ms)"
          + ("; TIMED OUT" if out["timed_out"] else ""))
    k = out["kernel"]
    print(f"kernel in this phase: {k.get('RetransSegs', -1)} segments sent again, "
          f"{k.get('TCPMemoryPressures', -1)} times under memory pressure, "
          f"{k.get('PruneCalled', -1)} prunes, {k.get('TCPRcvQDrop', -1)} receive drops; "
          f"TCP memory of the whole machine at most {out['tcp_peak'] / 1024:.0f} MiB")
    print(f"hub VmRSS before: {rss_base / 1024:.1f} MiB, after the chat: {rss_chat / 1024:.1f} MiB, "
          f"at the first close: {out['first_rss'] / 1024:.1f} MiB, peak VmHWM: {peak / 1024:.1f} MiB "
          f"(budget + 64 MiB = {(BUDGET >> 20) + 64} MiB)")
    print(f"ordinary users' chat before: {'whole' if chat_ok else 'LOST'}, after: {'whole' if after_ok else 'LOST'}; "
          f"newcomer: {'logged in and chatted' if carol_ok else 'FAILED'}")
    if args.csv:
        row = (args.label, args.connections, args.bytes, args.readers, chat_sent, left_min,
               f"{sent:.3f}", f"{first:.3f}", f"{episode:.3f}", f"{episode_cpu:.2f}", f"{phase:.3f}",
               f"{phase_cpu:.2f}", len(out["holder_closes"]), out["refused"], len(out["reader_closes"]), quits,
               readers_listed, f"{readers_by:.1f}", f"{out['gap'] * 1000:.1f}", rss_base, rss_chat, peak,
               int(chat_ok), int(after_ok), int(carol_ok), int(out["timed_out"]),
               k.get("RetransSegs", -1), k.get("TCPMemoryPressures", -1), k.get("PruneCalled", -1),
               k.get("TCPRcvQDrop", -1), out["tcp_peak"], out["first_rss"])
        new = not os.path.exists(args.csv) or os.path.getsize(args.csv) == 0
        with open(args.csv, "a") as f:
            if new:
                f.write(COLUMNS + "\n")
            f.write(",".join(str(v) for v in row) + "\n")
    failed = [what for what, bad in (("chat lost", not (chat_ok and after_ok)), ("newcomer failed", not carol_ok),
                                     ("timed out", out["timed_out"]),
                                     ("peak past the budget + 64 MiB", peak / 1024 >= (BUDGET >> 20) + 64)) if bad]
    if failed:
        print("FAILED: " + "; ".join(failed))
    return 3 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
