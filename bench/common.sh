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
