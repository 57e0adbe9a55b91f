# Shell helpers the bench scripts share; sourced, not run.

# The CPUs this process may run on (taskset or a cgroup), one a line.
allowed_cpus() {
  local list part
  list=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  for part in ${list//,/ }; do
    case "$part" in
      *-*) seq "${part%-*}" "${part#*-}" ;;
      *) echo "$part" ;;
    esac
  done
}

# stop_child PID: asks a server this script started to stop, gives it 5 s,
# then kills it; by its pid only, since other servers run on the machine.
stop_child() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# in_private_netns FLAG SCRIPT ARGS...: unless FLAG is set in the
# environment, runs SCRIPT again with ARGS in a network namespace of its own
# (inside a user namespace when not root), so its port 411 is private, and
# does not return; inside, brings loopback up and returns.
in_private_netns() {
  local flag=$1
  shift
  if [ -z "${!flag:-}" ]; then
    local userns=()
    [ "$(id -u)" = 0 ] || userns=(--map-root-user)
    exec env "$flag=1" unshare --net "${userns[@]}" -- "$@"
  fi
  ip link set lo up
}

# start_listening CPU NOFILE LOG BINARY [ARGS...]: starts a server pinned
# to CPU with that descriptor limit, output to LOG, and sets SERVER_PID once
# port 411 listens; fails when it exits or never listens.
start_listening() {
  local cpu=$1 nofile=$2 log=$3
  shift 3
  if ss -Hltn "sport = :411" | grep -q .; then echo "port 411 is taken in this namespace" >&2; return 1; fi
  taskset -c "$cpu" prlimit --nofile="$nofile:$nofile" "$@" >"$log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "$1 exited at start, see $log" >&2; return 1; }
    ss -Hltn "sport = :411" | grep -q . && return 0
    sleep 0.05
  done
  echo "$1 does not listen on 411" >&2
  return 1
}

# raised_nofile: the descriptor limit a server and a tool may be given here
# (the hard limit when it cannot be raised).
raised_nofile() {
  if prlimit --nofile=1048576:1048576 true 2>/dev/null; then echo 1048576; else ulimit -Hn; fi
}

# parse_turns ME ARGS...: the options of a driver that runs one tool against
# hubs in turn (NAME=HUB..., --runs, --hub-cpu, --tool-cpus, --out, then
# -- and the tool's own options). Sets NAMES, HUBS, TOOL_ARGS, and RUNS,
# HUB_CPU, TOOL_CPUS, OUT when given; the caller's usage is shown for -h.
parse_turns() {
  local me=$1
  shift
  NAMES=()
  HUBS=()
  TOOL_ARGS=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --runs) RUNS=$2; shift ;;
      --hub-cpu) HUB_CPU=$2; shift ;;
      --tool-cpus) TOOL_CPUS=$2; shift ;;
      --out) OUT=$2; shift ;;
      -h|--help) usage; exit 0 ;;
      --) shift; TOOL_ARGS=("$@"); break ;;
      *=*) NAMES+=("${1%%=*}"); HUBS+=("$(realpath "${1#*=}")") ;;
      *) echo "$me: unknown argument $1" >&2; usage >&2; exit 64 ;;
    esac
    shift
  done
  case "$RUNS" in ''|*[!0-9]*|0) echo "$me: --runs needs a positive number" >&2; exit 64 ;; esac
  [ "${#HUBS[@]}" -gt 0 ] || { usage >&2; exit 64; }
  local hub
  for hub in "${HUBS[@]}"; do [ -x "$hub" ] || { echo "$me: no hub at $hub" >&2; exit 1; }; done
}

# stop_started: stops the server start_listening started, if any.
stop_started() {
  [ -n "${SERVER_PID:-}" ] || return 0
  stop_child "$SERVER_PID"
  SERVER_PID=""
}

# run_turns KIND TOOL LIMIT: RUNS rounds, in each a fresh hub of every HUBS
# in turn (pinned to HUB_CPU) with TOOL (a Python tool of bench/tools/,
# taking the hub's pid, --csv, --label and TOOL_ARGS) on TOOL_CPUS, each run
# bounded by LIMIT seconds. Sets CSV, TEXT and TABLE under OUT, named KIND-STAMP.
run_turns() {
  local kind=$1 tool=$2 limit=$3 stamp logs run i name log start
  stamp=$(date +%Y%m%d-%H%M%S)
  mkdir -p "$OUT"
  CSV=$OUT/$kind-$stamp.csv
  TEXT=$OUT/$kind-$stamp.txt
  TABLE=$OUT/$kind-table-$stamp.md
  logs=$(mktemp -d "/tmp/$kind-logs-XXXXXX")
  SERVER_PID=""
  trap stop_started EXIT
  trap 'exit 130' INT TERM
  echo "$tool ${TOOL_ARGS[*]}" >"$TEXT"
  for run in $(seq "$RUNS"); do
    for i in "${!HUBS[@]}"; do
      name=${NAMES[$i]}
      log=$logs/$run-$name
      start_listening "$HUB_CPU" "$NOFILE" "$log.hub.log" "${HUBS[$i]}" || exit 1
      echo "== run $run, $name (${HUBS[$i]})" | tee -a "$TEXT"
      start=$(date +%s.%N)
      # The tool bounds its own waits; timeout is only the backstop.
      timeout -k 10 "$limit" taskset -c "$TOOL_CPUS" prlimit --nofile="$NOFILE:$NOFILE" \
        python3 "$ROOT/bench/tools/$tool" "$SERVER_PID" --csv "$CSV" --label "$name" \
        "${TOOL_ARGS[@]}" 2>&1 | tee -a "$TEXT" || echo "(the tool found a loss or a check failed: see above)" | tee -a "$TEXT"
      kill -0 "$SERVER_PID" 2>/dev/null || echo "(the hub was no longer running at the end of the run)" | tee -a "$TEXT"
      stop_started
      awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "(run took %.0f s)\n", e - s }' | tee -a "$TEXT"
      # The hub echoes the chat to its console: keep only its end.
      tail -n 50 "$log.hub.log" >"$log.hub.tail" && mv "$log.hub.tail" "$log.hub.log"
    done
  done
  echo "hub logs in $logs"
}
