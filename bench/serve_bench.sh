#!/usr/bin/env bash
# Load benchmark of provctl serve, printed as figures against its target. No test depends
# on it: shared machines are noisy, so figures are read, not asserted.
#
#   bench/serve_bench.sh [RECORDS] [SECONDS] [CLIENTS]    (default 1000000 30 50)
#
# A history of RECORDS audit records (their batches all in the mapping, RECORDS rows), then
# CLIENTS clients that each poll /api/summary once a second over a kept-alive connection
# for SECONDS, while one new record arrives a second. Prints the time to read the history
# at start, requests/s served, answer times, and the CPU of provctl serve over the window
# (from /proc: user + system time), idle and under the load; target below 5 % of one core.
#
# Builds an optimised tree of its own (build/bench), starts a throwaway redis-server on a
# free loopback port, and removes everything at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}
seconds=${2:-30}
clients=${3:-50}

bash scripts/setup.sh
. scripts/lib/bench-provctl.sh
bench_build_provctl

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-serve-bench.XXXXXX")"
. scripts/lib/throwaway-redis.sh
serve_pid=""
producer_pid=""
cleanup() {
  [ -n "$producer_pid" ] && kill "$producer_pid" 2>/dev/null || true
  if [ -n "$serve_pid" ]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  stop_throwaway_redis
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_throwaway_redis "$work" || { echo "bench: redis-server did not start" >&2; exit 1; }
export REDIS_HOST=127.0.0.1 REDIS_PORT="$port"
pool=batch_sn_mapping_qib
audit=mac_batch_audit_qib

# The history, oldest first, one record every 5 s back from now (China Standard Time), so
# that today's chart has bars; and the mapping of every batch.
start=$(($(date +%s) + 28800 - records * 5))
awk -v a="$audit" -v n="$records" -v t0="$start" 'BEGIN { for (i = 0; i < n; i++) {
    if (i % 500 == 0) printf "%sLPUSH %s", (i ? "\r\n" : ""), a
    t = t0 + i * 5
    printf " \"ts_cn=%s batch=B%07d mac=02:00:%02X:%02X:%02X:%02X note=auto-loop\"",
           strftime("%Y-%m-%d %H:%M:%S", t, 1), i,
           int(i / 16777216) % 256, int(i / 65536) % 256, int(i / 256) % 256, i % 256 }
  printf "\r\n" }' >"$work/audit.txt"
awk -v p="$pool" -v n="$records" 'BEGIN { for (i = 0; i < n; i++)
    printf "HSET %s B%07d 02:00:%02X:%02X:%02X:%02X\r\n", p, i,
           int(i / 16777216) % 256, int(i / 65536) % 256, int(i / 256) % 256, i % 256 }' >"$work/hset.txt"
redis-cli -p "$port" --pipe <"$work/audit.txt" >/dev/null
redis-cli -p "$port" --pipe <"$work/hset.txt" >/dev/null
rm -f "$work/audit.txt" "$work/hset.txt"
[ "$(redis-cli -p "$port" LLEN "$audit")" = "$records" ] || { echo "bench: the audit list is short" >&2; exit 1; }

now() { date +%s.%N; }
# user + system seconds of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }

t0=$(now)
"$provctl" serve --listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 600); do
  grep -q 'listening on' "$work/serve.out" 2>/dev/null && break
  sleep 0.1
done
web=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/serve.out")
[ -n "$web" ] || { echo "bench: provctl serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
until curl -fs "http://127.0.0.1:$web/api/summary" | grep -q '"loading":false'; do sleep 0.1; done
t1=$(now)
history_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
rss_mb=$(awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$serve_pid/status")

# One new record a second, as a busy line makes them.
(
  i=0
  while :; do
    ts=$(TZ=UTC date -d "@$(($(date +%s) + 28800))" '+%Y-%m-%d %H:%M:%S')
    redis-cli -p "$port" LPUSH "$audit" "ts_cn=$ts batch=L$i mac=02:01:00:00:$(printf '%02X:%02X' $((i / 256 % 256)) $((i % 256))) note=auto-loop" >/dev/null
    i=$((i + 1))
    sleep 1
  done
) &
producer_pid=$!

# Idle first: the poller and the mapping refresh alone.
c0=$(cpu_of "$serve_pid")
sleep "$seconds"
c1=$(cpu_of "$serve_pid")
idle_pct=$(awk -v a="$c0" -v b="$c1" -v s="$seconds" 'BEGIN { printf "%.2f", (b - a) * 100 / s }')

cat >"$work/clients.py" <<'PY'
import http.client, sys, threading, time
port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
lock = threading.Lock()
times, errors = [], [0]
def client(k):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    start = time.monotonic() + k / clients  # spread over the second
    n = 0
    while True:
        due = start + n
        if due - start >= seconds:
            return
        time.sleep(max(0.0, due - time.monotonic()))
        t = time.monotonic()
        try:
            conn.request("GET", "/api/summary")
            r = conn.getresponse()
            body = r.read()
            ok = r.status == 200 and body.startswith(b"{")
        except Exception:
            ok = False
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        with lock:
            if ok:
                times.append(time.monotonic() - t)
            else:
                errors[0] += 1
        n += 1
threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
t0 = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
wall = time.monotonic() - t0
times.sort()
def pct(p): return times[min(len(times) - 1, int(len(times) * p))] * 1000 if times else float("nan")
print(f"{len(times)} {errors[0]} {wall:.2f} {pct(0.5):.2f} {pct(0.99):.2f}")
PY
c0=$(cpu_of "$serve_pid")
read -r ok errors wall p50 p99 < <(python3 "$work/clients.py" "$web" "$clients" "$seconds")
c1=$(cpu_of "$serve_pid")
load_pct=$(awk -v a="$c0" -v b="$c1" -v s="$wall" 'BEGIN { printf "%.2f", (b - a) * 100 / s }')
rps=$(awk -v n="$ok" -v s="$wall" 'BEGIN { printf "%.1f", n / s }')
seen=$(curl -fs "http://127.0.0.1:$web/api/summary" | sed -n 's/.*"records":\([0-9]*\).*/\1/p')

echo "provctl serve, history of $records records, mapping of $records rows"
echo "  history read at start:                 ${history_s} s (RSS ${rss_mb} MB after it)"
echo "  CPU idle (poll 1/s, 1 record/s):       ${idle_pct} % of one core over ${seconds} s"
echo "  $clients clients polling /api/summary 1/s: ${rps} requests/s served, ${errors} failed"
echo "  answer time:                           p50 ${p50} ms, p99 ${p99} ms"
echo "  CPU under that load:                   ${load_pct} % of one core   (target < 5 %)"
echo "  records counted at the end:            ${seen} (the history and those pushed meanwhile)"
