#!/usr/bin/env bash
# Memory per idle user at several room sizes, servers taking turns: for each
# size, each run, each server, a fresh server gets N users logged in (paced,
# 200 in flight, then all at once) and held silent for 5 s; the bench's
# rss_per_user_b is what the server's resident memory grew by per user.
#
#   bench/tools/idle_rooms.sh [--runs N] [--out CSV] NAME=SERVER... -- SIZE...
#
# A SERVER is a hub binary, or `relay:PATH` for the bare relay (which takes
# its port as an argument). Runs in a private network namespace of its own;
# the servers on the last CPU allowed, the bench on the others.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
RUNS=3
OUT=$ROOT/bench/results/idle-rooms-$(date +%Y%m%d-%H%M%S).csv
BENCH=$ROOT/build/bench/loadgen/tavrino_bench
NAMES=(); SERVERS=(); SIZES=()
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=$2; shift ;;
    --out) OUT=$2; shift ;;
    --bench) BENCH=$2; shift ;;
    --) shift; SIZES=("$@"); break ;;
    *=*) NAMES+=("${1%%=*}"); SERVERS+=("${1#*=}") ;;
    *) echo "idle_rooms.sh: unknown argument $1" >&2; exit 64 ;;
  esac
  shift
done
[ "${#SERVERS[@]}" -gt 0 ] && [ "${#SIZES[@]}" -gt 0 ] || { echo "usage: idle_rooms.sh [--runs N] [--out CSV] NAME=SERVER... -- SIZE..." >&2; exit 64; }
if [ -z "${TAVRINO_IDLE_IN_NETNS:-}" ]; then
  exec env TAVRINO_IDLE_IN_NETNS=1 unshare --net -- "$0" "${ARGS[@]}"
fi
ip link set lo up
mapfile -t ALLOWED < <(allowed_cpus)
SERVER_CPU=${ALLOWED[-1]}
OTHERS=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$SERVER_CPU" | paste -sd, -)
NOFILE=$(ulimit -Hn)
PID=""
trap '[ -z "$PID" ] || stop_child "$PID"' EXIT
for size in "${SIZES[@]}"; do
  for run in $(seq "$RUNS"); do
    for i in "${!SERVERS[@]}"; do
      for mode in "" "--at-once"; do
        server=${SERVERS[$i]}
        for _ in $(seq 100); do ss -Hltn 'sport = :411' | grep -q . || break; sleep 0.1; done
        case "$server" in
          relay:*) taskset -c "$SERVER_CPU" prlimit --nofile="$NOFILE:$NOFILE" "${server#relay:}" 411 >/dev/null 2>&1 & ;;
          *) taskset -c "$SERVER_CPU" prlimit --nofile="$NOFILE:$NOFILE" "$server" >/dev/null 2>&1 & ;;
        esac
        PID=$!
        for _ in $(seq 100); do ss -Hltn 'sport = :411' | grep -q . && break; sleep 0.05; done
        timeout -k 10 600 taskset -c "$OTHERS" prlimit --nofile="$NOFILE:$NOFILE" "$BENCH" --scenario idle \
          --target "${NAMES[$i]}" --hub-pid "$PID" --users "$size" --seconds 5 --concurrency 200 $mode \
          --csv "$OUT" >/dev/null 2>&1 || echo "idle_rooms.sh: ${NAMES[$i]} at $size $mode did not finish" >&2
        stop_child "$PID"
        PID=""
      done
    done
  done
done
echo "results: $OUT"
