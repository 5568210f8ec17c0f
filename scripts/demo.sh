#!/usr/bin/env bash
# The demo: installs what it needs, builds the debug preset (with the path seam), starts a
# throwaway redis-server on a free loopback port with a small sample mapping (loaded with
# provctl import), lays out a
# simulated board in a temporary directory and provisions it with macprov-basic-a from a
# sample label, showing every message, the interfaces file before and after, the LED line
# and the audit record read back from Redis. Everything it starts or creates is stopped
# and removed when it ends, however it ends.
#
#   scripts/demo.sh                 one board, one sample label
#   scripts/demo.sh --interactive   a station: type labels on the terminal, board after board
set -euo pipefail
cd "$(dirname "$0")/.."

interactive=0
case "${1:-}" in
  "") ;;
  --interactive) interactive=1 ;;
  *)
    echo "usage: $0 [--interactive]" >&2
    exit 2
    ;;
esac

bold() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

bold "Setting up and building (debug preset, path seam)"
bash scripts/setup.sh
cmake --preset debug >/dev/null
targets=(macprov-basic-a provctl)
[ -f scripts/demo_secretprov.sh ] && targets+=(secretprov)
cmake --build --preset debug --target "${targets[@]}" >/dev/null
bin="$PWD/build/debug/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/prov-demo.XXXXXX")"
. scripts/lib/throwaway-redis.sh
. scripts/lib/sim-board.sh
cleanup() {
  stop_throwaway_redis
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_throwaway_redis "$work" || { echo "demo: redis-server did not start" >&2; exit 1; }
redis() { redis-cli -h 127.0.0.1 -p "$port" "$@"; }

pool=batch_sn_mapping_qib
audit=mac_batch_audit_qib
bold "Mapping service: redis-server on 127.0.0.1:$port with a sample mapping"
cat > "$work/mapping.csv" <<'EOF'
batch,mac
Q20250101000001,90:A9:F7:F0:32:E8
Q20250101000002,90:A9:F7:F0:32:E9
202501,90A9F7F032EA
EOF
echo "provctl --profile a import mapping.csv:"
"$bin/provctl" --host 127.0.0.1 --port "$port" --profile a import "$work/mapping.csv" | sed 's/^/  /'
# A hand-made string key: the fallback the boards read when the hash has no entry.
redis SET "$pool:B777" "mac=90-a9-f7-f0-32-eb" >/dev/null
echo "HGETALL $pool:"
redis HGETALL "$pool" | paste - - | sed 's/^/  /'
echo "GET $pool:B777: $(redis GET "$pool:B777")"

board="$work/board"
lay_out_board() {
  rm -rf "$board"
  lay_out_sim_board "$board"
}

show_board() {
  bold "Interfaces file after"
  cat "$board/etc/network/interfaces"
  bold "LED line 113 (profile A lights it with level 0)"
  echo "value: '$(cat "$board/sys/class/gpio/gpio113/value")'  direction: '$(cat "$board/sys/class/gpio/gpio113/direction")'"
  bold "Audit records read back"
  for key in $(redis --scan --pattern "$audit*"); do
    echo "LRANGE $key:"
    redis LRANGE "$key" 0 -1 | sed 's/^/  /'
  done
}

export PROV_BOARD_ROOT="$board" REDIS_HOST=127.0.0.1 REDIS_PORT="$port"

if [ "$interactive" -eq 0 ]; then
  lay_out_board
  label="SN:Q20250101000001 MODEL:QIB-3"
  bold "Simulated board in $board: interfaces file before"
  cat "$board/etc/network/interfaces"
  bold "macprov-basic-a '$label'"
  status=0
  "$bin/macprov-basic-a" "$label" || status=$?
  echo "(exit status $status)"
  show_board
else
  bold "Station: type a label and Enter (the board takes the first good one)"
  cat <<'EOF'
Labels the sample mapping knows:
  SN:Q20250101000002            serial, MAC from the hash
  batch=202501                  batch number, MAC from the hash
  batch=B777                    MAC from the string key batch_sn_mapping_qib:B777
  MAC=90:A9:F7:12:34:56         no batch number: the MAC on the label
  MAC=90:A9:F7:30:00:00         the factory MAC: refused
EOF
  while :; do
    lay_out_board
    SCANNER_FORCE_STDIN=1 "$bin/macprov-basic-a" || true
    show_board
    printf '\nAnother board? [y/N] '
    read -r again || break
    case "$again" in y | Y | yes) ;; *) break ;; esac
    redis DEL $(redis --scan --pattern "$audit*") >/dev/null 2>&1 || true
  done
fi

if [ -f scripts/demo_secretprov.sh ]; then
  bold "secretprov"
  REDIS_PORT="$port" PROV_BIN_DIR="$bin" bash scripts/demo_secretprov.sh
fi
