#!/usr/bin/env bash
# The answer flood, hub against hub: each run starts a fresh hub, runs
# answer_flood.py against it and stops it, the hubs taking turns. Medians
# and the runs' ranges go to a table. See bench/README.md, "Before this
# round, at 8169ba2".
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/tools/flood_point.sh [options] NAME=HUB [NAME=HUB...] [-- TOOL-OPTIONS]
  NAME=HUB          a label and the hub binary to run under it
  --runs N          runs per hub (default 3)
  --hub-cpu N       the CPU every hub is pinned to (default 14)
  --tool-cpus LIST  the CPUs the tool runs on (default 8-11)
  --out DIR         where results go (default bench/results)
  TOOL-OPTIONS      passed on to answer_flood.py (--connections, --askers...)
Measures (answer_flood.py --help): the hub's peak memory while connections
that never read flood it with commands answered by a few bytes each, how
long it stays over its budget, whom it closes, and the chat latency and
losses of two ordinary users meanwhile. Results: flood-STAMP.csv (a line a
run), flood-STAMP.txt (what the tool printed), flood-table-STAMP.md.
EOF2
}

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
OUT=$ROOT/bench/results
RUNS=3
HUB_CPU=14
TOOL_CPUS=8-11
ARGS=("$@")
parse_turns flood_point.sh "$@"

in_private_netns TAVRINO_FLOOD_IN_NETNS "$0" "${ARGS[@]}"
NOFILE=$(raised_nofile)
echo "flood_point.sh: hubs on CPU $HUB_CPU, the tool on $TOOL_CPUS, $RUNS runs each, in turn"

run_turns flood answer_flood.py 600

python3 - "$CSV" "$ROOT/bench/tools" >"$TABLE" <<'EOF2'
import collections, csv, sys
sys.path.insert(0, sys.argv[2])
from median_table import medians
rows = list(csv.DictReader(open(sys.argv[1])))
shown = [("rss_peak_kib", "peak VmRSS (sampled), MiB", 1 / 1024), ("vmhwm_kib", "VmHWM, MiB", 1 / 1024),
         ("over_at_s", "first over the budget, s into the phase", 1), ("over_s", "over the budget for, s", 1),
         ("under_after_close_s", "back under, s after the tool closed the flooders", 1),
         ("flooders_closed", "flooders closed", 1), ("askers_closed", "askers closed", 1),
         ("rss_after_kib", "VmRSS 3 s after the flooders left, MiB", 1 / 1024),
         ("chat_p50_ms", "chat latency median, ms", 1), ("chat_p99_ms", "chat latency p99, ms", 1),
         ("chat_max_ms", "chat latency max, ms", 1), ("chat_lost", "chat lines lost", 1),
         ("sent_s", "all flooding sent after, s", 1), ("phase_s", "phase, s", 1), ("hub_cpu_s", "hub CPU at the end, s", 1)]
labels = medians(rows, shown, 2)
for label in labels:
    mine = [r for r in rows if r["label"] == label]
    ends = collections.Counter(r["over_ended"].replace("_", " ") for r in mine)
    killed = sum(int(r["killed_at_cap"]) for r in mine)
    print(f"\n{label}: the episode over the budget ended: "
          + "; ".join(f"{why} ({n} of {len(mine)})" for why, n in ends.items())
          + f". Killed past the cap: {killed} of {len(mine)}.")
EOF2
echo "results: $CSV, $TEXT, $TABLE"
cat "$TABLE"
