#!/usr/bin/env bash
# Benchmarks of provctl, printed as figures against their targets. No test depends on
# them: shared machines are noisy, so figures are read, not asserted.
#
#   bench/provctl_bench.sh [ROWS]      (default 100000 rows for the import figures)
#
# - import of ROWS rows against the shell loop of one redis-cli per row (timed over a
#   sample of 2000 rows and scaled to ROWS); target at least 100x faster
# - the same import, and one of 1 000 000 rows, against redis-cli --pipe fed ready-made
#   HSET commands, the floor for loading that many keys; target within 1.3x, checks
#   included; peak resident memory of the 1 000 000-row import (/usr/bin/time -v), target
#   at most 96 MB, and of the same import again over the mapping it made
# - assign of ROWS new batches from one block against the import of the same ROWS rows;
#   target within 1.3x, and at most 96 MB peak
# - report over 1 000 000 audit records (its batches mapped, 1 % of the records with
#   another MAC than the mapping's); target at most 2 s, 96 MB
#
# Builds an optimised tree of its own (build/bench), starts a throwaway redis-server on a
# free loopback port, and removes everything at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-100000}
big=1000000
sample=2000

bash scripts/setup.sh
. scripts/lib/bench-provctl.sh
bench_build_provctl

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
export REDIS_HOST=127.0.0.1 REDIS_PORT="$port"
pool=batch_sn_mapping_qib
audit=mac_batch_audit_qib

# N rows of distinct batches and distinct unicast MACs (locally administered, 02:...).
make_rows() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
    printf "B%07d,02:00:%02X:%02X:%02X:%02X\n", i, int(i / 16777216) % 256, int(i / 65536) % 256,
           int(i / 256) % 256, i % 256 }'
}
make_rows "$rows" >"$work/rows.csv"
make_rows "$big" >"$work/big.csv"
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
ratio2() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# provctl import, median of 3.
times=()
for _ in 1 2 3; do
  redis FLUSHALL >/dev/null
  t0=$(now)
  "$provctl" import "$work/rows.csv" >/dev/null
  t1=$(now)
  times+=("$(secs "$t0" "$t1")")
done
import_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
[ "$(redis HLEN "$pool")" = "$rows" ] || { echo "bench: import left $(redis HLEN $pool) fields" >&2; exit 1; }

# The factory guide's loop, one redis-cli per row, over a sample.
redis FLUSHALL >/dev/null
head -n "$sample" "$work/rows.csv" >"$work/sample.csv"
t0=$(now)
while IFS=, read -r batch mac; do
  redis-cli -p "$port" HSET "$pool" "$batch" "$mac" >/dev/null
done <"$work/sample.csv"
t1=$(now)
loop_sample_s=$(secs "$t0" "$t1")
loop_s=$(awk -v s="$loop_sample_s" -v n="$rows" -v k="$sample" 'BEGIN { printf "%.1f", s * n / k }')

# redis-cli --pipe with ready-made HSETs, median of 3.
awk -F, -v p="$pool" '{ printf "HSET %s %s %s\r\n", p, $1, $2 }' "$work/rows.csv" >"$work/hset.txt"
times=()
for _ in 1 2 3; do
  redis FLUSHALL >/dev/null
  t0=$(now)
  redis-cli -p "$port" --pipe <"$work/hset.txt" >/dev/null
  t1=$(now)
  times+=("$(secs "$t0" "$t1")")
done
pipe_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)

# 1 000 000 rows: provctl import (time and peak memory) and redis-cli --pipe, median of 3.
peak_of() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
times=()
rss=()
for _ in 1 2 3; do
  redis FLUSHALL >/dev/null
  t0=$(now)
  /usr/bin/time -v "$provctl" import "$work/big.csv" >/dev/null 2>"$work/big.time"
  t1=$(now)
  times+=("$(secs "$t0" "$t1")")
  rss+=("$(peak_of "$work/big.time")")
done
big_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
big_rss=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1)
[ "$(redis HLEN "$pool")" = "$big" ] || { echo "bench: import left $(redis HLEN $pool) fields" >&2; exit 1; }
# The same file again over the mapping it made: every row is read back and compared.
/usr/bin/time -v "$provctl" import "$work/big.csv" >/dev/null 2>"$work/again.time"
again_rss=$(peak_of "$work/again.time")
again_wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/again.time")
awk -F, -v p="$pool" '{ printf "HSET %s %s %s\r\n", p, $1, $2 }' "$work/big.csv" >"$work/big-hset.txt"
times=()
for _ in 1 2 3; do
  redis FLUSHALL >/dev/null
  t0=$(now)
  redis-cli -p "$port" --pipe <"$work/big-hset.txt" >/dev/null
  t1=$(now)
  times+=("$(secs "$t0" "$t1")")
done
big_pipe_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
rm -f "$work/big-hset.txt"

# 1 000 000 audit records of those batches, pushed oldest first, every hundredth with a MAC
# the mapping does not hold for its batch (06:... for 02:...), then the report.
awk -v a="$audit" 'BEGIN { for (i = 0; i < 1000000; i++) {
    if (i % 500 == 0) printf "%sLPUSH %s", (i ? "\r\n" : ""), a
    printf " \"ts_cn=2025-01-%02d %02d:%02d:%02d batch=B%07d mac=%02X:00:%02X:%02X:%02X:%02X note=auto-loop\"",
           1 + int(i / 86400) % 28, int(i / 3600) % 24, int(i / 60) % 60, i % 60, i, (i % 100 == 0 ? 6 : 2),
           int(i / 16777216) % 256, int(i / 65536) % 256, int(i / 256) % 256, i % 256 }
  printf "\r\n" }' >"$work/audit.txt"
redis-cli -p "$port" --pipe <"$work/audit.txt" >/dev/null
[ "$(redis LLEN "$audit")" = 1000000 ] || { echo "bench: audit list holds $(redis LLEN $audit)" >&2; exit 1; }
times=()
rss=()
for _ in 1 2 3; do
  t0=$(now)
  /usr/bin/time -v "$provctl" report --format csv >"$work/report.csv" 2>"$work/report.time" || true
  t1=$(now)
  times+=("$(secs "$t0" "$t1")")
  rss+=("$(peak_of "$work/report.time")")
  grep -q '^summary,records,1000000,' "$work/report.csv" || { echo "bench: report did not count 1000000 records" >&2; exit 1; }
  [ "$(grep -c '^findings,.*,differs-from-mapping,' "$work/report.csv")" = 10000 ] ||
    { echo "bench: report did not find the 10000 records that differ from the mapping" >&2; exit 1; }
done
report_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
report_rss=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1)

# provctl assign of the same ROWS batches, all new, from one registered block (after the
# report, whose mapping it replaces): median of 3 against the import's median above, then
# its peak memory in a run of its own.
cut -d, -f1 "$work/rows.csv" >"$work/batches.txt"
assign_fresh() { redis FLUSHALL >/dev/null && "$provctl" blocks add 02:00:00:00:00:00/24 >/dev/null; }
times=()
for _ in 1 2 3; do
  assign_fresh
  t0=$(now)
  "$provctl" assign --output "$work/labels.csv" "$work/batches.txt" >/dev/null
  t1=$(now)
  times+=("$(secs "$t0" "$t1")")
done
assign_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
[ "$(redis HLEN "$pool")" = "$rows" ] || { echo "bench: assign left $(redis HLEN $pool) fields" >&2; exit 1; }
[ "$(grep -c ',assigned$' "$work/labels.csv")" = "$rows" ] || { echo "bench: assign printed too few labels" >&2; exit 1; }
assign_fresh
/usr/bin/time -v "$provctl" assign --output "$work/labels.csv" "$work/batches.txt" >/dev/null 2>"$work/assign.time"
assign_rss=$(peak_of "$work/assign.time")

echo
echo "provctl import of $rows rows:          ${import_s} s (median of 3)"
echo "shell loop, one redis-cli per row:       ${loop_s} s (${sample} rows took ${loop_sample_s} s, scaled)"
echo "  speed-up:                              $(ratio "$loop_s" "$import_s")x   (target >= 100x)"
echo "redis-cli --pipe, ready HSETs:           ${pipe_s} s (median of 3)"
echo "  provctl / --pipe:                      $(ratio2 "$import_s" "$pipe_s")x   (target <= 1.3x)"
echo "provctl import of $big rows:        ${big_s} s (median of 3), peak RSS $((big_rss / 1024)) MB   (target <= 96 MB)"
echo "redis-cli --pipe, $big HSETs:       ${big_pipe_s} s (median of 3)"
echo "  provctl / --pipe:                      $(ratio2 "$big_s" "$big_pipe_s")x   (target <= 1.3x)"
echo "the same import again over that mapping: ${again_wall} wall, peak RSS $((again_rss / 1024)) MB"
echo "provctl assign of $rows new batches:  ${assign_s} s (median of 3), peak RSS $((assign_rss / 1024)) MB   (target <= 96 MB)"
echo "  assign / import of the same rows:      $(ratio2 "$assign_s" "$import_s")x   (target <= 1.3x)"
echo "provctl report over 1000000 records:     ${report_s} s (median of 3), peak RSS $((report_rss / 1024)) MB   (target <= 2 s, <= 96 MB)"
