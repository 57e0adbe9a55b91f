#!/usr/bin/env python3
"""Writes the fuzz seeds from real client captures.

Usage: make_seeds.py CAPTURE_DIR OUT_DIR

CAPTURE_DIR holds one .txt capture per client (lines "TIME C>H b'...'" and
"TIME H>C b'...'"; "<EOF>" marks a close). Each seed is what intake_fuzz reads:
the client's bytes as sent, one read at a time, with a pass after each read.
One more seed replays all captured clients at once, interleaved by time, and
one per capture replays its refused second login ("recv b'...'" in comments).
Two more are made by hand (see SYNTHETIC).
"""
import ast
import pathlib
import re
import sys

ESCAPE = 0xFF
PASS = bytes([ESCAPE, 2])
CLOSE = bytes([ESCAPE, 3])
SETTLE = bytes([ESCAPE, 6])

# When each client connected, counted from the first one's connect: the time
# the first capture shows the next one's $Hello, less that client's own
# $ValidateNick time.
OFFSETS = {"eiskaltdcpp-daemon": 0.0, "ncdc": 0.733, "microdc2": 0.888}

LINE = re.compile(r"^\s*([0-9.]+) C>H (b'.*'|b\".*\"|<EOF>)\s*$")
REFUSED = re.compile(r"^#\s*[0-9.]+ recv (b'.*')\s*$")


FLOOD_64K = bytes([ESCAPE, 5 | 31 << 3])
STOP_READING = bytes([ESCAPE, 7])
# The driver's clock moves on 64 s: past every drain, lingering and login.
A_MINUTE_ON = bytes([ESCAPE, 1 | 31 << 3])

def speaker(index):
    return bytes([ESCAPE, index << 3])


# Seeds no capture holds: a command that never ends, a reader that stops
# while another user talks, a client whose login and close are both in
# before the hub adopts it, and endings that take time: a refused login that
# lingers, one that never logs in, a refusal behind a backlog its reader
# never reads.
SYNTHETIC = {
    "refused-and-silent": b"$ValidateNick a|" + PASS + speaker(1) + b"$ValidateNick a|" + PASS + A_MINUTE_ON
    + SETTLE,
    "stalled-drain": b"$ValidateNick a|" + PASS + speaker(1) + STOP_READING + b"$GetNickList|" + FLOOD_64K * 6
    + b"$ValidateNick a|" + PASS + A_MINUTE_ON + A_MINUTE_ON + SETTLE,
    "unterminated": b"$ValidateNick a|" + PASS + b"$MyINFO $ALL a " + FLOOD_64K + FLOOD_64K + SETTLE,
    "stalled-reader": bytes([ESCAPE, 1 << 3]) + b"$ValidateNick b|" + PASS + STOP_READING
    + bytes([ESCAPE, 0]) + b"$ValidateNick a|" + PASS + b"<a> hello there|" + FLOOD_64K + SETTLE,
    "sent-and-gone": b"$ValidateNick a|" + PASS + b"$ValidateNick quick|<quick> bye|" + bytes([ESCAPE, 4 | 3 << 3])
    + SETTLE,
}


def literal(data):
    # 0xFF is the escape; a literal one is written 0xFF 0xFF.
    return data.replace(bytes([ESCAPE]), bytes([ESCAPE, ESCAPE]))


def reads(path):
    """(time, bytes or None for a close) for each client-to-hub read."""
    out = []
    for line in path.read_text(encoding="ascii").splitlines():
        m = LINE.match(line)
        if m:
            out.append((float(m.group(1)), None if m.group(2) == "<EOF>" else ast.literal_eval(m.group(2))))
    return out


def session(events):
    seed = b""
    for _, data in events:
        seed += CLOSE if data is None else literal(data) + PASS
    return seed + SETTLE


def main():
    captures = sorted(pathlib.Path(sys.argv[1]).glob("*.txt"))
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    together = []
    for index, path in enumerate(captures):
        name = path.stem
        events = reads(path)
        (out / f"{name}-session").write_bytes(session(events))
        offset = OFFSETS.get(name, 0.7 * index)
        together += [(t + offset, index, data) for t, data in events]
        refused = [ast.literal_eval(m.group(1)) for m in map(REFUSED.match, path.read_text().splitlines()) if m]
        if refused:
            # The first holder takes the nick, the second asks for it too.
            login = literal(refused[0])
            (out / f"{name}-refused").write_bytes(login + PASS + speaker(1) + login + SETTLE)
    seed = b""
    for _, index, data in sorted(together, key=lambda e: (e[0], e[1])):
        seed += speaker(index) + (CLOSE if data is None else literal(data) + PASS)
    (out / "all-clients").write_bytes(seed + SETTLE)
    for name, seed in SYNTHETIC.items():
        (out / name).write_bytes(seed)


if __name__ == "__main__":
    main()
