#!/usr/bin/env bash
# Benchmarks of one-shot provisioning (macprov-basic-a), printed as figures against their
# targets. No test depends on them: shared machines are noisy, so figures are read, not
# asserted.
#
#   bench/provision_bench.sh [--arm64] [RUNS]      (default 40 timed runs per figure)
#
# - median wall time of a one-shot provisioning from a service MAC with its audit record,
#   against the shell pipeline a site might otherwise use (redis-cli HGET, the file
#   written with printf and sync, redis-cli TIME, two redis-cli LPUSH), as a ratio
#   measured in the same run; target <= 0.3
# - commands and connections per provisioning from INFO: HGET 1, TIME 1, LPUSH 2, no GET,
#   2 connections
# - peak resident memory of a one-shot run (/usr/bin/time -v); target < 4 MB
# - start-up on an already provisioned board; target median < 5 ms
# - one-shot provisioning against its floor (bench/provision_floor.c: the same traffic and
#   writes in C with the same static hiredis, whole processes), as a ratio measured in the
#   same run; target <= 1.25. The floor replaces the interfaces file as durably as the
#   programs do (temporary file in the same directory, fsync, rename, fsync of the
#   directory, then sync), so that the ratio measures the program's own overhead and not a
#   lighter way of writing a file. Program and floor run in interleaved pairs
#   (bench/pairs.py), so that drift in the machine's load reaches both. Beside the wall
#   ratio it prints the ratio of CPU time (user+sys of the child): sync() waits for every
#   dirty page of the machine, which on a shared machine is other processes' work; there
#   is no switch to leave the sync out, and none is added for a benchmark. Then what the
#   C++ runtime alone costs a process (bench/empty_main.c as C, and linked with libstdc++),
#   the part of the gap it makes, and the ratio with it taken off.
# - peak RSS and page faults of both, and the libraries a plain run maps (LD_DEBUG): no
#   OpenSSL, which only a TLS run loads, through the TLS module
#
# Builds an optimised tree of its own (build/bench: Release flags with the path seam, so
# that the program runs against a simulated board in a temporary directory), starts a
# throwaway redis-server on a free loopback port, and removes everything at the end.
#
# With --arm64 the tree is the cross build (build/bench-arm64) and the program, the floor
# and the empty processes run under qemu-aarch64, for information only: emulation is
# several times slower and distorts start-up against the work differently from a board.
# Only the figures against the floor are printed then (peak RSS, page faults and mapped
# libraries would be qemu's own).
set -euo pipefail
cd "$(dirname "$0")/.."
arm64=false
if [ "${1:-}" = --arm64 ]; then
  arm64=true
  shift
fi
runs=${1:-40}

bash scripts/setup.sh
build=build/bench
cross=()
emu=""
if $arm64; then
  build=build/bench-arm64
  cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake)
  emu="$(command -v qemu-aarch64) -L /usr/aarch64-linux-gnu "
fi
cmake --no-warn-unused-cli -S . -B "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON \
  -DPROV_BUILD_TESTS=OFF -DPROV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target macprov-basic-a provision_floor empty_c empty_cxx prov-tls -j 3 >/dev/null
program="$PWD/$build/bin/macprov-basic-a"
floor="$PWD/$build/bench/provision_floor"
empty_c="$PWD/$build/bench/empty_c"
empty_cxx="$PWD/$build/bench/empty_cxx"

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-bench.XXXXXX")"
. scripts/lib/throwaway-redis.sh
cleanup() {
  stop_throwaway_redis
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_throwaway_redis "$work" || { echo "bench: redis-server did not start" >&2; exit 1; }
redis() { redis-cli -p "$port" "$@"; }

batch=Q20250101000001
mac=90:A9:F7:F0:32:E8
redis HSET batch_sn_mapping_qib "$batch" "$mac" >/dev/null

board="$work/board"
. scripts/lib/sim-board.sh
lay_out_sim_board "$board"
cp "$board/etc/network/interfaces" "$work/factory"
export PROV_BOARD_ROOT="$board" REDIS_HOST=127.0.0.1 REDIS_PORT="$port"

# The same work done by a shell script: look up, write the file, take the server's time,
# push the record onto both lists.
cat >"$work/pipeline.sh" <<EOF
mac=\$(redis-cli -p $port HGET batch_sn_mapping_qib $batch)
printf '# interfaces(5) file used by ifup(8) and ifdown(8)\n# Include files from /etc/network/interfaces.d:\nsource-directory /etc/network/interfaces.d\nauto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\naddress 10.10.12.12\nnetmask 255.255.255.0\ngateway 10.10.12.1\nhwaddress ether %s\n' "\$mac" >"$board/etc/network/interfaces"
sync
ts=\$(redis-cli -p $port TIME | head -n 1)
record="ts=\$ts batch=$batch mac=\$mac note=legacy"
redis-cli -p $port LPUSH mac_batch_audit_qib "\$record" >/dev/null
redis-cli -p $port LPUSH mac_batch_audit_qib:$batch "\$record" >/dev/null
EOF

median_ms() { # csv file, row (1-based) -> median in milliseconds
  awk -F, -v row="$2" 'NR == row + 1 { printf "%.2f", $4 * 1000 }' "$1"
}
verdict() { # value, target, comparison (le or lt)
  awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { ok = (op == "le") ? (v <= t) : (v < t); print ok ? "meets" : "MISSES" }'
}

if ! $arm64; then
echo
echo "== one-shot provisioning vs the shell pipeline ($runs runs each, file reset before every run)"
hyperfine -N --warmup 3 --runs "$runs" --style none --export-csv "$work/provision.csv" \
  --prepare "cp $work/factory $board/etc/network/interfaces" \
  --command-name macprov-basic-a "$program $batch" \
  --command-name shell-pipeline "sh $work/pipeline.sh" >/dev/null
prog_ms=$(median_ms "$work/provision.csv" 1)
shell_ms=$(median_ms "$work/provision.csv" 2)
ratio=$(awk -v a="$prog_ms" -v b="$shell_ms" 'BEGIN { printf "%.3f", a / b }')
printf '  macprov-basic-a median %8s ms\n  shell pipeline  median %8s ms\n' "$prog_ms" "$shell_ms"
printf '  ratio %s (target <= 0.3: %s)\n' "$ratio" "$(verdict "$ratio" 0.3 le)"

echo
echo "== commands and connections of one provisioning"
cp "$work/factory" "$board/etc/network/interfaces"
redis CONFIG RESETSTAT >/dev/null
"$program" "$batch" >/dev/null 2>&1
stats=$(redis INFO commandstats)
conns=$(redis INFO stats | awk -F: '/^total_connections_received:/ { print $2 + 0 }')
calls() { echo "$stats" | awk -F'[:=,]' -v c="cmdstat_$1" '$1 == c { print $3; found = 1 } END { if (!found) print 0 }'; }
# The INFO commands above are two connections of this script's own.
printf '  HGET %s  GET %s  TIME %s  LPUSH %s  connections %s (expected HGET 1, GET 0, TIME 1, LPUSH 2, 2 connections)\n' \
  "$(calls hget)" "$(calls get)" "$(calls time)" "$(calls lpush)" "$((conns - 2))"

echo
echo "== peak resident memory of a one-shot run"
cp "$work/factory" "$board/etc/network/interfaces"
/usr/bin/time -v "$program" "$batch" >/dev/null 2>"$work/time.txt" || true
rss_kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
rss_mb=$(awk -v k="$rss_kb" 'BEGIN { printf "%.2f", k / 1024 }')
printf '  %s kB = %s MB (target < 4 MB: %s)\n' "$rss_kb" "$rss_mb" "$(verdict "$rss_mb" 4 lt)"

echo
echo "== start-up on an already provisioned board ($runs runs)"
hyperfine -N --warmup 3 --runs "$runs" --style none --export-csv "$work/startup.csv" "$program" >/dev/null
start_ms=$(median_ms "$work/startup.csv" 1)
printf '  median %s ms (target < 5 ms: %s)\n' "$start_ms" "$(verdict "$start_ms" 5 lt)"

fi

echo
echo "== one-shot provisioning vs its floor ($runs interleaved pairs, file reset before every run)"
python3 bench/pairs.py "$runs" "$work/factory" "$board/etc/network/interfaces" \
  floor "$emu$floor batch_sn_mapping_qib $batch mac_batch_audit_qib $board/etc/network/interfaces" \
  macprov-basic-a "$emu$program $batch" | tee "$work/pairs.txt"
ratio=$(sed -n 's/.*: wall \([0-9.]*\), CPU \([0-9.]*\) .*/\1/p' "$work/pairs.txt")
cpu_ratio=$(sed -n 's/.*: wall \([0-9.]*\), CPU \([0-9.]*\) .*/\2/p' "$work/pairs.txt")
printf '  wall ratio %s (target <= 1.25: %s); CPU ratio %s (%s)\n' "$ratio" "$(verdict "$ratio" 1.25 le)" \
  "$cpu_ratio" "$(verdict "$cpu_ratio" 1.25 le)"
echo "  of the gap, the C++ runtime alone (an empty process in C, and the same with libstdc++):"
python3 bench/pairs.py "$runs" "$work/factory" "$work/factory.copy" empty-c "$emu$empty_c" empty-c++ "$emu$empty_cxx" |
  tee "$work/runtime.txt" | sed 's/^/  /'
med() { sed -n "s/^ *$1 *median wall *\([0-9.]*\) ms *CPU (user+sys) *\([0-9.]*\) ms.*/\\$2/p" "$3"; }
awk -v pw="$(med macprov-basic-a 1 "$work/pairs.txt")" -v pc="$(med macprov-basic-a 2 "$work/pairs.txt")" \
  -v fw="$(med floor 1 "$work/pairs.txt")" -v fc="$(med floor 2 "$work/pairs.txt")" \
  -v cw="$(med empty-c 1 "$work/runtime.txt")" -v cc="$(med empty-c 2 "$work/runtime.txt")" \
  -v xw="$(med empty-c++ 1 "$work/runtime.txt")" -v xc="$(med empty-c++ 2 "$work/runtime.txt")" 'BEGIN {
  printf "  gap %.2f ms wall, %.2f ms CPU; C++ runtime %.2f ms wall, %.2f ms CPU; the rest %.2f ms wall, %.2f ms CPU\n",
    pw - fw, pc - fc, xw - cw, xc - cc, (pw - fw) - (xw - cw), (pc - fc) - (xc - cc)
  printf "  ratio with the C++ runtime'"'"'s own cost taken off: wall %.3f, CPU %.3f\n",
    (pw - (xw - cw)) / fw, (pc - (xc - cc)) / fc }'
$arm64 && exit 0
for who in program floor; do
  cp "$work/factory" "$board/etc/network/interfaces"
  if [ $who = program ]; then cmd=("$program" "$batch"); else
    cmd=("$floor" batch_sn_mapping_qib "$batch" mac_batch_audit_qib "$board/etc/network/interfaces"); fi
  /usr/bin/time -v "${cmd[@]}" >/dev/null 2>"$work/time.txt" || true
  awk -F: -v who="$who" '/Maximum resident set size/ { gsub(/ /, "", $2); k = $2 }
    /Minor .*page faults/ { gsub(/ /, "", $2); f = $2 }
    END { printf "  %-7s peak RSS %s kB = %.2f MB, %s page faults\n", who, k, k / 1024, f }' "$work/time.txt"
done

echo
echo "== libraries a plain one-shot maps (LD_DEBUG=libs)"
cp "$work/factory" "$board/etc/network/interfaces"
LD_DEBUG=libs "$program" "$batch" 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | sort -u >"$work/libs.txt"
sed 's/^/  /' "$work/libs.txt"
if grep -q 'libssl\|libcrypto\|libprov-tls' "$work/libs.txt"; then
  echo "  OpenSSL is loaded in plain mode: MISSES"
else
  echo "  no OpenSSL and no TLS module in plain mode: meets"
fi
