#!/usr/bin/env bash
# The budget point, hub against hub: each run starts a fresh hub, runs
# unfinished_input.py against it and stops it. The hubs take turns (first,
# second, first, second...), so both meet the same machine. Medians and the
# spread go to a table. See bench/README.md, "Unfinished commands inside the
# budget".
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/tools/budget_point.sh [options] NAME=HUB [NAME=HUB...] [-- TOOL-OPTIONS]
  NAME=HUB          a label and the hub binary to run under it
  --runs N          runs per hub (default 3)
  --hub-cpu N       the CPU every hub is pinned to (default: the last allowed)
  --tool-cpus LIST  the CPUs the tool runs on (default: all the others allowed)
  --out DIR         where results go (default bench/results)
  TOOL-OPTIONS      passed on to unfinished_input.py (--connections, --readers...)
EOF
}

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
OUT=$ROOT/bench/results
RUNS=3
HUB_CPU=""
TOOL_CPUS=""
ARGS=("$@")
parse_turns budget_point.sh "$@"

# A private network namespace: its own loopback and port 411, so no other
# hub on the machine is hit or in the way.
in_private_netns TAVRINO_BUDGET_IN_NETNS "$0" "${ARGS[@]}"
# The holders all connect at once. With the namespace's default queue of
# 4,096, the rest of their SYNs are dropped and retried a second or more
# later, and the closes would follow the kernel's retries instead of the
# hub's work. These settings belong to this namespace only.
sysctl -q -w net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 \
  || echo "budget_point.sh: could not raise the listen queue; holders may be retried" >&2

NOFILE=$(raised_nofile)
[ "$NOFILE" = 1048576 ] || echo "budget_point.sh: descriptor limit cannot be raised; hub and tool get $NOFILE" >&2

mapfile -t ALLOWED < <(allowed_cpus)
[ -n "$HUB_CPU" ] || HUB_CPU=${ALLOWED[-1]}
[ -n "$TOOL_CPUS" ] || TOOL_CPUS=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$HUB_CPU" | paste -sd, -)
echo "budget_point.sh: hubs on CPU $HUB_CPU, the tool on $TOOL_CPUS, $RUNS runs each, in turn"

run_turns budget unfinished_input.py 900

python3 - "$CSV" "$ROOT/bench/tools" >"$TABLE" <<'EOF'
import csv, sys
sys.path.insert(0, sys.argv[2])
from median_table import medians
rows = list(csv.DictReader(open(sys.argv[1])))
shown = [("first_close_s", "first close, s into the phase", 1), ("episode_s", "first to last close, s", 1),
         ("episode_cpu_s", "hub CPU in it, s", 1), ("phase_s", "holder phase, s", 1),
         ("phase_cpu_s", "hub CPU in the phase, s", 1), ("holders_closed", "holders closed", 1),
         ("readers_closed", "readers closed", 1), ("last_reader_close_ms", "last reader close, ms after the first", 1),
         ("rss_first_close_kib", "VmRSS at the first close, MiB", 1 / 1024), ("vmhwm_kib", "peak VmHWM, MiB", 1 / 1024)]
medians(rows, shown, 3)
lost = [r["label"] for r in rows if r["chat_before"] != "1" or r["chat_after"] != "1" or r["newcomer"] != "1"]
print(f"\nRuns with a loss or a failed newcomer: {', '.join(lost) if lost else 'none'}.")
over = [r["label"] for r in rows if float(r["vmhwm_kib"]) >= (256 + 64) * 1024]
print(f"Runs whose peak passed the budget + 64 MiB: {', '.join(over) if over else 'none'}.")
EOF
echo "results: $CSV, $TEXT, $TABLE"
cat "$TABLE"
