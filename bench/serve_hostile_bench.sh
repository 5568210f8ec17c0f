#!/usr/bin/env bash
# provctl serve under hostile clients, printed as figures against their targets. No test
# depends on it: shared machines are noisy, so figures are read, not asserted.
#
#   bench/serve_hostile_bench.sh [FLOOD_MB] [SLOW_CLIENTS]    (default 300 32)
#
# 1. A header flood: eight clients (each from a loopback address of its own) send header
#    lines as fast as the server takes them, connecting again whenever it cuts them off,
#    until FLOOD_MB megabytes were sent in all. Prints the peak resident memory (VmHWM) of
#    provctl serve before and after; target under 64 MB.
# 2. Slow clients: SLOW_CLIENTS clients (from four loopback addresses) each send one header
#    line a second and connect again when cut off at the request deadline, so that they
#    stay connected; meanwhile one request a quarter second from 127.0.0.1. Prints its answer
#    times; target: every one within 1 s.
#
# Builds an optimised tree of its own (build/bench), starts a throwaway redis-server on a
# free loopback port, and removes everything at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
flood_mb=${1:-300}
slow=${2:-32}

bash scripts/setup.sh
. scripts/lib/bench-provctl.sh
bench_build_provctl

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-serve-hostile.XXXXXX")"
. scripts/lib/throwaway-redis.sh
serve_pid=""
cleanup() {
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
ts=$(TZ=UTC date -d "@$(($(date +%s) + 28800))" '+%Y-%m-%d %H:%M:%S')
redis-cli -p "$port" LPUSH mac_batch_audit_qib "ts_cn=$ts batch=B1 mac=02:00:00:00:00:01 note=auto-loop" >/dev/null

"$provctl" serve --listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 300); do
  grep -q 'listening on' "$work/serve.out" 2>/dev/null && break
  sleep 0.1
done
web=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/serve.out")
[ -n "$web" ] || { echo "bench: provctl serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
until curl -fs "http://127.0.0.1:$web/api/summary" | grep -q '"loading":false'; do sleep 0.1; done

hwm_mb() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$serve_pid/status"; }
rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$serve_pid/status"; }

cat >"$work/hostile.py" <<'PY'
import select, socket, statistics, sys, threading, time

port, mode = int(sys.argv[1]), sys.argv[2]
HEAD = b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n"

def connect(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s

def status_of(data):
    return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0

if mode == "flood":
    total = int(sys.argv[3]) << 20
    chunk = b"".join(b"X-Flood-%d: %s\r\n" % (i, b"f" * 80) for i in range(700))  # ~64 KB
    lock = threading.Lock()
    sent = [0]
    conns = [0]
    statuses = {}
    def flooder(k):
        while True:
            with lock:
                if sent[0] >= total:
                    return
                conns[0] += 1
            s = connect("127.0.0.%d" % (10 + k))
            s.setblocking(False)
            answer = b""
            try:
                s.send(HEAD)
                while True:
                    with lock:
                        if sent[0] >= total:
                            break
                    r, w, _ = select.select([s], [s], [], 10)
                    if r:
                        data = s.recv(65536)
                        if not data:
                            break
                        answer += data
                    if w:
                        n = s.send(chunk)
                        with lock:
                            sent[0] += n
            except OSError:
                pass
            finally:
                s.close()
            with lock:
                st = status_of(answer)
                statuses[st] = statuses.get(st, 0) + 1
    t0 = time.monotonic()
    threads = [threading.Thread(target=flooder, args=(k,)) for k in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    wall = time.monotonic() - t0
    shown = " ".join("%s:%d" % (k or "none", v) for k, v in sorted(statuses.items()))
    print("%.0f %.1f %d %s" % (sent[0] / 1048576, wall, conns[0], shown))
else:
    slow = int(sys.argv[3])
    stop = threading.Event()
    connected = [0]
    cut = [0]
    lock = threading.Lock()
    def slow_client(k):
        source = "127.0.0.%d" % (2 + k % 4)
        while not stop.is_set():
            try:
                s = connect(source)
            except OSError:
                time.sleep(0.2)
                continue
            with lock:
                connected[0] += 1
            try:
                s.sendall(HEAD)
                i = 0
                while not stop.is_set():
                    r, _, _ = select.select([s], [], [], 1.0)
                    if r:
                        s.recv(4096)
                        with lock:
                            cut[0] += 1
                        break
                    s.sendall(b"X-Slow-%d: 1\r\n" % i)
                    i += 1
            except OSError:
                pass
            finally:
                s.close()
                with lock:
                    connected[0] -= 1
    threads = [threading.Thread(target=slow_client, args=(k,), daemon=True) for k in range(slow)]
    for t in threads: t.start()
    time.sleep(2)
    times, failed, least = [], 0, slow
    for _ in range(40):
        with lock:
            least = min(least, connected[0])
        t = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                data += part
            s.close()
            if status_of(data) == 200:
                times.append(time.monotonic() - t)
            else:
                failed += 1
        except OSError:
            failed += 1
        time.sleep(0.25)
    stop.set()
    times.sort()
    p50 = statistics.median(times) * 1000 if times else float("nan")
    worst = times[-1] * 1000 if times else float("nan")
    print("%d %d %.2f %.2f %d %d" % (len(times), failed, p50, worst, least, cut[0]))
PY

hwm0=$(hwm_mb)
read -r flood_sent flood_s flood_conns flood_statuses < <(python3 "$work/hostile.py" "$web" flood "$flood_mb")
hwm1=$(hwm_mb)
rss1=$(rss_mb)
after_flood=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web/api/summary")

read -r ok failed p50 worst least cut < <(python3 "$work/hostile.py" "$web" slow "$slow")
hwm2=$(hwm_mb)

echo "provctl serve under hostile clients"
echo "  header flood:              ${flood_sent} MB sent in ${flood_s} s over ${flood_conns} connections (answers ${flood_statuses})"
echo "  peak RSS (VmHWM):          ${hwm0} MB before, ${hwm1} MB after the flood (RSS now ${rss1} MB)   (target < 64 MB)"
echo "  a request after the flood: status ${after_flood}"
echo "  ${slow} slow clients:           at least ${least} connected while measuring, ${cut} cut at the request deadline"
echo "  requests among them:       ${ok} answered, ${failed} failed; p50 ${p50} ms, slowest ${worst} ms   (target < 1000 ms)"
echo "  peak RSS at the end:       ${hwm2} MB"
