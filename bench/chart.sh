#!/usr/bin/env bash
# Draws the chart of one bench run from its summary, hub beside relay, every
# point the run measured: fan-out at max rate, login time and memory per idle
# user by room size, and p99 latency by load. run.sh calls it at the end of a
# run; by hand it draws the chart of a run again (after a change here):
#   bench/chart.sh bench/results/summary-STAMP.csv   (writes chart-STAMP.png beside it)
#   bench/chart.sh SUMMARY CHART.png
# Needs gnuplot (Debian: gnuplot-nox); without it, says so and draws nothing.
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '2,8p' "$0" >&2; exit 64; }
SUMMARY=$1
[ -s "$SUMMARY" ] || { echo "chart.sh: no summary at $SUMMARY" >&2; exit 1; }
STAMP=$(basename "$SUMMARY" .csv)
STAMP=${STAMP#summary-}
CHART=${2:-$(dirname "$SUMMARY")/chart-$STAMP.png}
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "chart.sh: gnuplot not found (Debian: apt-get install --no-install-recommends gnuplot-nox); no chart"
  exit 0
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# One file per panel and series, "x y" a line, in order of x: the summary's
# columns are scenario,target,n,s,rate,duration_s,delivered,lines_per_s,...,
# p99_us (13), ..., rss_per_user_b (19), ..., and runs last.
awk -F, -v dir="$WORK" '
  function put(panel, series, x, y) {
    if (y + 0 < 0) return  # not measured
    print x, y >>(dir "/" panel "-" series ".raw")
  }
  NR == 1 { next }
  {
    if ($NF + 0 > runs) runs = $NF + 0
    if ($1 == "chat" && $5 == 0) { put("fanout", $2, $3, $8); print $3, $4 >>(dir "/fanout.senders") }
    else if ($1 == "chat") { put("latency", $2, $5, $13 / 1000); print $3, $4 >(dir "/latency.room") }
    else if ($1 == "login") put("login", $2 "-paced", $3, $6)
    else if ($1 == "login-at-once") put("login", $2 "-at-once", $3, $6)
    else if ($1 == "idle") put("idle", $2 "-paced", $3, $19)
    else if ($1 == "idle-at-once") put("idle", $2 "-at-once", $3, $19)
  }
  END { print runs + 0 >(dir "/runs") }' "$SUMMARY"
for raw in "$WORK"/*.raw; do
  [ -e "$raw" ] || continue
  sort -g "$raw" >"${raw%.raw}.dat"
done

thousands() { # 19000 -> 19,000
  local n=$1 out=""
  while [ ${#n} -gt 3 ]; do out=,${n: -3}$out; n=${n:0:${#n}-3}; done
  printf '%s' "$n$out"
}
# A tick at each x a panel measured, so every point can be read off; the
# fan-out points differ in senders as well as users, so theirs say both.
x_tics() {
  local panel=$1 x senders tics=""
  while read -r x; do
    senders=""
    [ "$panel" = fanout ] && senders=$(awk -v x="$x" '$1 == x { printf "\\n%d senders", $2; exit }' "$WORK/fanout.senders")
    tics+="${tics:+, }\"$(thousands "$x")$senders\" $x"
  done < <(cat "$WORK/$panel"-*.dat | awk '{ print $1 }' | sort -g -u)
  printf '%s' "$tics"
}
# "log" when a panel's figures span ten times or more (login times, latency
# past saturation), for a log y axis; a linear one from 0 otherwise.
y_scale() {
  cat "$WORK/$1"-*.dat | awk 'NR == 1 || $2 < lo { lo = $2 } NR == 1 || $2 > hi { hi = $2 }
    END { print (lo > 0 && hi >= 10 * lo) ? "log" : "linear" }'
}
# The x axis of a panel with one x only: an octave either side.
x_range() {
  cat "$WORK/$1"-*.dat | awk '{ x[$1] = 1 } END { n = 0; for (v in x) { n++; one = v }
    print n == 1 ? "[" one / 2 ":" one * 2 "]" : "[*:*]" }'
}
# On a log axis gnuplot labels only the powers of ten: 1, 2 and 5 of each.
LOG_TICS=$(awk 'BEGIN { for (e = -3; e <= 9; e++) for (m = 1; m <= 5; m += m == 2 ? 3 : 1) printf "%s%g", (e > -3 || m > 1) ? ", " : "", m * 10 ^ e }')

# PANEL|title|x label|y label|y format. How many logins a paced point keeps
# in flight is run.sh's choice: 500 for the logins, the bench's default 200
# before the idle ones.
PANELS=(
  "fanout|Fan-out at max rate|users in the room|lines delivered per second|%.0s%c"
  "login|Login: until every user is in (paced: 500 in flight)|users logging in|seconds|%g"
  "idle|Memory per idle user (paced: 200 in flight)|users in the room, idle|bytes of the server's memory per user|%g"
  "latency|p99 latency by load|chat lines per second, sent to everyone|p99 send-to-receipt latency (ms)|%g"
)
if [ -s "$WORK/latency.room" ]; then
  read -r room senders <"$WORK/latency.room"
  PANELS[3]=${PANELS[3]/by load/by load, $(thousands "$room") users, $senders senders}
fi
# hub in one colour, relay in another; a paced login solid, all at once dashed.
style() {
  case "$1" in
    hub*) printf 'lc rgb "#1f5fbf" pt 7' ;;
    relay*) printf 'lc rgb "#d0501f" pt 5' ;;
  esac
  case "$1" in *-at-once) printf ' dt 2' ;; esac
}
label() {
  case "$1" in
    *-paced) printf '%s, paced' "${1%-paced}" ;;
    *-at-once) printf '%s, all at once' "${1%-at-once}" ;;
    *) printf '%s' "$1" ;;
  esac
}
# pngcairo draws smoother text and lines; plain png where it is missing.
TERMINAL=png
gnuplot -e 'set terminal pngcairo' >/dev/null 2>&1 && TERMINAL=pngcairo
{
  echo "set terminal $TERMINAL size 1600,1000 font \",11\""
  echo "set output \"$CHART\""
  runs=$(cat "$WORK/runs")
  echo "set multiplot layout 2,2 title \"Tavrino hub beside the bare relay: run $STAMP, $([ "$runs" = 1 ] && echo "one run" || echo "medians of $runs runs")\""
  echo "set grid"
  # Margins of their own, so that every panel's plot is the same size
  # whatever its key.
  echo "set key outside right top vertical"
  echo "set lmargin 12"
  echo "set rmargin 25"
  echo "set logscale x"
  # Each axis spans the points alone, with a margin, not out to the next
  # power of ten.
  echo "set autoscale fix"
  for panel in "${PANELS[@]}"; do
    IFS='|' read -r name title xlabel ylabel format <<<"$panel"
    series=()
    for key in hub hub-paced hub-at-once relay relay-paced relay-at-once; do
      [ -e "$WORK/$name-$key.dat" ] && series+=("$WORK/$name-$key.dat")
    done
    # A panel the run has no points for keeps its place, empty.
    [ ${#series[@]} -gt 0 ] || { echo "set multiplot next"; continue; }
    echo "set title \"$title\""
    # The fan-out's ticks take two lines.
    echo "set xlabel \"$xlabel\" offset 0,$([ "$name" = fanout ] && echo -1 || echo 0)"
    echo "set xrange $(x_range "$name")"
    echo "set ylabel \"$ylabel\""
    echo "set format y \"$format\""
    echo "set xtics ($(x_tics "$name"))"
    if [ "$(y_scale "$name")" = log ]; then
      echo "set logscale y"; echo "set ytics ($LOG_TICS)"; echo "set yrange [*:*]"
      echo "set offsets graph 0.06, graph 0.06, graph 0.08, graph 0.08"
    else
      echo "unset logscale y"; echo "set ytics autofreq"; echo "set yrange [0:*]"
      echo "set offsets graph 0.06, graph 0.06, graph 0.08, 0"
    fi
    plot=""
    for dat in "${series[@]}"; do
      key=$(basename "$dat" .dat)
      key=${key#"$name"-}
      plot+="${plot:+, }\"$dat\" using 1:2 with linespoints lw 2 ps 1.3 $(style "$key") title \"$(label "$key")\""
    done
    echo "plot $plot"
  done
  echo "unset multiplot"
} >"$WORK/chart.gp"
if gnuplot "$WORK/chart.gp"; then
  echo "chart: $CHART"
else
  cp "$WORK/chart.gp" "${CHART%.png}.gp"
  echo "chart.sh: gnuplot failed, see ${CHART%.png}.gp" >&2
  exit 1
fi
