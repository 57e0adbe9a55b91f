#!/usr/bin/env bash
# An emulated link between two network namespaces: a server's and a client's,
# each with a tap device, a vde_switch on each tap and a wirefilter joining
# the two switches, which delays (with jitter) and drops frames. Every address
# is in 127.0.0.0/8: the server's lo holds 127.0.1.1 alone, the client's
# 127.0.0.0/24, and the rest of 127.0.0.0/8 goes out of each namespace's tap
# (route_localnet on), so nothing reaches any other network. Needs root.
#
#   link.sh up DIR DELAY_MS,JITTER_MS,LOSS_PCT [--life S] [--link-cpus LIST] [--rps-cpus LIST]
#   link.sh check DIR [ROUNDS]     a light run: every frame one tap sent, the other received
#   link.sh capacity DIR S FLOWS   the link's bulk capacity, server to client, bytes/s
#   link.sh counters DIR           the server's TCP counters and both taps' frame counts
#   link.sh down DIR               ends every process up started, by pid
#
# up writes DIR/link.env (LINK_SERVER_NS, LINK_CLIENT_NS: files for
# nsenter --net=; LINK_SERVER_ADDR, LINK_CLIENT_ADDR) and DIR/pids. Every
# process it starts ends by itself after --life seconds (default 3600) even if
# down never runs: the vde processes read their standard input from a fifo
# that one bounded sleep holds open, and exit when it closes.
#
# vde moves each frame between its processes as a unix datagram and drops it
# when a send would block, so before they start both namespaces get long
# datagram queues (net.unix.max_dgram_qlen) and the taps long transmit queues,
# and once they run buffers.py gives their sockets long buffers. --link-cpus
# pins the three processes; --rps-cpus moves the taps' receive work (the TCP
# stack runs in the context of the process that writes a frame into a tap)
# off those CPUs.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SERVER_ADDR=127.0.1.1
CLIENT_ADDR=127.0.0.1
TAP=link0
# Bytes of socket buffer for each vde datagram socket, and frames each
# datagram queue and each tap queue may hold: seconds of the link's rate, so
# a descheduled vde process drops nothing.
SOCKET_BUFFER=$((16 * 1024 * 1024))
DGRAM_QUEUE=65536
TAP_QUEUE=20000

die() { echo "link.sh: $*" >&2; exit 1; }
in_ns() { local ns=$1; shift; nsenter --net="$ns" -- "$@"; }
load() { [ -r "$1/link.env" ] || die "no link in $1"; . "$1/link.env"; }

# cpu_mask LIST: the hex mask sysfs takes for a CPU list like 0-3,8.
cpu_mask() {
  local part cpu groups=() i out=""
  for part in ${1//,/ }; do
    for cpu in $(case "$part" in *-*) seq "${part%-*}" "${part#*-}" ;; *) echo "$part" ;; esac); do
      i=$((cpu / 32))
      while [ ${#groups[@]} -le $i ]; do groups+=(0); done
      groups[$i]=$((groups[i] | (1 << (cpu % 32))))
    done
  done
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do out+=$(printf '%s%08x' "${out:+,}" "${groups[$i]}"); done
  echo "$out"
}

need_tools() {
  local missing=""
  command -v vde_switch >/dev/null 2>&1 && command -v wirefilter >/dev/null 2>&1 || missing=vde2
  command -v nsenter >/dev/null 2>&1 || die "nsenter (util-linux) is missing"
  [ -z "$missing" ] && return 0
  command -v apt-get >/dev/null 2>&1 || die "vde_switch and wirefilter are missing (Debian: vde2)"
  echo "link.sh: installing $missing" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null \
    || { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null; } \
    || die "could not install $missing"
}

# wait_for TRIES COMMAND...: COMMAND every 50 ms until it succeeds.
wait_for() {
  local tries=$1; shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# One side: lo with its own addresses only, the tap up with long queues, the
# rest of 127.0.0.0/8 routed to the tap, IPv6 off on the tap so that the
# frame counts are the link's traffic alone.
setup_side() { # ns addr/prefix src
  local ns=$1 addr=$2 src=$3
  in_ns "$ns" sysctl -qw net.unix.max_dgram_qlen=$DGRAM_QUEUE \
    net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.default.route_localnet=1 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 net.ipv6.conf.default.disable_ipv6=1
  in_ns "$ns" ip link set lo up
  in_ns "$ns" ip addr flush dev lo
  in_ns "$ns" ip addr add "$addr" dev lo
  in_ns "$ns" ip tuntap add dev $TAP mode tap
  in_ns "$ns" ip link set $TAP txqueuelen $TAP_QUEUE up
  in_ns "$ns" ip route add 127.0.0.0/8 dev $TAP src "$src"
}

# The holder has left this namespace for a new one.
unshared() { [ "$(readlink "$1" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]; }

tap_mac() { in_ns "$1" ip -br link show dev $TAP | awk '{ print $3 }'; }

# The tap's receive work (a frame vde writes into it is handled by the TCP
# stack in the writer's context, on the link's CPU) goes to these CPUs.
steer_rps() { # ns mask
  in_ns "$1" unshare --mount sh -c "mount -t sysfs sysfs /sys && echo $2 > /sys/class/net/$TAP/queues/rx-0/rps_cpus"
}

cmd_up() {
  local dir=$1 shape=$2 life=3600 link_cpus="" rps_cpus=""
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --life) life=$2; shift ;;
      --link-cpus) link_cpus=$2; shift ;;
      --rps-cpus) rps_cpus=$2; shift ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  local delay jitter loss
  IFS=, read -r delay jitter loss <<<"$shape"
  for v in "$delay" "${jitter:-0}" "${loss:-0}"; do
    [[ "$v" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "DELAY_MS,JITTER_MS,LOSS_PCT: numbers, not '$shape'"
  done
  jitter=${jitter:-0}
  loss=${loss:-0}
  [ "$(id -u)" = 0 ] || die "needs root (namespaces, taps, nsenter)"
  need_tools
  mkdir -p "$dir"
  : >"$dir/pids"
  # A failed start leaves nothing running.
  trap 'cmd_down "$dir"' EXIT

  # A namespace lives while a process is in it: a bounded sleep each.
  unshare --net -- sleep "$life" </dev/null >/dev/null 2>&1 &
  local server_holder=$!
  echo "$server_holder" >>"$dir/pids"
  unshare --net -- sleep "$life" </dev/null >/dev/null 2>&1 &
  local client_holder=$!
  echo "$client_holder" >>"$dir/pids"
  local server_ns=/proc/$server_holder/ns/net client_ns=/proc/$client_holder/ns/net
  wait_for 100 unshared "$server_ns" || die "no server namespace"
  wait_for 100 unshared "$client_ns" || die "no client namespace"

  # The datagram queue length is read when a socket is made: set before any
  # vde process starts.
  setup_side "$server_ns" $SERVER_ADDR/32 $SERVER_ADDR
  setup_side "$client_ns" $CLIENT_ADDR/24 $CLIENT_ADDR
  # Static neighbours: no ARP under load.
  in_ns "$server_ns" ip neigh replace $CLIENT_ADDR lladdr "$(tap_mac "$client_ns")" dev $TAP nud permanent
  in_ns "$client_ns" ip neigh replace $SERVER_ADDR lladdr "$(tap_mac "$server_ns")" dev $TAP nud permanent
  if [ -n "$rps_cpus" ]; then
    local mask
    mask=$(cpu_mask "$rps_cpus")
    steer_rps "$server_ns" "$mask"
    steer_rps "$client_ns" "$mask"
  fi

  # The vde processes exit when their standard input ends: one bounded
  # sleep keeps the fifo open for all three.
  mkfifo "$dir/hold"
  sleep "$life" </dev/null >"$dir/hold" 2>/dev/null &
  echo $! >>"$dir/pids"
  local pin=()
  [ -n "$link_cpus" ] && pin=(taskset -c "$link_cpus")
  "${pin[@]}" nsenter --net="$server_ns" -- vde_switch --hub --tap $TAP --sock "$dir/server.sw" \
    <"$dir/hold" >"$dir/server.sw.log" 2>&1 &
  local sw_server=$!
  echo $sw_server >>"$dir/pids"
  "${pin[@]}" nsenter --net="$client_ns" -- vde_switch --hub --tap $TAP --sock "$dir/client.sw" \
    <"$dir/hold" >"$dir/client.sw.log" 2>&1 &
  local sw_client=$!
  echo $sw_client >>"$dir/pids"
  wait_for 100 test -S "$dir/server.sw/ctl" || die "the server's switch did not start (see $dir/server.sw.log)"
  wait_for 100 test -S "$dir/client.sw/ctl" || die "the client's switch did not start (see $dir/client.sw.log)"
  # Delay and loss in both directions; wirefilter keeps frames in order
  # (jitter without reordering) unless told --nofifo.
  local filter=(-d "$delay+$jitter")
  [ "$loss" != 0 ] && filter+=(-l "$loss")
  "${pin[@]}" nsenter --net="$server_ns" -- wirefilter -v "$dir/server.sw:$dir/client.sw" "${filter[@]}" \
    <"$dir/hold" >"$dir/wirefilter.log" 2>&1 &
  local filter_pid=$!
  echo $filter_pid >>"$dir/pids"
  # Each of the four datagram sockets (the filter's two, a port on each
  # switch) gets long buffers once the filter has joined the switches.
  wait_for 100 sh -c "[ \"\$(python3 $HERE/buffers.py $SOCKET_BUFFER $filter_pid $sw_server $sw_client)\" -ge 4 ]" \
    || die "could not lengthen the vde sockets' buffers"
  cat >"$dir/link.env" <<EOF
LINK_SERVER_NS=$server_ns
LINK_CLIENT_NS=$client_ns
LINK_SERVER_ADDR=$SERVER_ADDR
LINK_CLIENT_ADDR=$CLIENT_ADDR
LINK_SPEC=$delay,$jitter,$loss
EOF
  # Up once a round trip crosses it (the first frames go while wirefilter
  # attaches to both switches).
  nsenter --net="$server_ns" -- "$HERE/traffic.py" serve 5998 5 >/dev/null 2>&1 &
  local probe=$!
  wait_for 100 sh -c "nsenter --net=$client_ns -- $HERE/traffic.py echo $SERVER_ADDR 5998 1 >/dev/null 2>&1" || true
  kill "$probe" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
  trap - EXIT
}

# counters DIR: one line of name=value: the server namespace's TCP counters,
# then each tap's frames (s_ the server's tap, c_ the client's).
cmd_counters() {
  load "$1"
  in_ns "$LINK_SERVER_NS" awk '
    FILENAME ~ /snmp$/ && $1 == "Tcp:" { if (!th) { th = 1; for (i = 2; i <= NF; i++) tn[i] = $i } else for (i = 2; i <= NF; i++) tv[tn[i]] = $i }
    FILENAME ~ /netstat$/ && ($1 == "TcpExt:" || $1 == "IpExt:") {
      if (!(($1) in hd)) { hd[$1] = 1; for (i = 2; i <= NF; i++) nm[$1, i] = $i }
      else for (i = 2; i <= NF; i++) ev[nm[$1, i]] = $i }
    END {
      printf "out_segs=%.0f retrans_segs=%.0f orig_data_segs=%.0f out_octets=%.0f in_segs=%.0f",
        tv["OutSegs"], tv["RetransSegs"], ev["TCPOrigDataSent"], ev["OutOctets"], tv["InSegs"]
    }' /proc/net/snmp /proc/net/netstat
  local side ns
  for side in s c; do
    ns=$LINK_SERVER_NS
    [ $side = c ] && ns=$LINK_CLIENT_NS
    in_ns "$ns" awk -v p=$side -v tap="$TAP:" '
      $1 == tap { printf " %s_rx_frames=%.0f %s_rx_dropped=%.0f %s_tx_frames=%.0f %s_tx_dropped=%.0f", p, $3, p, $5, p, $11, p, $13 }' /proc/net/dev
  done
  echo
}

field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

# check DIR [ROUNDS]: a light run of ROUNDS (200) round trips; every frame
# each tap sent must have reached the other (less the loss asked for).
cmd_check() {
  local dir=$1 rounds=${2:-200}
  load "$dir"
  nsenter --net="$LINK_SERVER_NS" -- "$HERE/traffic.py" serve 5999 30 >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  local before after rtt
  before=$(cmd_counters "$dir")
  rtt=$(timeout 60 nsenter --net="$LINK_CLIENT_NS" -- "$HERE/traffic.py" echo $LINK_SERVER_ADDR 5999 "$rounds") || rtt=-1
  local delay jitter loss
  IFS=, read -r delay jitter loss <<<"$LINK_SPEC"
  # Let the last frames cross.
  sleep "$(awk -v d="$delay" -v j="$jitter" 'BEGIN { print (d + j) / 1000 + 0.3 }')"
  after=$(cmd_counters "$dir")
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  local d sc_sent sc_got cs_sent cs_got
  d() { echo $(($(field "$after" "$1") - $(field "$before" "$1"))); }
  sc_sent=$(d s_tx_frames); sc_got=$(d c_rx_frames)
  cs_sent=$(d c_tx_frames); cs_got=$(d s_rx_frames)
  echo "link $LINK_SPEC: round trip median $rtt ms; frames server->client $sc_sent sent, $sc_got received; client->server $cs_sent sent, $cs_got received"
  if [ "$loss" = 0 ] && { [ "$sc_sent" != "$sc_got" ] || [ "$cs_sent" != "$cs_got" ] || [ "$sc_sent" -lt "$rounds" ]; }; then
    echo "link.sh: the link lost frames it was not asked to lose" >&2
    return 1
  fi
  [ "$rtt" != -1 ] || { echo "link.sh: no round trip crossed the link" >&2; return 1; }
}

# capacity DIR SECONDS FLOWS: bytes/s of a bulk transfer, server to client.
cmd_capacity() {
  local dir=$1 seconds=$2 flows=$3
  load "$dir"
  nsenter --net="$LINK_SERVER_NS" -- "$HERE/traffic.py" serve 5997 "$(awk -v s="$seconds" 'BEGIN { print s + 10 }')" >"$dir/capacity.log" 2>&1 &
  local server=$!
  sleep 0.3
  timeout $((${seconds%.*} + 30)) nsenter --net="$LINK_CLIENT_NS" -- "$HERE/traffic.py" bulk $LINK_SERVER_ADDR 5997 "$flows" "$seconds" || echo -1
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

# Neither gone nor a zombie: up's processes outlive the shell that started
# them, and whoever inherits them may reap them late.
running() { [ -r "/proc/$1/stat" ] && ! awk '{ sub(/^.*\) /, ""); exit $1 == "Z" ? 0 : 1 }' "/proc/$1/stat" 2>/dev/null; }

# The last started goes first: the filter, the switches, the fifo's sleep,
# the namespaces' holders.
cmd_down() {
  local dir=$1 pid
  [ -r "$dir/pids" ] || return 0
  while read -r pid; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 40); do running "$pid" || break; sleep 0.05; done
    running "$pid" && kill -KILL "$pid" 2>/dev/null || true
  done < <(tac "$dir/pids")
  rm -f "$dir/pids" "$dir/hold" "$dir/link.env"
}

case "${1:-}" in
  up) shift; [ $# -ge 2 ] || die "usage: link.sh up DIR DELAY_MS,JITTER_MS,LOSS_PCT [options]"; cmd_up "$@" ;;
  check) cmd_check "$2" "${3:-200}" ;;
  capacity) cmd_capacity "$2" "$3" "$4" ;;
  counters) cmd_counters "$2" ;;
  down) cmd_down "$2" ;;
  *) sed -n '2,20p' "$0" >&2; exit 64 ;;
esac
