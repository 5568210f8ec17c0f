#!/usr/bin/env bash
# Fuzzes the text rules and the interfaces-file readers for a short while under
# ASan+UBSan (libFuzzer, clang). Any crash or broken invariant fails CI; the input that
# caused it is kept in build/fuzz/artifacts/.
#
#   FUZZ_SECONDS=60 scripts/ci.d/20-fuzz.sh     longer runs
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/fuzz
seconds=${FUZZ_SECONDS:-20}

args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      -DPROV_BUILD_FUZZ=ON -DPROV_BUILD_TESTS=OFF -DPROV_BUILD_BENCH=OFF
      -DPROV_SANITIZE=address -DPROV_PATH_SEAM=ON)
# The fuzzers do not use hiredis, but configuring the tree needs one: reuse a copy that an
# earlier preset build fetched rather than fetching it again.
for root in build/*/_deps/hiredis-"$(dpkg --print-architecture)"/root; do
  if [ -d "$root" ]; then
    args+=("-DPROV_HIREDIS_ROOT=$PWD/$root")
    break
  fi
done

cmake -S . -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" --target prov_fuzz_all -j "$(nproc)"

rm -rf "$build/artifacts"
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work="$build/corpus/$target"
  log="$build/artifacts/$target.log"
  mkdir -p "$work"
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=600 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $target: ${runs:-?} runs in ${seconds}s, status $status"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs and logs in $build/artifacts/" >&2
  exit 1
fi
