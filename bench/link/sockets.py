#!/usr/bin/env python3
"""What the server's sockets hold and send, sampled from ss while a run goes on.

Usage: sockets.py NETNS PORT SECONDS [INTERVAL]

Run beside a benchmark run (link.sh gives NETNS, the server namespace's
file): every INTERVAL seconds (0.5) it reads `ss -tin` for the established
connections on PORT in that namespace and prints one line: connections,
the bytes the kernel holds that it has not sent (notsent, summed and the
largest), the bytes sent and not yet acknowledged, how many connections the
kernel calls application-limited (it had room to send and nothing to send),
and, over the connections seen in both this sample and the last, the bytes
and data segments sent meanwhile and so the bytes per segment. The last line
sums the run.
"""

import re
import subprocess
import sys
import time

FIELDS = {name: re.compile(rf"\b{name}:(\d+)") for name in
          ("notsent", "unacked", "bytes_sent", "bytes_retrans", "data_segs_out", "cwnd")}


def sample(netns, port):
    out = subprocess.run(["nsenter", f"--net={netns}", "--", "ss", "-tinH", "state", "established",
                          f"( sport = :{port} )"], capture_output=True, text=True, timeout=30).stdout
    sockets = {}
    key = None
    for line in out.splitlines():
        if not line.startswith(("\t", " ")):
            parts = line.split()
            key = (parts[2], parts[3]) if len(parts) >= 4 else None
            continue
        if key is None:
            continue
        info = {name: int(m.group(1)) if (m := rx.search(line)) else 0 for name, rx in FIELDS.items()}
        info["app_limited"] = " app_limited" in line
        sockets[key] = info
    return sockets


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 64
    netns, port, seconds = argv[1], int(argv[2]), float(argv[3])
    interval = float(argv[4]) if len(argv) > 4 else 0.5
    end = time.monotonic() + seconds
    last = {}
    total_bytes = total_segs = total_retrans = 0
    print("t_s conns notsent_sum notsent_max unacked_sum app_limited bytes_sent segs_sent bytes_per_seg")
    start = time.monotonic()
    while time.monotonic() < end:
        now = sample(netns, port)
        sent = segs = retrans = 0
        for key, info in now.items():
            before = last.get(key)
            if before:
                sent += info["bytes_sent"] - before["bytes_sent"]
                segs += info["data_segs_out"] - before["data_segs_out"]
                retrans += info["bytes_retrans"] - before["bytes_retrans"]
        total_bytes += sent
        total_segs += segs
        total_retrans += retrans
        notsent = [i["notsent"] for i in now.values()]
        print(f"{time.monotonic() - start:.1f} {len(now)} {sum(notsent)} {max(notsent, default=0)} "
              f"{sum(i['unacked'] for i in now.values())} {sum(i['app_limited'] for i in now.values())} "
              f"{sent} {segs} {sent / segs if segs else 0:.0f}", flush=True)
        last = now
        time.sleep(interval)
    print(f"total bytes_sent {total_bytes} data_segs {total_segs} bytes_per_seg "
          f"{total_bytes / total_segs if total_segs else 0:.0f} retrans_bytes {total_retrans}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
