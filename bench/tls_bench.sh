#!/usr/bin/env bash
# Benchmark of one-shot provisioning (macprov-basic-a) over TLS against plain text, on
# loopback against one redis-server that serves both. Printed, never asserted: shared
# machines are noisy.
#
#   bench/tls_bench.sh [--arm64] [RUNS]      (default 60 timed pairs and runs per figure)
#
# - median wall and CPU time of a one-shot provisioning with its audit record, plain and
#   with REDIS_TLS=1, in interleaved pairs (bench/pairs.py) (two connections over one TLS context: the lookup's full TLS 1.3
#   handshake with certificate verification, ECDSA P-256 as the guide makes them, and the
#   audit's resumption of its session), the difference per board, and TLS against plain
#   as a ratio; target <= 1.4
# - where the client's TLS time goes: loading libssl and libcrypto (an empty process with
#   and without them), then OpenSSL's set-up with the system's openssl.cnf, the client
#   context, the CA, the full and the resumed handshake, each timed in a fresh process
#   (bench/tls_steps.c); and the server's CPU per board, plain and TLS (INFO cpu)
# - peak resident memory of a plain and a TLS run (/usr/bin/time -v)
#
# Builds the optimised tree of bench/provision_bench.sh (build/bench), makes a CA and a
# server certificate with openssl in a temporary directory, and removes everything at the end.
#
# With --arm64 the tree is the cross build (build/bench-arm64), and the program and the
# step-by-step client run under qemu-aarch64 over the arm64 libssl3 the build fetched, for
# information only (peak RSS would be qemu's own and is left out).
set -euo pipefail
cd "$(dirname "$0")/.."
arm64=false
if [ "${1:-}" = --arm64 ]; then
  arm64=true
  shift
fi
runs=${1:-60}

bash scripts/setup.sh
build=build/bench
cross=()
emu=()
if $arm64; then
  build=build/bench-arm64
  cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake)
fi
cmake --no-warn-unused-cli -S . -B "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON \
  -DPROV_BUILD_TESTS=OFF -DPROV_BUILD_BENCH=ON >/dev/null
if $arm64; then
  ssl_dir=$(dirname "$(find "$PWD/$build/_deps" -path '*/aarch64-linux-gnu/libssl.so.3' | head -n 1)")
  emu=("$(command -v qemu-aarch64)" -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=$ssl_dir")
fi
cmake --build "$build" --target macprov-basic-a tls_steps empty_c empty_ssl -j 3 >/dev/null
program="$PWD/$build/bin/macprov-basic-a"
steps="$PWD/$build/bench/tls_steps"
empty_c="$PWD/$build/bench/empty_c"
empty_ssl="$PWD/$build/bench/empty_ssl"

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
  --tls-key-file "$work/server.key" --tls-ca-cert-file "$work/ca.crt" --tls-auth-clients no --tls-protocols TLSv1.3 ||
  { echo "bench: redis-server did not start" >&2; exit 1; }

batch=Q20250101000001
redis-cli -p "$port" HSET batch_sn_mapping_qib "$batch" 90:A9:F7:F0:32:E8 >/dev/null
board="$work/board"
. scripts/lib/sim-board.sh
lay_out_sim_board "$board"
cp "$board/etc/network/interfaces" "$work/factory"
export PROV_BOARD_ROOT="$board" REDIS_HOST=127.0.0.1

plain=(env REDIS_PORT="$port" "${emu[@]}" "$program" "$batch")
tls=(env REDIS_PORT="$tls_port" REDIS_TLS=1 REDIS_TLS_CA="$work/ca.crt" "${emu[@]}" "$program" "$batch")
# pairs.py takes the assignments itself, so that no env process is timed.
# Both must provision, or the figures compare failures.
for mode in plain tls; do
  cp "$work/factory" "$board/etc/network/interfaces"
  if [ $mode = plain ]; then cmd=("${plain[@]}"); else cmd=("${tls[@]}"); fi
  "${cmd[@]}" >/dev/null 2>"$work/$mode.err" || { echo "bench: $mode run failed:" >&2; cat "$work/$mode.err" >&2; exit 1; }
  grep -q 'logged' "$work/$mode.err" || { echo "bench: $mode run left no audit record" >&2; exit 1; }
done

echo
echo "== one-shot provisioning, plain vs TLS ($runs interleaved pairs, file reset before every run)"
python3 bench/pairs.py "$runs" "$work/factory" "$board/etc/network/interfaces" \
  plain "${plain[*]:1}" TLS "${tls[*]:1}" | tee "$work/pairs.txt"
med() { sed -n "s/^ *$1 *median wall *\([0-9.]*\) ms *CPU (user+sys) *\([0-9.]*\) ms.*/\\$2/p" "$work/pairs.txt"; }
awk -v p="$(med plain 1)" -v t="$(med TLS 1)" -v pc="$(med plain 2)" -v tc="$(med TLS 2)" 'BEGIN {
  printf "  TLS costs %.2f ms wall (%.0f%%), %.2f ms CPU per board; wall ratio %.3f (target <= 1.4: %s), CPU ratio %.3f (%s)\n",
    t - p, (t - p) / p * 100, tc - pc, t / p, (t / p <= 1.4) ? "meets" : "MISSES", tc / pc, (tc / pc <= 1.4) ? "meets" : "MISSES" }'

echo
echo "== where the client's TLS time goes ($runs fresh processes each, medians)"
python3 bench/pairs.py "$runs" "$work/factory" "$work/factory.copy" empty-c "${emu[*]} $empty_c" \
  with-libssl "${emu[*]} $empty_ssl" |
  tee "$work/load.txt" | sed 's/^/  /'
load_ms=$(awk '$1 == "empty-c" && $2 == "median" { c = $4 } $1 == "with-libssl" && $2 == "median" { s = $4 } END { printf "%.2f", s - c }' "$work/load.txt")
for _ in $(seq "$runs"); do "${emu[@]}" "$steps" "$work/ca.crt" "$tls_port"; done >"$work/steps.txt" ||
  { echo "bench: the TLS steps failed" >&2; exit 1; }
python3 - "$work/steps.txt" "$load_ms" <<'STEPS'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
med = [statistics.median(r[i] for r in rows) for i in range(5)]
names = ["loading libssl and libcrypto (the process, wall)", "OpenSSL set-up with openssl.cnf",
         "client context (SSL_CTX_new, verification on)", "CA read into the store",
         "full handshake (TLS 1.3, ECDSA P-256, verified)", "resumed handshake (second connection)"]
values = [float(sys.argv[2])] + med
for name, value in zip(names, values):
    print(f"  {name:<50} {value:6.2f} ms")
print(f"  {'sum':<50} {sum(values):6.2f} ms")
STEPS

echo
echo "== the server's CPU per board (redis-server INFO cpu over $runs runs of each)"
server_cpu() { redis-cli -p "$port" INFO cpu | awk -F: '/^used_cpu_(sys|user):/ { t += $2 } END { printf "%.6f", t }'; }
for mode in plain tls; do
  if [ $mode = plain ]; then cmd=("${plain[@]}"); else cmd=("${tls[@]}"); fi
  before=$(server_cpu)
  for _ in $(seq "$runs"); do
    cp "$work/factory" "$board/etc/network/interfaces"
    "${cmd[@]}" >/dev/null 2>&1
  done
  after=$(server_cpu)
  awk -v m="$mode" -v b="$before" -v a="$after" -v n="$runs" 'BEGIN { printf "  %-5s %.2f ms\n", m, (a - b) * 1000 / n }'
done

$arm64 && exit 0
echo
echo "== peak resident memory of a one-shot run"
for mode in plain tls; do
  cp "$work/factory" "$board/etc/network/interfaces"
  if [ $mode = plain ]; then cmd=("${plain[@]}"); else cmd=("${tls[@]}"); fi
  /usr/bin/time -v "${cmd[@]}" >/dev/null 2>"$work/time.txt" || true
  rss_kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
  printf '  %-5s %s kB\n' "$mode" "$rss_kb"
done
