#!/usr/bin/env bash
# The delivery points of a round, over the emulated link and on loopback, for
# one hub binary beside one relay binary: run.sh twice (hub and relay taking
# turns within each point), then one Markdown file with each point's medians
# and ranges and, over the link, the segments the server sent per MB. See
# bench/README.md, "Before this round, at 8169ba2".
set -euo pipefail

usage() {
  cat <<'EOF2'
usage: bench/tools/link_points.sh [options] HUB RELAY
  HUB, RELAY         the hub and the bare relay binaries to measure
  --runs N           runs per point and server (default 3)
  --link D,J,L       the link's delay and jitter each way (ms) and loss (%) (default 25,5,0)
  --only GROUPS      run.sh groups, both runs (default fanout,rate,login,pm)
  --link-cpus LIST   CPUs for the link run: the last for the server, the three
                     below it for the link, the rest for the bench (default 8-14)
  --loop-cpus LIST   CPUs for the loopback run: the last for the server, the
                     rest for the bench (default 8-11,14)
  --no-loopback      only the link run
  --out DIR          where results go (default bench/results)
Measures, per point: over the link (root; vde2) chat at full rate
(deliveries/s), p99 latency at 100, 300 and 1,000 lines/s, the 5,000-login
storm's time and the segments the server sent per MB, the private-message
round trip's p99; on loopback the same groups' points. Results:
points-STAMP.md, beside run.sh's own files of each run (named in it).
EOF2
}

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RUNS=3
LINK=25,5,0
ONLY=fanout,rate,login,pm
LINK_SET=8-14
LOOP_SET=8-11,14
LOOPBACK=1
OUT=$ROOT/bench/results
BINS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=$2; shift ;;
    --link) LINK=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --link-cpus) LINK_SET=$2; shift ;;
    --loop-cpus) LOOP_SET=$2; shift ;;
    --no-loopback) LOOPBACK=0 ;;
    --out) OUT=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "link_points.sh: unknown option $1" >&2; usage >&2; exit 64 ;;
    *) BINS+=("$(realpath "$1")") ;;
  esac
  shift
done
[ "${#BINS[@]}" = 2 ] || { usage >&2; exit 64; }
for b in "${BINS[@]}"; do [ -x "$b" ] || { echo "link_points.sh: no binary at $b" >&2; exit 1; }; done
mkdir -p "$OUT"
STAMP=$(date +%Y%m%d-%H%M%S)
REPORT=$OUT/points-$STAMP.md

# run_set LABEL CPUS RUN.SH-ARGS...: runs run.sh and prints its stamp.
run_set() {
  local label=$1 cpus=$2 log
  shift 2
  log=$(mktemp /tmp/link-points-XXXXXX.log)
  echo "== $label: taskset -c $cpus bench/run.sh $*" >&2
  # run.sh bounds every run itself; the timeout is only the backstop.
  timeout -k 30 10800 taskset -c "$cpus" "$ROOT/bench/run.sh" --no-build --hub "${BINS[0]}" --relay "${BINS[1]}" \
    --runs "$RUNS" --only "$ONLY" --out "$OUT" "$@" 2>&1 | tee "$log" >&2
  sed -n 's/^results: .*bench-\(.*\)\.csv$/\1/p' "$log" | head -1
  rm -f "$log"
}

{
  echo "# Delivery points: ${BINS[0]} beside ${BINS[1]}"
  echo
  echo "$RUNS runs per point and server, taking turns; medians and the runs' range."
} >"$REPORT"

link_stamp=$(run_set "over the link $LINK" "$LINK_SET" --link "$LINK")
{
  echo
  echo "## Over the link ($LINK): bench/run.sh --link $LINK --only $ONLY --runs $RUNS (results *-$link_stamp.*)"
  echo
  cat "$OUT/link-$link_stamp.txt"
  echo
  python3 "$ROOT/bench/tools/spread.py" "$OUT/bench-$link_stamp.csv"
  echo
  echo "What the server sent, from its namespace's TCP counters:"
  echo
  python3 "$ROOT/bench/tools/link_segments.py" "$OUT/link-$link_stamp.csv" "$OUT/bench-$link_stamp.csv"
} >>"$REPORT"

if [ "$LOOPBACK" = 1 ]; then
  loop_stamp=$(run_set "on loopback" "$LOOP_SET")
  {
    echo
    echo "## On loopback: bench/run.sh --only $ONLY --runs $RUNS (results *-$loop_stamp.*)"
    echo
    python3 "$ROOT/bench/tools/spread.py" "$OUT/bench-$loop_stamp.csv"
  } >>"$REPORT"
fi
echo "report: $REPORT"
cat "$REPORT"
