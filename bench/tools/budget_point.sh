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
NAMES=()
HUBS=()
TOOL_ARGS=()
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=$2; shift ;;
    --hub-cpu) HUB_CPU=$2; shift ;;
    --tool-cpus) TOOL_CPUS=$2; shift ;;
    --out) OUT=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; TOOL_ARGS=("$@"); break ;;
    *=*) NAMES+=("${1%%=*}"); HUBS+=("$(realpath "${1#*=}")") ;;
    *) echo "budget_point.sh: unknown argument $1" >&2; usage >&2; exit 64 ;;
  esac
  shift
done
case "$RUNS" in ''|*[!0-9]*|0) echo "budget_point.sh: --runs needs a positive number" >&2; exit 64 ;; esac
[ "${#HUBS[@]}" -gt 0 ] || { usage >&2; exit 64; }
for hub in "${HUBS[@]}"; do [ -x "$hub" ] || { echo "budget_point.sh: no hub at $hub" >&2; exit 1; }; done

# A private network namespace: its own loopback and port 411, so no other
# hub on the machine is hit or in the way.
if [ -z "${TAVRINO_BUDGET_IN_NETNS:-}" ]; then
  USERNS=()
  [ "$(id -u)" = 0 ] || USERNS=(--map-root-user)
  exec env TAVRINO_BUDGET_IN_NETNS=1 unshare --net "${USERNS[@]}" -- "$0" "${ARGS[@]}"
fi
ip link set lo up
# The holders all connect at once. With the namespace's default queue of
# 4,096, the rest of their SYNs are dropped and retried a second or more
# later, and the closes would follow the kernel's retries instead of the
# hub's work. These settings belong to this namespace only.
sysctl -q -w net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 \
  || echo "budget_point.sh: could not raise the listen queue; holders may be retried" >&2

NOFILE=1048576
if ! prlimit --nofile=$NOFILE:$NOFILE true 2>/dev/null; then
  NOFILE=$(ulimit -Hn)
  echo "budget_point.sh: descriptor limit cannot be raised; hub and tool get $NOFILE" >&2
fi

mapfile -t ALLOWED < <(allowed_cpus)
[ -n "$HUB_CPU" ] || HUB_CPU=${ALLOWED[-1]}
[ -n "$TOOL_CPUS" ] || TOOL_CPUS=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$HUB_CPU" | paste -sd, -)
echo "budget_point.sh: hubs on CPU $HUB_CPU, the tool on $TOOL_CPUS, $RUNS runs each, in turn"

STAMP=$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT"
CSV=$OUT/budget-$STAMP.csv
TEXT=$OUT/budget-$STAMP.txt
TABLE=$OUT/budget-table-$STAMP.md
LOGS=$(mktemp -d /tmp/budget-logs-XXXXXX)

HUB_PID=""
stop_hub() {
  [ -n "$HUB_PID" ] || return 0
  stop_child "$HUB_PID"
  HUB_PID=""
}
trap stop_hub EXIT
trap 'exit 130' INT TERM

listening() { ss -Hltn "sport = :411" | grep -q .; }

for run in $(seq "$RUNS"); do
  for i in "${!HUBS[@]}"; do
    name=${NAMES[$i]}
    log=$LOGS/$run-$name
    if listening; then echo "budget_point.sh: port 411 is taken in this namespace" >&2; exit 1; fi
    taskset -c "$HUB_CPU" prlimit --nofile=$NOFILE:$NOFILE "${HUBS[$i]}" >"$log.hub.log" 2>&1 &
    HUB_PID=$!
    for _ in $(seq 100); do
      kill -0 "$HUB_PID" 2>/dev/null || { echo "budget_point.sh: $name exited at start, see $log.hub.log" >&2; exit 1; }
      listening && break
      sleep 0.05
    done
    listening || { echo "budget_point.sh: $name does not listen on 411" >&2; exit 1; }
    echo "== run $run, $name (${HUBS[$i]})" | tee -a "$TEXT"
    # The tool bounds its own waits; timeout is only the backstop.
    timeout -k 10 900 taskset -c "$TOOL_CPUS" prlimit --nofile=$NOFILE:$NOFILE \
      python3 "$ROOT/bench/tools/unfinished_input.py" "$HUB_PID" --csv "$CSV" --label "$name" \
      "${TOOL_ARGS[@]}" 2>&1 | tee -a "$TEXT" || echo "(the tool found a loss or a check failed: see above)" | tee -a "$TEXT"
    stop_hub
    # The hub echoes the chat to its console: keep only its end.
    tail -n 50 "$log.hub.log" >"$log.hub.tail" && mv "$log.hub.tail" "$log.hub.log"
  done
done

python3 - "$CSV" >"$TABLE" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1])))
shown = [("first_close_s", "first close, s into the phase", 1), ("episode_s", "first to last close, s", 1),
         ("episode_cpu_s", "hub CPU in it, s", 1), ("phase_s", "holder phase, s", 1),
         ("phase_cpu_s", "hub CPU in the phase, s", 1), ("holders_closed", "holders closed", 1),
         ("readers_closed", "readers closed", 1), ("last_reader_close_ms", "last reader close, ms after the first", 1),
         ("rss_first_close_kib", "VmRSS at the first close, MiB", 1 / 1024), ("vmhwm_kib", "peak VmHWM, MiB", 1 / 1024)]
labels = list(dict.fromkeys(r["label"] for r in rows))
print("| figure | " + " | ".join(f"{l}: median (runs)" for l in labels) + " |")
print("| --- |" + " ---: |" * len(labels))
for key, title, scale in shown:
    cells = []
    for label in labels:
        values = [round(float(r[key]) * scale, 3) for r in rows if r["label"] == label]
        runs = ", ".join(f"{v:g}" for v in values)
        cells.append(f"{statistics.median(values):g} ({runs})")
    print(f"| {title} | " + " | ".join(cells) + " |")
lost = [r["label"] for r in rows if r["chat_before"] != "1" or r["chat_after"] != "1" or r["newcomer"] != "1"]
print(f"\nRuns with a loss or a failed newcomer: {', '.join(lost) if lost else 'none'}.")
over = [r["label"] for r in rows if float(r["vmhwm_kib"]) >= (256 + 64) * 1024]
print(f"Runs whose peak passed the budget + 64 MiB: {', '.join(over) if over else 'none'}.")
EOF
echo "results: $CSV, $TEXT, $TABLE (hub logs in $LOGS)"
cat "$TABLE"
