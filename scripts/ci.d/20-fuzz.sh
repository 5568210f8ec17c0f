#!/usr/bin/env bash
# Fuzzes the text rules, the interfaces-file readers and the station's readers for a short
# while under ASan+UBSan (libFuzzer, clang). Every target with a seed folder in
# tests/fuzz/corpus/ runs, as many side by side as the machine has cores, each in its own
# process with its own log. The step fuzzes for about FUZZ_BUDGET seconds of wall time
# (default 180) whatever the number of cores: each target gets the budget times the
# targets run at once, divided by the number of targets. Any crash or broken invariant
# fails CI; the input that caused it is kept in build/fuzz/artifacts/.
#
#   FUZZ_BUDGET=600 scripts/ci.d/20-fuzz.sh     a longer step
#   FUZZ_SECONDS=60 scripts/ci.d/20-fuzz.sh     seconds per target, whatever the budget
#   FUZZ_JOBS=4 scripts/ci.d/20-fuzz.sh         fewer at once (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

build=build/fuzz
budget=${FUZZ_BUDGET:-180}
jobs=${FUZZ_JOBS:-$(nproc)}

# The fuzz preset (clang, ASan+UBSan, the path seam, the fuzz targets only). The fuzzers do
# not use hiredis, but configuring the tree needs one: the copy an earlier build fetched.
ci_reuse_hiredis
cmake --preset fuzz "${ci_hiredis[@]}" >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

rm -rf "$build/artifacts"
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One target for the given time; its status goes to a file of its own, so that the
# script's own status never depends on which job ended first.
fuzz_one() {
  local target=$1 seeds=tests/fuzz/corpus/$1/ status=0
  local work="$build/corpus/$target" log="$build/artifacts/$target.log"
  mkdir -p "$work"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=600 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/artifacts/$target.status"
}

targets=()
for seeds in tests/fuzz/corpus/*/; do
  targets+=("$(basename "$seeds")")
done
at_once=$((jobs < ${#targets[@]} ? jobs : ${#targets[@]}))
# Whole waves of at_once targets share the budget.
waves=$(((${#targets[@]} + at_once - 1) / at_once))
seconds=${FUZZ_SECONDS:-$((budget / waves > 10 ? budget / waves : 10))}
started=$(date +%s)
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait
took=$(($(date +%s) - started))

failed=()
total=0
for target in "${targets[@]}"; do
  log="$build/artifacts/$target.log"
  status=$(cat "$build/artifacts/$target.status" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  total=$((total + ${runs:-0}))
  echo "fuzz: $target: ${runs:-?} runs in ${seconds}s, status $status"
  if [ "$status" != 0 ]; then
    tail -n 40 "$log" >&2
    failed+=("$target")
  fi
done
echo "fuzz: $total runs of ${#targets[@]} targets, $at_once at once, in ${took}s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs and logs in $build/artifacts/" >&2
  exit 1
fi
