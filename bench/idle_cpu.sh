#!/usr/bin/env bash
# Idle CPU of `macprov --monitor`: the reset-key monitor polling its key line about every
# 10 ms while nobody touches the key. Printed as a figure against its target; no test
# depends on it (shared machines are noisy, so the figure is read, not asserted).
#
#   bench/idle_cpu.sh [SECONDS]      (default 10, at least 10)
#
# - CPU of one core used while idle: (utime + stime from /proc/<pid>/stat) over the wall
#   time of the same span, after a 1 s warm-up; target < 0.5 %. The threads' schedstat
#   run time over the same span is printed beside it, being finer than clock ticks.
# - the same with the key line missing (a new line set-up and a log entry about every
#   300 ms), for comparison; no target
#
# Builds an optimised tree of its own (build/bench-idle: Release flags with the path seam,
# so that the program runs against a simulated board in a temporary directory and never
# touches this machine's /sys or /tmp), and removes the board at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if [ "$seconds" -lt 10 ]; then
  echo "bench: at least 10 seconds" >&2
  exit 2
fi

build=build/bench-idle
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON -DPROV_BUILD_TESTS=OFF \
  -DPROV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target macprov -j "$(nproc)" >/dev/null
program="$PWD/$build/bin/macprov"
# A build without the path seam would write this machine's GPIO export file.
if ! grep -q PROV_BOARD_ROOT "$program"; then
  echo "bench: $program has no path seam; refusing to run it" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-idle.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ticks_per_s=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks. The command name (field 2) may hold blanks,
# so the fields are counted from its closing parenthesis.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat")
  stat=${stat##*) }
  # After "(comm) ": state is field 3, utime field 14, stime field 15.
  echo "$stat" | awk '{ print $12 + $13 }'
}

# CPU time of all its threads in nanoseconds (schedstat), finer than the clock ticks of
# /proc/<pid>/stat: over 10 s one tick is already 0.1 %.
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'
}

now_ns() { date +%s%N; }

# Runs the monitor on the board below $1 and prints its idle CPU in percent of one core.
measure() {
  local board=$1
  PROV_BOARD_ROOT="$board" "$program" --monitor >/dev/null 2>&1 &
  pid=$!
  sleep 1
  local t0 c0 s0 t1 c1 s1
  t0=$(now_ns)
  c0=$(cpu_ticks "$pid")
  s0=$(cpu_ns "$pid")
  sleep "$seconds"
  c1=$(cpu_ticks "$pid")
  s1=$(cpu_ns "$pid")
  t1=$(now_ns)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  awk -v c="$((c1 - c0))" -v hz="$ticks_per_s" -v s="$((s1 - s0))" -v ns="$((t1 - t0))" \
    'BEGIN { printf "%.3f %% of one core (schedstat: %.3f %%)", 100 * (c / hz) / (ns / 1e9), 100 * s / ns }'
}

. scripts/lib/sim-board.sh
make_board() {
  lay_out_sim_board "$1"
  add_sim_reset_key "$1"
}

make_board "$work/idle"
idle=$(measure "$work/idle")
make_board "$work/missing"
rm "$work/missing/sys/class/gpio/gpio63/value"
missing=$(measure "$work/missing")
entries=$(grep -c 'read failed' "$work/missing/tmp/update_mac_qib_resetkey.log" || true)

printf 'macprov --monitor, key up, idle CPU over %ss:      %s; target < 0.5 %%\n' "$seconds" "$idle"
printf 'macprov --monitor, key line missing, CPU over %ss:  %s; %s set-ups logged\n' \
  "$seconds" "$missing" "$entries"
