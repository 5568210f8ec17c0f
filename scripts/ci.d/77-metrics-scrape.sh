#!/usr/bin/env bash
# A real scrape: Debian's prometheus scrapes a running provctl serve (its own instance on
# a free loopback port, a token file, the token sent as a bearer credential, a scrape a
# second, a tsdb folder of its own), and the step asks Prometheus's HTTP API: the figures
# equal what it pushed, and the mapping service's state is down within two scrapes of
# stopping redis-server. About 15 s; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh
ci_need_tools prometheus redis-server redis-cli curl python3 cmake

provctl=build/release-tests/bin/provctl
if [ ! -x "$provctl" ]; then
  cmake --preset release-tests >/dev/null
  cmake --build --preset release-tests --target provctl -j "$(nproc)" >/dev/null
fi
"$provctl" serve --help | grep -q -- --token-file || ci_fail "this provctl is built without serve"

work=$(mktemp -d "${TMPDIR:-/tmp}/prov-metrics-scrape.XXXXXX")
. scripts/lib/throwaway-redis.sh
serve_pid=""
prom_pid=""
cleanup() {
  local pid
  for pid in "$prom_pid" "$serve_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  stop_throwaway_redis
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls "$@" every 0.2 s until it succeeds, for at most $1 seconds.
within() {
  local seconds=$1 i
  shift
  for i in $(seq $((seconds * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

start_throwaway_redis "$work" || ci_fail "redis-server did not start"
audit=mac_batch_audit_qib
ts=$(TZ=UTC date -d "@$(($(date +%s) + 28800 - 60))" '+%Y-%m-%d %H:%M:%S')
n=0
for note in auto-loop auto-loop auto-loop legacy legacy success; do
  n=$((n + 1))
  redis-cli -p "$port" LPUSH "$audit" "ts_cn=$ts batch=S$n mac=02:00:00:00:01:0$n note=$note" >/dev/null
  redis-cli -p "$port" HSET batch_sn_mapping_qib "S$n" "02:00:00:00:01:0$n" >/dev/null
done
redis-cli -p "$port" HSET batch_sn_mapping_qib S7 02:00:00:00:01:07 >/dev/null
redis-cli -p "$port" LPUSH "$audit" "not an audit record" >/dev/null

umask 077
openssl rand -hex 16 >"$work/token"
REDIS_HOST=127.0.0.1 REDIS_PORT=$port "$provctl" serve --listen 127.0.0.1:0 --token-file "$work/token" \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
within 30 grep -q 'listening on' "$work/serve.out" || ci_fail "provctl serve did not start: $(cat "$work/serve.err")"
web=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/serve.out")

prom_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: provctl
    authorization:
      type: Bearer
      credentials_file: $work/token
    static_configs:
      - targets: ['127.0.0.1:$web']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
prom_pid=$!
api="http://127.0.0.1:$prom_port/api/v1"

# The value of an instant query's one sample ("" when none), or its samples of the last
# 30 s as "TIME VALUE" lines with a range selector.
query() {
  local answer
  answer=$(curl -fsS --max-time 5 "$api/query" --data-urlencode "query=$1" 2>/dev/null) || return 0
  python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
if r and "values" in r[0]:
    print("\n".join("%s %s" % (t, v) for t, v in r[0]["values"]))
elif r:
    print(r[0]["value"][1])' <<<"$answer"
}
is() { [ "$(query "$1")" = "$2" ]; }

within 30 is 'up{job="provctl"}' 1 || ci_fail "Prometheus did not scrape provctl serve: $(tail -5 "$work/prometheus.log")"
# The mapping rows are read a moment after the records.
within 10 is provctl_mapping_rows_left 1 || ci_fail "provctl_mapping_rows_left is '$(query provctl_mapping_rows_left)', not 1"
for expect in 'provctl_boards_provisioned_total 6' 'provctl_audit_records_total{note="auto-loop"} 3' \
  'provctl_audit_records_total{note="legacy"} 2' 'provctl_audit_records_total{note="success"} 1' \
  'provctl_audit_records_malformed_total 1' 'provctl_findings{kind="malformed"} 1' \
  'provctl_mapping_service_up 1' 'provctl_mapping_rows 7' 'count(provctl_build_info{version!=""}) 1'; do
  q=${expect% *}
  want=${expect##* }
  got=$(query "$q")
  [ "$got" = "$want" ] || ci_fail "$q is '$got', not $want"
done
age=$(query provctl_newest_record_age_seconds)
python3 -c "import sys; sys.exit(0 if 59 <= float('$age') < 300 else 1)" ||
  ci_fail "provctl_newest_record_age_seconds is '$age', not about 60"

# Stopped just after a scrape, so that "within two scrapes" does not hang on a phase: the
# next scrape is about 0.9 s later, the one after it 1.9 s.
last=$(query 'up{job="provctl"}[30s]' | tail -1 | cut -d' ' -f1)
python3 -c "import time; t = $last; time.sleep(max(0.0, (t + 1.1 - time.time()) % 1.0))"
stopped=$(date +%s.%N)
stop_throwaway_redis
within 10 is provctl_mapping_service_up 0 || ci_fail "provctl_mapping_service_up stayed 1 after redis-server stopped"
samples=$(query 'provctl_mapping_service_up[30s]')
python3 - "$stopped" "$samples" "$ci_step" <<'PY' || ci_fail "the mapping service was not down within two scrapes: $samples"
import sys
stopped = float(sys.argv[1])
after = [v for t, v in (line.split() for line in sys.argv[2].splitlines()) if float(t) > stopped]
print("%s: the scrapes after redis-server stopped read provctl_mapping_service_up %s" % (sys.argv[3], " ".join(after)))
sys.exit(0 if "0" in after[:2] else 1)
PY
echo "$ci_step: Prometheus scraped provctl serve with the bearer token: the figures as pushed, the mapping service down within two scrapes"
