#!/usr/bin/env bash
# Benchmarks of a one-shot provisioning (macprov-basic-a) against a hostile mapping
# service, printed as figures against their targets. No test depends on them: shared
# machines are noisy, so figures are read, not asserted.
#
#   bench/hostile_peer_bench.sh
#
# - peak resident memory (/usr/bin/time -v) of a one-shot whose HGET is answered with a
#   1 GiB string, an array of 2 million elements, nesting a million deep, or a line that
#   never ends; target < 8 MB each (the bound refuses them as they arrive)
# - wall time of a one-shot whose HGET reply is trickled one byte a second; target: ends
#   at the 10-second command time-out (under 11 s), where a time-out per read let it run
#   until the last byte came
# - wall time of a one-shot whose only sentinel trickles its answer 300 ms a byte;
#   target: each of the three rounds ends at the sentinel's one second (under 7 s in all,
#   with the two pauses between rounds)
#
# Builds an optimised tree of its own (build/bench-hostile: Release flags with the path
# seam and the test fixtures, so that the program runs against a simulated board in a
# temporary directory), starts the scripted server on a free loopback port, and removes
# everything at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-hostile
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON -DPROV_BUILD_TESTS=ON \
  -DPROV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target macprov-basic-a hostile-resp-server -j "${BENCH_JOBS:-$(nproc)}" >/dev/null
program="$PWD/$build/bin/macprov-basic-a"
fixture="$PWD/$build/tests/hostile-resp-server"

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-hostile.XXXXXX")"
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the fixture with rules; sets port.
start_server() {
  stop_server
  "$fixture" "$@" >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    if grep -q '^port ' "$work/server.out" 2>/dev/null; then
      port=$(sed -n 's/^port //p' "$work/server.out")
      return 0
    fi
    sleep 0.05
  done
  echo "bench: the hostile server did not start" >&2
  exit 1
}

board="$work/board"
. scripts/lib/sim-board.sh
lay_out_sim_board "$board"
export PROV_BOARD_ROOT="$board"

verdict() { # value, target: "meets" when value < target
  awk -v v="$1" -v t="$2" 'BEGIN { print (v < t) ? "meets" : "MISSES" }'
}

echo "== peak resident memory of a one-shot against a hostile HGET (target < 8 MB)"
for rule in "HGET=bulk:1073741824" "HGET=array:2000000" "HGET=nest:1000000" "HGET=line:1073741824"; do
  start_server "$rule"
  status=0
  REDIS_HOST=127.0.0.1 REDIS_PORT=$port /usr/bin/time -v "$program" batch=202501 \
    >/dev/null 2>"$work/time.txt" || status=$?
  kb=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt")
  mb=$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '%-24s peak %6s MB, status %d: %s\n' "$rule" "$mb" "$status" "$(verdict "$mb" 8)"
done

echo
echo "== time until a trickled reply ends the command"
seconds_of() { # command... -> wall seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}
start_server 'HGET=trickle:1000:$17\r\n90:A9:F7:F0:32:E8\r\n'
t=$(REDIS_HOST=127.0.0.1 REDIS_PORT=$port seconds_of "$program" batch=202501)
printf '%-24s %6s s (a byte a second, 25 bytes; target < 11 s): %s\n' "HGET trickled" "$t" "$(verdict "$t" 11)"

dead=$(( (port % 20000) + 40000 ))
start_server "SENTINEL=trickle:300:*2\\r\\n\$9\\r\\n127.0.0.1\\r\\n\$5\\r\\n${dead}\\r\\n"
t=$(REDIS_SENTINELS=127.0.0.1:$port seconds_of "$program" batch=202501)
printf '%-24s %6s s (300 ms a byte, three rounds; target < 7 s): %s\n' "sentinel trickled" "$t" "$(verdict "$t" 7)"
