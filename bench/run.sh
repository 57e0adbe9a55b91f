#!/usr/bin/env bash
# Measures the hub against the bare relay, point by point: each point runs
# against a freshly started hub, then a freshly started relay, RUNS times;
# medians go to the summary, hub/relay ratios to the screen, and every point
# to a PNG chart (bench/chart.sh). See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [options]
  --quick           a small subset: fewer and smaller points, 3 runs, shorter phases
  --only GROUPS     comma list of: fanout,rate,login,atonce,pm,info,idle,silent,
                    departures
                    (default: all); also, only when named: infostorm (5,000
                    logins that each ask $GetINFO of everyone listed)
  --runs N          runs per point and server (default 5; --quick: 3)
  --targets LIST    hub,relay (default both)
  --silent-seconds T  length of each silent point's measured phase (default 15)
  --server-cpu N    the CPU the server under test (hub or relay) is pinned to
                    (default: the last one this script may run on, as taskset
                    or a cgroup allows); the bench gets all the others allowed
  --no-pin          pin nothing
  --strace          also count the servers' write calls per delivered line
                    (1,000 users, max rate and 1,000 lines/s, under strace -c;
                    strace slows every call, so writes batch more than they would)
  --perf            the same counts from perf stat's syscall tracepoints,
                    which barely slow the server
  --no-build        use the binaries already built
  --build-dir DIR   build tree to build and run from (default build)
  --hub FILE        the hub binary to measure (default: DIR/app/tavrino)
  --relay FILE      the relay binary (default: DIR/bench/relay/bare_relay)
  --no-netns        stay in this network namespace (port 411 must be free)
  --out DIR         where results go (default bench/results)
  --link D,J,L      over an emulated link instead of loopback: the server in one
                    network namespace, the bench in another, joined by vde_switch
                    and wirefilter (bench/link/link.sh): D ms each way, J ms of
                    jitter, L% of frames lost. Needs root; installs vde2 when
                    missing. Its own points (up to 5,000 users; chat at 100, 300
                    and 1,000 lines/s), groups fanout,rate,login,atonce,pm,idle
  --link-cpus N     CPUs given to the link's three processes (default 3), taken
                    below the server's; the bench gets the rest
EOF
}

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
OUT=$ROOT/bench/results
RUNS=""
QUICK=0
ONLY="fanout,rate,login,atonce,pm,info,idle,silent,departures"
SILENT_SECS=15
SERVER_CPU=""
PIN=1
TARGETS="hub,relay"
STRACE=0
PERF=0
BUILD=1
BUILD_DIR=build
HUB_FILE=""
RELAY_FILE=""
NETNS=1
LINK=""
LINK_CPU_COUNT=3
ONLY_SET=0
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --only) ONLY=$2; ONLY_SET=1; shift ;;
    --runs) RUNS=$2; shift ;;
    --targets) TARGETS=$2; shift ;;
    --silent-seconds) SILENT_SECS=$2; shift ;;
    --server-cpu) SERVER_CPU=$2; shift ;;
    --no-pin) PIN=0 ;;
    --strace) STRACE=1 ;;
    --perf) PERF=1 ;;
    --no-build) BUILD=0 ;;
    --build-dir) BUILD_DIR=$2; shift ;;
    --hub) HUB_FILE=$(realpath "$2"); shift ;;
    --relay) RELAY_FILE=$(realpath "$2"); shift ;;
    --no-netns) NETNS=0 ;;
    --out) OUT=$2; shift ;;
    --link) LINK=$2; shift ;;
    --link-cpus) LINK_CPU_COUNT=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 64 ;;
  esac
  shift
done
[ -n "$RUNS" ] || RUNS=$([ "$QUICK" = 1 ] && echo 3 || echo 5)
case "$RUNS" in ''|*[!0-9]*|0) echo "run.sh: --runs needs a positive number" >&2; exit 64 ;; esac
if [ -n "$LINK" ]; then
  [ "$(id -u)" = 0 ] || { echo "run.sh: --link needs root (namespaces, taps)" >&2; exit 64; }
  [ "$ONLY_SET" = 1 ] || ONLY="fanout,rate,login,atonce,pm,idle"
  case "$LINK_CPU_COUNT" in ''|*[!0-9]*|0) echo "run.sh: --link-cpus needs a positive number" >&2; exit 64 ;; esac
fi

# What the run uses from Debian, installed as root where missing (gnuplot for
# the chart; vde2 for the link), here: inside the private network namespace
# below, apt-get can reach no package server. Only recommended packages are
# left out: the chart needs nothing of them.
if [ -z "${TAVRINO_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  missing=""
  command -v gnuplot >/dev/null 2>&1 || missing=gnuplot-nox
  if [ -n "$LINK" ] && ! { command -v vde_switch && command -v wirefilter; } >/dev/null 2>&1; then
    missing="${missing:+$missing }vde2"
  fi
  if [ -n "$missing" ]; then
    echo "run.sh: installing $missing"
    install_missing() { DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null; }
    install_missing || { apt-get update -q >/dev/null && install_missing; } \
      || echo "run.sh: could not install $missing (without gnuplot: no chart)" >&2
  fi
fi

# A private network namespace has its own loopback and its own port 411, so a
# hub someone else is running (tests, a developer) is neither hit nor in the way.
# An ordinary user gets one inside a user namespace of its own, where it may
# bind port 411 and bring loopback up.
if [ "$NETNS" = 1 ] && [ -z "${TAVRINO_BENCH_IN_NETNS:-}" ]; then
  USERNS=()
  [ "$(id -u)" = 0 ] || USERNS=(--map-root-user)
  if unshare --net "${USERNS[@]}" true 2>/dev/null; then
    exec env TAVRINO_BENCH_IN_NETNS=1 unshare --net "${USERNS[@]}" -- "$0" "${ARGS[@]}"
  fi
  echo "run.sh: cannot make a network namespace; using this one (port 411 must be free)" >&2
fi
if [ -n "${TAVRINO_BENCH_IN_NETNS:-}" ]; then ip link set lo up; fi

PORT=411
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
HUB=${HUB_FILE:-$BUILD_DIR/app/tavrino}
RELAY=${RELAY_FILE:-$BUILD_DIR/bench/relay/bare_relay}
BENCH=$BUILD_DIR/bench/loadgen/tavrino_bench
if [ "$BUILD" = 1 ]; then
  # The Makefile's own configure step (make build's), so a folder it made
  # keeps the generator it was made with, a new one gets the one it prefers,
  # and one whose configure failed is made afresh.
  make -C "$ROOT" --no-print-directory configure BUILD_DIR="$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" --target tavrino tavrino_bench bare_relay
fi
for binary in "$BENCH" "$RELAY"; do
  [ -x "$binary" ] || { echo "run.sh: missing $binary" >&2; exit 1; }
done
if [[ ",$TARGETS," == *",hub,"* ]] && [ ! -x "$HUB" ]; then echo "run.sh: missing $HUB" >&2; exit 1; fi

# Each server gets as many descriptors as the system lets us give it. Without
# CAP_SYS_RESOURCE the hard limit cannot be raised, which caps the user count.
NOFILE=1048576
if ! prlimit --nofile=$NOFILE:$NOFILE true 2>/dev/null; then
  NOFILE=$(ulimit -Hn)
  [ "$NOFILE" = unlimited ] && NOFILE=1048576
  echo "run.sh: descriptor limit cannot be raised; servers and bench get $NOFILE" >&2
fi
MAX_USERS=$((NOFILE - 100))

# The server under test always runs on the same CPU, hub and relay alike, and
# the load generator on the others, so neither takes the other's core and a
# run does not wander between CPUs that other work on the machine is using.
# Both stay within the CPUs this script was given (taskset -c 4-7 run.sh:
# the server on 7, the bench on 4-6), which need not start at 0.
SERVER_PIN=()
BENCH_PIN=()
LINK_CPUS=""
BENCH_CPUS=""
if [ "$PIN" = 1 ] && command -v taskset >/dev/null 2>&1; then
  mapfile -t ALLOWED < <(allowed_cpus)
  [ "${#ALLOWED[@]}" -gt 0 ] || { echo "run.sh: cannot read the CPUs allowed (/proc/self/status)" >&2; exit 1; }
  [ -n "$SERVER_CPU" ] || SERVER_CPU=${ALLOWED[-1]}
  case "$SERVER_CPU" in ''|*[!0-9]*) echo "run.sh: --server-cpu needs a CPU number" >&2; exit 64 ;; esac
  printf '%s\n' "${ALLOWED[@]}" | grep -qx "$SERVER_CPU" \
    || { echo "run.sh: CPU $SERVER_CPU is not among those allowed here ($(printf '%s\n' "${ALLOWED[@]}" | paste -sd, -))" >&2; exit 64; }
  if [ "${#ALLOWED[@]}" -gt 1 ]; then
    others=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$SERVER_CPU" | paste -sd, -)
    # Over a link, its processes take the CPUs just below the server's, so
    # that neither the server nor the bench shares a core with them.
    if [ -n "$LINK" ] && [ "${#ALLOWED[@]}" -gt $((LINK_CPU_COUNT + 1)) ]; then
      LINK_CPUS=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$SERVER_CPU" | tail -n "$LINK_CPU_COUNT" | paste -sd, -)
      others=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$SERVER_CPU" | head -n -"$LINK_CPU_COUNT" | paste -sd, -)
      echo "run.sh: link on CPUs $LINK_CPUS"
    fi
    SERVER_PIN=(taskset -c "$SERVER_CPU")
    BENCH_PIN=(taskset -c "$others")
    BENCH_CPUS=$others
    echo "run.sh: server on CPU $SERVER_CPU, bench on CPUs $others"
  fi
fi

STAMP=$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT"
RAW=$OUT/bench-$STAMP.csv
SUMMARY=$OUT/summary-$STAMP.csv
RATIOS=$OUT/ratios-$STAMP.txt
TABLE=$OUT/table-$STAMP.md
CHART=$OUT/chart-$STAMP.png
LOGS=$OUT/logs-$STAMP
mkdir -p "$LOGS"

# Over a link: the server runs in the link's server namespace and the bench
# in its client namespace, and each run records the server namespace's TCP
# counters and both taps' frames (link-STAMP.csv).
LINK_DIR=""
SERVER_NS=()
BENCH_NS=()
HOST_ARGS=()
LINK_TOOL=$ROOT/bench/link/link.sh
LINK_CSV=$OUT/link-$STAMP.csv
link_down() { [ -z "$LINK_DIR" ] || { bash "$LINK_TOOL" down "$LINK_DIR" || true; rm -rf "$LINK_DIR"; }; }
if [ -n "$LINK" ]; then
  LINK_DIR=$(mktemp -d /tmp/tavrino-link.XXXXXX)
  LINK_OPTS=(--life 86400)
  [ -n "$LINK_CPUS" ] && LINK_OPTS+=(--link-cpus "$LINK_CPUS")
  [ -n "$BENCH_CPUS" ] && LINK_OPTS+=(--rps-cpus "$BENCH_CPUS")
  bash "$LINK_TOOL" up "$LINK_DIR" "$LINK" "${LINK_OPTS[@]}" || { echo "run.sh: the link did not come up" >&2; exit 1; }
  trap link_down EXIT
  . "$LINK_DIR/link.env"
  SERVER_NS=(nsenter --net="$LINK_SERVER_NS" --)
  BENCH_NS=(nsenter --net="$LINK_CLIENT_NS" --)
  HOST_ARGS=(--host "$LINK_SERVER_ADDR")
  {
    echo "link $LINK (delay ms each way, jitter ms, loss %): server at $LINK_SERVER_ADDR, bench at $LINK_CLIENT_ADDR"
    echo "link CPUs ${LINK_CPUS:-unpinned}; taps' receive work steered to ${BENCH_CPUS:-nowhere}"
    bash "$LINK_TOOL" check "$LINK_DIR" || { echo "run.sh: the link fails its check" >&2; exit 1; }
    for flows in 1 8; do
      echo "bulk capacity, server to bench, $flows flows: $(bash "$LINK_TOOL" capacity "$LINK_DIR" 5 $flows | awk '{ printf "%.1f MB/s", $1 / 1e6 }')"
    done
  } | tee "$OUT/link-$STAMP.txt"
  [ "${PIPESTATUS[0]}" = 0 ] || exit 1
  # The bulk transfer's last frames are still crossing (the link queues
  # seconds of them): let them land before the first run counts frames.
  sleep 3
  echo "point,scenario,n,target,run,out_segs,retrans_segs,orig_data_segs,out_octets,payload_per_segment,server_tap_sent,bench_tap_received,bench_tap_sent,server_tap_received,payload_mb,segs_per_mb,data_segs_per_mb" >"$LINK_CSV"
fi
# link_record POINT SCENARIO N TARGET RUN BEFORE AFTER: one line of counter deltas.
link_record() {
  awk -v point="$1,$2,$3,$4,$5" -v before="$6" -v after="$7" 'BEGIN {
    n = split(before, b, " "); for (i = 1; i <= n; i++) { split(b[i], kv, "="); v0[kv[1]] = kv[2] }
    n = split(after, a, " "); for (i = 1; i <= n; i++) { split(a[i], kv, "="); v1[kv[1]] = kv[2] }
    for (k in v1) d[k] = v1[k] - v0[k]
    # OutSegs leaves out the segments sent again; OutOctets counts them, with
    # their IPv4 and TCP headers (timestamps on: 52 bytes a segment).
    data = d["orig_data_segs"] + d["retrans_segs"]
    segs = d["out_segs"] + d["retrans_segs"]
    bytes = d["out_octets"] - 52 * segs
    payload = data > 0 ? bytes / data : -1
    # Per MB of TCP payload the server sent (resent bytes included): every
    # segment, acknowledgements too, and those that carried data.
    mb = bytes / 1e6
    printf "%s,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.3f,%.1f,%.1f\n", point, d["out_segs"], d["retrans_segs"], d["orig_data_segs"],
      d["out_octets"], payload, d["s_tx_frames"], d["c_rx_frames"], d["c_tx_frames"], d["s_rx_frames"],
      mb, (mb > 0 ? segs / mb : -1), (mb > 0 ? data / mb : -1) }' >>"$LINK_CSV"
}

SERVER_PID=""
stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  stop_child "$SERVER_PID"
  SERVER_PID=""
}
trap 'stop_server; link_down' EXIT
trap 'exit 130' INT TERM

port_busy() { "${SERVER_NS[@]}" ss -Hltn "sport = :$PORT" | grep -q .; }

# start_server TARGET LOGFILE: sets SERVER_PID once the port listens.
start_server() {
  for _ in $(seq 100); do port_busy || break; sleep 0.1; done
  if port_busy; then echo "run.sh: port $PORT is taken by a server this script did not start" >&2; exit 1; fi
  case "$1" in
    hub) "${SERVER_PIN[@]}" "${SERVER_NS[@]}" prlimit --nofile=$NOFILE:$NOFILE "$HUB" >"$2" 2>&1 & ;;
    relay) "${SERVER_PIN[@]}" "${SERVER_NS[@]}" prlimit --nofile=$NOFILE:$NOFILE "$RELAY" $PORT >"$2" 2>&1 & ;;
  esac
  SERVER_PID=$!
  for _ in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "run.sh: $1 exited at start, see $2" >&2; exit 1; }
    port_busy && return 0
    sleep 0.05
  done
  echo "run.sh: $1 does not listen on $PORT" >&2
  exit 1
}

# Points: group scenario users senders rate extra-bench-args. A target list
# after "@" limits a point to those servers (the relay has no bound on what
# it holds for a silent reader, so it only runs the silent points without).
SILENT_ARGS="--text-bytes 60000 --window 8 --concurrency 500 --seconds $SILENT_SECS"
POINTS=()
if [ -n "$LINK" ]; then
  # Over a link every byte crosses a userspace switch: the points stop at
  # 5,000 users, whose storm moves over a gigabyte, and the chat rates go
  # below and above what the link carries.
  SECS=5
  POINTS+=("fanout chat 100 10 0 --window 16")
  POINTS+=("fanout chat 1000 100 0 --window 16")
  for r in 100 300 1000; do POINTS+=("rate chat 1000 10 $r"); done
  POINTS+=("login login 5000 0 0 --concurrency 500")
  POINTS+=("atonce login 5000 0 0 --at-once")
  POINTS+=("pm pm 1000 0 0 --pm-rounds 20000")
  POINTS+=("idle idle 5000 0 0 --seconds 5")
  POINTS+=("idle idle 5000 0 0 --seconds 5 --at-once")
elif [ "$QUICK" = 1 ]; then
  SECS=2
  POINTS+=("fanout chat 100 10 0 --window 16")
  POINTS+=("fanout chat 1000 100 0 --window 16")
  for r in 100 1000; do POINTS+=("rate chat 1000 10 $r"); done
  for n in 500 1000; do POINTS+=("login login $n 0 0 --concurrency 500"); done
  for n in 500 1000; do POINTS+=("atonce login $n 0 0 --at-once"); done
  POINTS+=("pm pm 200 0 0 --pm-rounds 5000")
  POINTS+=("info info 1000 0 0")
  POINTS+=("infostorm login-info 1000 0 0 --concurrency 500")
  for n in 500 1000; do POINTS+=("idle idle $n 0 0 --seconds 2"); done
  for n in 500 1000; do POINTS+=("idle idle $n 0 0 --seconds 2 --at-once"); done
  for n in 0 300; do
    t=$([ $n = 0 ] && echo hub,relay || echo hub)
    POINTS+=("silent silent $n 0 0 @$t ${SILENT_ARGS/--seconds $SILENT_SECS/--seconds 3}")
    POINTS+=("silent silent-pm $n 0 0 @$t ${SILENT_ARGS/--seconds $SILENT_SECS/--seconds 3}")
  done
  POINTS+=("departures departures 1000 500 0 --leaving 500 --concurrency 500")
else
  SECS=5
  POINTS+=("fanout chat 100 10 0 --window 16")
  POINTS+=("fanout chat 1000 100 0 --window 16")
  POINTS+=("fanout chat 10000 10 0 --window 16")
  # Latency by load: 100 to 10,000 lines/s, 0.1 to 10 M deliveries/s.
  for r in 100 300 1000 3000 10000; do POINTS+=("rate chat 1000 10 $r"); done
  for n in 1000 2500 5000 10000; do POINTS+=("login login $n 0 0 --concurrency 500"); done
  for n in 1000 2500 5000 15000; do POINTS+=("atonce login $n 0 0 --at-once"); done
  POINTS+=("pm pm 1000 0 0 --pm-rounds 20000")
  for n in 1000 10000; do POINTS+=("info info $n 0 0"); done
  POINTS+=("infostorm login-info 5000 0 0 --concurrency 500")
  # Memory per idle user by room size: after a paced login (200 in flight)
  # and after all of them came at once. 19,000 is the most a process gets
  # where the descriptor limit cannot be raised (20,000 here).
  for n in 2500 5000 19000; do POINTS+=("idle idle $n 0 0 --seconds 5"); done
  for n in 2500 5000 19000; do POINTS+=("idle idle $n 0 0 --seconds 5 --at-once"); done
  for n in 0 3000 15000; do
    t=$([ $n = 0 ] && echo hub,relay || echo hub)
    POINTS+=("silent silent $n 0 0 @$t $SILENT_ARGS")
    POINTS+=("silent silent-pm $n 0 0 @$t $SILENT_ARGS")
  done
  # Half the room resets at once, every other user in the list.
  POINTS+=("departures departures 10000 5000 0 --leaving 5000 --concurrency 500")
fi

in_list() { [[ ",$2," == *",$1,"* ]]; }

run_point() { # target group scenario n s rate extra...
  local target=$1 group=$2 scenario=$3 n=$4 s=$5 rate=$6
  shift 6
  local log=$LOGS/$POINT_NO-$scenario-$n-$target-$run counters_before=""
  [ -z "$LINK" ] || counters_before=$(bash "$LINK_TOOL" counters "$LINK_DIR")
  start_server "$target" "$log.server.log"
  # The bench stops itself at --max-seconds; timeout is only the backstop.
  # It holds a socket per user, as many as the server does.
  timeout -k 10 1900 "${BENCH_PIN[@]}" "${BENCH_NS[@]}" prlimit --nofile=$NOFILE:$NOFILE "$BENCH" --scenario "$scenario" --target "$target" --hub-pid "$SERVER_PID" \
    "${HOST_ARGS[@]}" --port $PORT --users "$n" --senders "$s" --rate "$rate" --seconds "$SECS" \
    --max-seconds 1800 --drain-seconds 600 --csv "$RAW" "$@" >"$log.bench.log" 2>&1 || true
  stop_server
  # The link's frames still on their way when the server stops are counted
  # once they cross.
  [ -z "$LINK" ] || { sleep 0.5; link_record "$POINT_NO" "$scenario" "$n" "$target" "$run" "$counters_before" "$(bash "$LINK_TOOL" counters "$LINK_DIR")"; }
  # The hub echoes chat to its console: keep only the end of that.
  tail -n 100 "$log.server.log" >"$log.server.tail" && mv "$log.server.tail" "$log.server.log"
  grep -E "^$scenario(-at-once)? " "$log.bench.log" | tail -1 || echo "  (no result, see $log.bench.log)"
}

echo "results: $RAW"
POINT_NO=0
for point in "${POINTS[@]}"; do
  POINT_NO=$((POINT_NO + 1))
  read -r group scenario n s rate extra <<<"$point"
  in_list "$group" "$ONLY" || continue
  point_targets=$TARGETS
  if [[ "$extra" == @* ]]; then
    read -r only_on extra <<<"$extra"
    point_targets=""
    IFS=, read -ra wanted <<<"${only_on#@}"
    for t in "${wanted[@]}"; do in_list "$t" "$TARGETS" && point_targets+="${point_targets:+,}$t"; done
  fi
  if [ "$n" -gt "$MAX_USERS" ]; then
    echo "skip: $group with $n users needs more than $NOFILE descriptors"
    continue
  fi
  echo "== $group: $scenario, $n users, $s senders, rate $rate ${extra:-}"
  point_start=$SECONDS
  for run in $(seq "$RUNS"); do
    for target in hub relay; do
      in_list "$target" "$point_targets" || continue
      # shellcheck disable=SC2086
      run_point "$target" "$group" "$scenario" "$n" "$s" "$rate" ${extra:-}
    done
  done
  echo "   ($((SECONDS - point_start)) s)"
done
echo "points: $((SECONDS / 60)) min $((SECONDS % 60)) s since the start"

# count_point TOOL LABEL BENCH-ARGS...: one chat run per server with the
# tool (strace or perf) counting the server's write calls for exactly the
# measured phase.
count_point() {
  local tool=$1 label=$2 target sync_dir log bench_pid strace_pid calls delivered
  shift 2
  for target in hub relay; do
    in_list "$target" "$TARGETS" || continue
    sync_dir=$(mktemp -d)
    log=$LOGS/$tool-$label-$target
    start_server "$target" "$log.server.log"
    "${BENCH_PIN[@]}" "${BENCH_NS[@]}" "$BENCH" --scenario chat --target "$target-strace" --hub-pid "$SERVER_PID" "${HOST_ARGS[@]}" --port $PORT --users 1000 \
      --senders 10 --seconds "$SECS" --max-seconds 900 --drain-seconds 300 \
      --sync-dir "$sync_dir" --csv "$log.csv" "$@" >"$log.bench.log" 2>&1 &
    bench_pid=$!
    for _ in $(seq 6000); do [ -e "$sync_dir/ready" ] || ! kill -0 $bench_pid 2>/dev/null && break; sleep 0.1; done
    if [ "$tool" = strace ]; then
      strace -c -f -p "$SERVER_PID" -e trace=write,writev,send,sendto,sendmsg,sendmmsg -o "$log.count" 2>"$log.err" &
    else
      perf stat -x, -o "$log.count" -p "$SERVER_PID" -e syscalls:sys_enter_write,syscalls:sys_enter_writev \
        -e syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendmmsg 2>"$log.err" &
    fi
    strace_pid=$!
    sleep 1  # let the tool attach to every thread before the traffic starts
    rm -f "$sync_dir/ready"
    for _ in $(seq 6000); do [ -e "$sync_dir/done" ] || ! kill -0 $bench_pid 2>/dev/null && break; sleep 0.1; done
    kill -INT $strace_pid 2>/dev/null || true
    wait $strace_pid 2>/dev/null || true
    rm -f "$sync_dir/done"
    wait $bench_pid 2>/dev/null || true
    stop_server
    tail -n 100 "$log.server.log" >"$log.server.tail" && mv "$log.server.tail" "$log.server.log"
    rmdir "$sync_dir" 2>/dev/null || true
    if [ "$tool" = strace ]; then
      calls=$(awk '$NF ~ /^(write|writev|send|sendto|sendmsg|sendmmsg)$/ {c += $4} END {print c + 0}' "$log.count" 2>/dev/null || echo 0)
    else
      calls=$(awk -F, '$3 ~ /sys_enter_/ {c += $1} END {print c + 0}' "$log.count" 2>/dev/null || echo 0)
    fi
    delivered=$(awk -F, 'NR == 2 {print $7}' "$log.csv" 2>/dev/null || echo 0)
    awk -v l="$label" -v t="$target" -v c="$calls" -v d="${delivered:-0}" 'BEGIN {
      r = -1; if (d > 0) r = c / d
      printf "%-8s %-6s write calls %9d, lines delivered %10d, calls per delivered line %.4f\n", l, t, c, d, r }' |
      tee -a "$COUNT_OUT"
  done
}

for tool in strace perf; do
  if [ "$tool" = strace ] && [ "$STRACE" = 0 ]; then continue; fi
  if [ "$tool" = perf ] && [ "$PERF" = 0 ]; then continue; fi
  COUNT_OUT=$OUT/$tool-$STAMP.txt
  echo "== write calls per delivered line, 1000 users, 10 senders, counted by $tool" | tee "$COUNT_OUT"
  count_point $tool max-rate --window 16
  count_point $tool rate1000 --rate 1000
done

[ -s "$RAW" ] || { echo "run.sh: no benchmark points ran"; exit 0; }

# Medians per point and server, every numeric column; for lost, errors and
# timed_out the worst run, so one bad run is never hidden by the others.
awk -F, -v OFS=, '
  function median(key, col,    n, i, j, v, t) {
    n = cnt[key]
    if (col == 10 || col == 11 || col == 24) {
      t = val[key, col, 1] + 0
      for (i = 2; i <= n; i++) if (val[key, col, i] + 0 > t) t = val[key, col, i] + 0
      return t
    }
    for (i = 1; i <= n; i++) v[i] = val[key, col, i] + 0
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  NR == 1 { header = $0; cols = NF; next }
  $1 == "scenario" { next }
  {
    key = $1 OFS $2 OFS $3 OFS $4 OFS $5
    if (!(key in cnt)) order[++keys] = key
    c = ++cnt[key]
    for (i = 6; i <= NF; i++) val[key, i, c] = $i
  }
  END {
    print header ",runs"
    for (k = 1; k <= keys; k++) {
      key = order[k]; line = key
      for (i = 6; i <= cols; i++) line = line OFS median(key, i)
      print line, cnt[key]
    }
  }' "$RAW" >"$SUMMARY"

# Hub/relay ratios for every point both servers ran.
awk -F, '
  NR == 1 { next }
  {
    key = $1 "," $3 "," $4 "," $5
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    for (i = 1; i <= NF; i++) v[$2, key, i] = $i
    has[$2, key] = 1
  }
  function ratio(a, b) { return (a + 0 > 0 && b + 0 > 0) ? sprintf("%.2f", a / b) : "-" }
  END {
    printf "%-13s %6s %4s %5s | %10s %8s %8s %8s %8s %8s %8s\n", "scen", "users", "send", "rate",
      "ops/s", "p50", "p99", "cpu%", "ns/op", "B/user", "drain"
    for (k = 1; k <= n; k++) {
      key = order[k]
      if (!has["hub", key] || !has["relay", key]) continue
      split(key, p, ",")
      printf "%-13s %6s %4s %5s | %10s %8s %8s %8s %8s %8s %8s\n", p[1], p[2], p[3], p[4],
        ratio(v["hub", key, 9], v["relay", key, 9]), ratio(v["hub", key, 12], v["relay", key, 12]),
        ratio(v["hub", key, 13], v["relay", key, 13]), ratio(v["hub", key, 15], v["relay", key, 15]),
        ratio(v["hub", key, 16], v["relay", key, 16]), ratio(v["hub", key, 19], v["relay", key, 19]),
        ratio(v["hub", key, 20], v["relay", key, 20])
    }
  }' "$SUMMARY" >"$RATIOS"

# The silent points against the goals the hub is held to: peak resident
# memory under 256 MiB (under 320 MiB with the private messages), readers
# served at least half as fast as with no silent users, and no line lost.
awk -F, '
  NR > 1 && ($1 == "silent" || $1 == "silent-pm") {
    key = $1 "," $2; if ($3 == 0) base[key] = $8
    rows[++n] = $0
  }
  END {
    if (n == 0) exit
    printf "\n%-9s %-6s %6s | %9s %6s %9s %9s %9s %5s %5s %7s  %s\n", "silent", "server", "silent", "lines/s",
      "vs 0", "peak MiB", "HWM MiB", "TCP MiB", "lost", "errs", "closed", "goals"
    for (i = 1; i <= n; i++) {
      split(rows[i], f, ",")
      key = f[1] "," f[2]
      rel = (key in base && base[key] > 0) ? f[8] / base[key] : -1
      budget = f[1] == "silent-pm" ? 320 : 256
      peak = f[25] / 1024
      ok = (peak < budget && (f[3] == 0 || rel >= 0.5) && f[10] == 0 && f[11] == 0) ? "met" : "missed"
      if (f[2] != "hub") ok = "-"
      printf "%-9s %-6s %6d | %9.0f %6s %9.1f %9.1f %9.1f %5d %5d %7d  %s\n", f[1], f[2], f[3], f[8],
        rel < 0 ? "-" : sprintf("%.2f", rel), peak, f[26] / 1024, f[28] / 1024, f[10], f[11], f[27], ok
    }
  }' "$SUMMARY" >>"$RATIOS"

# The departures against the goal the hub is held to: every stayer has every
# leaver's $Quit within the relay's time x1.1, none lost, none repeated.
awk -F, '
  NR > 1 && $1 == "departures" {
    key = $3 "," $4
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    t[$2, key] = $6; lost[$2, key] = $10; errs[$2, key] = $11; has[$2, key] = 1
  }
  END {
    if (n == 0) exit
    printf "\n%-10s %6s %7s | %9s %9s %7s %11s %11s  %s\n", "departures", "users", "leaving", "hub s", "relay s",
      "hub/rel", "lost h/r", "errs h/r", "goal (x1.1)"
    for (k = 1; k <= n; k++) {
      key = order[k]; split(key, p, ",")
      h = has["hub", key] ? t["hub", key] : -1; r = has["relay", key] ? t["relay", key] : -1
      q = (h > 0 && r > 0) ? h / r : -1
      if (!has["hub", key] || r <= 0) ok = "-"
      else ok = (h > 0 && q <= 1.1 && lost["hub", key] == 0 && errs["hub", key] == 0) ? "met" : "missed"
      printf "%-10s %6d %7d | %9.3f %9.3f %7s %11s %11s  %s\n", "", p[1], p[2], h, r, q < 0 ? "-" : sprintf("%.2f", q),
        (lost["hub", key] + 0) "/" (lost["relay", key] + 0), (errs["hub", key] + 0) "/" (errs["relay", key] + 0), ok
    }
  }' "$SUMMARY" >>"$RATIOS"

# The headline figures as a Markdown table, hub beside relay.
awk -F, -v runs="$RUNS" '
  function mega(x) { return sprintf("%.1f M", x / 1e6) }
  function show(kind, x) {
    if (x == "" || x + 0 < 0) return "-"
    if (kind == "rate") return mega(x)
    if (kind == "us") return sprintf("%.0f us", x)
    if (kind == "s") return sprintf("%.2f s", x)
    if (kind == "ms") return x < 10 ? sprintf("%.1f ms", x * 1000) : sprintf("%.1f s", x)
    if (kind == "B") return sprintf("%.0f B", x)
    if (kind == "n") return sprintf("%.0f", x)
    if (kind == "MiB") return sprintf("%.1f MiB", x / 1024)
    return x
  }
  function row(label, kind, col, higher_better,    h, r, q) {
    h = v["hub", key, col]; r = v["relay", key, col]
    q = (h + 0 > 0 && r + 0 > 0) ? sprintf("%.2f", h / r) : "-"
    printf "| %s | %s | %s | %s |\n", label, show(kind, h), show(kind, r), q
  }
  NR > 1 {
    key = $1 "," $3 "," $4 "," $5
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    for (i = 1; i <= NF; i++) v[$2, key, i] = $i
  }
  END {
    printf "medians of %s runs; lost and errors: the worst run\n\n", runs
    print "| measure | hub | relay | hub / relay |"
    print "| --- | ---: | ---: | ---: |"
    for (k = 1; k <= n; k++) {
      key = order[k]; split(key, p, ",")
      if (p[1] == "chat" && p[4] == 0) row(sprintf("fan-out at max rate, %d users, %d senders: deliveries/s", p[2], p[3]), "rate", 8)
      else if (p[1] == "chat") row(sprintf("p99 latency at %d lines/s, %d users", p[4], p[2]), "us", 13)
      else if (p[1] == "login") row(sprintf("login storm %d (500 in flight): all logged in", p[2]), "s", 6)
      else if (p[1] == "login-at-once") row(sprintf("%d logging in all at once: all logged in", p[2]), "s", 6)
      else if (p[1] == "login-info") {
        row(sprintf("login storm %d asking $GetINFO of all listed: every $MyINFO in", p[2]), "s", 20)
        row(sprintf("login storm %d asking $GetINFO: peak resident memory", p[2]), "MiB", 26)
      }
      else if (p[1] == "pm") row(sprintf("private-message round trip p99, %d idle users", p[2]), "us", 13)
      else if (p[1] == "info") row(sprintf("info storm, %d users: last reply", p[2]), "us", 14)
      else if (p[1] == "idle") row(sprintf("memory per idle user, %d after a paced login", p[2]), "B", 19)
      else if (p[1] == "idle-at-once") row(sprintf("memory per idle user, %d after logging in at once", p[2]), "B", 19)
      else if (p[1] == "departures") row(sprintf("%d of %d users reset at once: every stayer has every $Quit", p[3], p[2]), "ms", 6)
      else if (p[1] ~ /^silent/) {
        row(sprintf("%s, %d silent: lines/s to readers", p[1], p[2]), "n", 8)
        row(sprintf("%s, %d silent: peak resident memory", p[1], p[2]), "MiB", 25)
        row(sprintf("%s, %d silent: kernel TCP buffers, machine-wide peak", p[1], p[2]), "MiB", 28)
      }
      if (v["hub", key, 10] + v["relay", key, 10] + v["hub", key, 11] + v["relay", key, 11] > 0)
        printf "|   (lost %d / %d, errors %d / %d) | | | |\n", v["hub", key, 10], v["relay", key, 10], v["hub", key, 11], v["relay", key, 11]
    }
  }' "$SUMMARY" >"$TABLE"

echo
echo "medians of $RUNS runs: $SUMMARY"
echo "hub / relay (ops/s: higher is better for the hub; the rest: lower is better):"
cat "$RATIOS"
echo
cat "$TABLE"

# The chart of this run, every point it measured (bench/chart.sh).
bash "$ROOT/bench/chart.sh" "$SUMMARY" "$CHART" || true
