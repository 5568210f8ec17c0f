#!/usr/bin/env bash
# Benchmark of one-shot provisioning (macprov-basic-a) over TLS against plain text, on
# loopback against one redis-server that serves both. Printed, never asserted: shared
# machines are noisy.
#
#   bench/tls_bench.sh [RUNS]      (default 60 timed runs per figure)
#
# - median and fastest wall time of a one-shot provisioning with its audit record, plain
#   and with REDIS_TLS=1 (two connections over one TLS context: the lookup's full TLS 1.3
#   handshake with certificate verification, ECDSA P-256 as the guide makes them, and the
#   audit's resumption of its session), the difference per board, and TLS against plain
#   as a ratio; target <= 1.4
# - peak resident memory of a plain and a TLS run (/usr/bin/time -v)
#
# Builds the optimised tree of bench/provision_bench.sh (build/bench), makes a CA and a
# server certificate with openssl in a temporary directory, and removes everything at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-60}

bash scripts/setup.sh
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON -DPROV_BUILD_TESTS=OFF \
  -DPROV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target macprov-basic-a -j 3 >/dev/null
program="$PWD/$build/bin/macprov-basic-a"

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-tls-bench.XXXXXX")"
. scripts/lib/throwaway-redis.sh
cleanup() {
  stop_throwaway_redis
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj /CN=bench-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=mapping
  printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.crt
) >/dev/null 2>&1
tls_port=""
for candidate in $(shuf -i 20000-59999 -n 20); do
  (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue
  tls_port=$candidate
  break
done
start_throwaway_redis "$work" --tls-port "$tls_port" --tls-cert-file "$work/server.crt" \
  --tls-key-file "$work/server.key" --tls-ca-cert-file "$work/ca.crt" --tls-auth-clients no ||
  { echo "bench: redis-server did not start" >&2; exit 1; }

batch=Q20250101000001
redis-cli -p "$port" HSET batch_sn_mapping_qib "$batch" 90:A9:F7:F0:32:E8 >/dev/null
board="$work/board"
mkdir -p "$board/etc/network" "$board/sys/class/gpio/gpio113" "$board/dev/input"
: >"$board/sys/class/gpio/export"
: >"$board/sys/class/gpio/gpio113/direction"
: >"$board/sys/class/gpio/gpio113/value"
printf 'auto eth0\niface eth0 inet static\nhwaddress ether 90:A9:F7:30:00:00\n' >"$work/factory"
cp "$work/factory" "$board/etc/network/interfaces"
export PROV_BOARD_ROOT="$board" REDIS_HOST=127.0.0.1

cat >"$work/plain.sh" <<RUN
REDIS_PORT=$port exec $program $batch
RUN
cat >"$work/tls.sh" <<RUN
REDIS_PORT=$tls_port REDIS_TLS=1 REDIS_TLS_CA=$work/ca.crt exec $program $batch
RUN
# Both must provision, or the figures compare failures.
for mode in plain tls; do
  cp "$work/factory" "$board/etc/network/interfaces"
  sh "$work/$mode.sh" >/dev/null 2>"$work/$mode.err" || { echo "bench: $mode run failed:" >&2; cat "$work/$mode.err" >&2; exit 1; }
  grep -q 'logged' "$work/$mode.err" || { echo "bench: $mode run left no audit record" >&2; exit 1; }
done

echo
echo "== one-shot provisioning, plain vs TLS ($runs runs each, file reset before every run)"
hyperfine -N --warmup 5 --runs "$runs" --style none --export-csv "$work/tls.csv" \
  --prepare "cp $work/factory $board/etc/network/interfaces" \
  --command-name plain "sh $work/plain.sh" --command-name tls "sh $work/tls.sh" >/dev/null
field() { awk -F, -v row="$2" -v col="$3" 'NR == row + 1 { printf "%.2f", $col * 1000 }' "$1"; }
plain_med=$(field "$work/tls.csv" 1 4)
tls_med=$(field "$work/tls.csv" 2 4)
plain_min=$(field "$work/tls.csv" 1 7)
tls_min=$(field "$work/tls.csv" 2 7)
printf '  plain  median %7s ms  fastest %7s ms\n' "$plain_med" "$plain_min"
printf '  TLS    median %7s ms  fastest %7s ms\n' "$tls_med" "$tls_min"
awk -v p="$plain_med" -v t="$tls_med" 'BEGIN {
  printf "  TLS costs %.2f ms per board (%.0f%%); ratio %.3f (target <= 1.4: %s)\n",
    t - p, (t - p) / p * 100, t / p, (t / p <= 1.4) ? "meets" : "MISSES" }'

echo
echo "== peak resident memory of a one-shot run"
for mode in plain tls; do
  cp "$work/factory" "$board/etc/network/interfaces"
  /usr/bin/time -v sh "$work/$mode.sh" >/dev/null 2>"$work/time.txt" || true
  rss_kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
  printf '  %-5s %s kB\n' "$mode" "$rss_kb"
done
