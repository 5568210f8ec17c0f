#!/usr/bin/env bash
# The Sentinel step's two runs (tests/e2e/sentinel_failover.sh, then
# sentinel_failover_tls.sh), each in a network namespace of its own, repeated: the count of
# passing rounds, the rounds that failed with the timeline each kept, and the slowest
# round's phase times. Rounds run SIDE_BY_SIDE at a time, each slot in its own namespaces.
# Pin it to cores with taskset to see the step on a small machine:
#
#   taskset -c 0,1 bench/sentinel_repeat.sh [ROUNDS [SIDE_BY_SIDE]]   (default 10 1; root)
#
# Uses the sentinel preset's build (scripts/ci.d/75-sentinel.sh builds it); logs and
# timelines in build/sentinel/repeat.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

rounds=${1:-10}
side=${2:-1}
if [ "$(id -u)" -ne 0 ]; then
  echo "sentinel_repeat: needs root (the groups run in private network namespaces)" >&2
  exit 2
fi
bin=$PWD/build/sentinel/bin
[ -x "$bin/provctl" ] || { echo "sentinel_repeat: build the sentinel preset first" >&2; exit 2; }
out=$PWD/build/sentinel/repeat/$(date -u +%Y%m%dT%H%M%S)-$$
mkdir -p "$out"

round() {  # round N: both runs, one after the other, as the step runs them
  local n=$1 status=0 run began
  began=$(date +%s%N)
  for run in sentinel_failover sentinel_failover_tls; do
    PROV_SENTINEL_TIMELINES=$out/timelines unshare --net -- bash "tests/e2e/$run.sh" "$bin" \
      >"$out/round-$n-$run.log" 2>&1 || status=1
  done
  echo "$n $status $((($(date +%s%N) - began) / 1000000))" >>"$out/results"
}

slot() {  # slot K: rounds K, K+side, K+2*side, ...
  local n
  for ((n = $1; n <= rounds; n += side)); do round "$n"; done
}

pids=()
for ((k = 1; k <= side && k <= rounds; k++)); do
  slot "$k" &
  pids+=($!)
done
wait "${pids[@]}"

passed=$(awk '$2 == 0' "$out/results" | wc -l)
failed=$(awk '$2 != 0' "$out/results" | wc -l)
slowest=$(sort -k3,3n "$out/results" | tail -n 1)
echo "sentinel_repeat: $passed of $rounds rounds passed, $failed failed ($side side by side, cpus $(taskset -pc $$ | sed 's/.*: //'))"
awk '$2 != 0 { print "sentinel_repeat: round " $1 " failed" }' "$out/results" | sort -n -k4
for f in "$out"/round-*.log; do
  grep -H '^FAIL' "$f" | sed "s|^$out/||"
done
if [ -n "$slowest" ]; then
  set -- $slowest
  echo "sentinel_repeat: slowest round $1: $(($3 / 1000)).$(($3 % 1000 / 100)) s; its phases:"
  grep -h '^figures: \(phase\|run\)' "$out/round-$1-sentinel_failover.log" "$out/round-$1-sentinel_failover_tls.log"
fi
echo "sentinel_repeat: logs and timelines in $out"
[ "$failed" = 0 ]
