#!/usr/bin/env bash
# Benchmark: one-shot provisioning (macprov-basic-a, service MAC and audit record) straight
# to the master against the same through three sentinels (SENTINEL get-master-addr-by-name,
# ROLE, and WAIT for the replica after the audit), with the first sentinel down as a third
# figure. Figures are printed, not asserted: the median and the fastest of each.
#
#   bench/sentinel_bench.sh [RUNS]      (default 40 timed runs per figure; needs root)
#
# Builds build/bench (Release flags with the path seam, as bench/provision_bench.sh does)
# and runs the group of tests/support/sentinel-topology.sh in a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
  runs=${1:-40}
  if [ "$(id -u)" -ne 0 ]; then
    echo "sentinel_bench: needs root (the sentinel group runs in a private network namespace)" >&2
    exit 2
  fi
  bash scripts/setup.sh
  build=build/bench
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON -DPROV_BUILD_TESTS=OFF \
    -DPROV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target macprov-basic-a -j "$(nproc)" >/dev/null
  exec unshare --net -- bash "$0" --inside "$PWD/$build/bin/macprov-basic-a" "$runs"
fi

program=$2
runs=$3
. tests/support/sentinel-topology.sh
. scripts/lib/sim-board.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/prov-sentinel-bench.XXXXXX")
trap 'topo_stop; rm -rf "$work"' EXIT
topo_start "$work/topo" >/dev/null

batch=Q20250101000001
topo_cli 6379 HSET batch_sn_mapping_qib "$batch" 90:A9:F7:F0:32:E8 >/dev/null
lay_out_sim_board "$work/board"
cp "$work/board/etc/network/interfaces" "$work/factory"

common=(env -i PATH=/usr/bin:/bin PROV_BOARD_ROOT="$work/board" REDIS_AUTH="$TOPO_PASSWORD")
cat >"$work/direct.sh" <<EOF
exec ${common[*]} REDIS_HOST=127.0.0.1 REDIS_PORT=6379 $program $batch >/dev/null 2>&1
EOF
cat >"$work/sentinels.sh" <<EOF
exec ${common[*]} REDIS_SENTINELS=$(topo_sentinels) $program $batch >/dev/null 2>&1
EOF
cat >"$work/first-down.sh" <<EOF
exec ${common[*]} REDIS_SENTINELS=127.0.0.1:26399,$(topo_sentinels) $program $batch >/dev/null 2>&1
EOF

hyperfine -N --warmup 3 --runs "$runs" --style none --export-csv "$work/t.csv" \
  --prepare "cp $work/factory $work/board/etc/network/interfaces" \
  --command-name direct "sh $work/direct.sh" \
  --command-name sentinels "sh $work/sentinels.sh" \
  --command-name first-sentinel-down "sh $work/first-down.sh" >/dev/null

echo "== one-shot provisioning, $runs runs each (master + 2 replicas + 3 sentinels on loopback)"
echo "   median and fastest run; the fastest is the steadier figure on a loaded machine"
awk -F, 'NR > 1 { med[NR - 1] = $4 * 1000; min[NR - 1] = $7 * 1000; name[NR - 1] = $1 }
  END {
    for (i = 1; i <= 3; i++)
      printf "  %-20s median %7.2f ms (x%.2f)   fastest %7.2f ms (x%.2f)\n", name[i], med[i], med[i] / med[1],
             min[i], min[i] / min[1]
  }' "$work/t.csv"
