#!/usr/bin/env bash
# The demo's secretprov part: provisions a second simulated board with MAC, device serial
# and application secret. Called by scripts/demo.sh with the mapping service already
# running on 127.0.0.1:$REDIS_PORT and the programs (built with the path seam) in
# $PROV_BIN_DIR. The board lives in a temporary directory that is removed at exit.
set -euo pipefail

: "${REDIS_PORT:?REDIS_PORT names the running redis-server port}"
: "${PROV_BIN_DIR:?PROV_BIN_DIR names the directory holding secretprov}"

program="$PROV_BIN_DIR/secretprov"
[ -x "$program" ] || { echo "demo_secretprov: no secretprov in $PROV_BIN_DIR" >&2; exit 1; }

redis() { redis-cli -h 127.0.0.1 -p "$REDIS_PORT" "$@"; }

batch="K20250101000042"
mac_part="90a9f7f03242"
pool="batch_sn_mapping_kq"
audit_key="mac_batch_audit_kq"
label="SN:${batch}"

board="$(mktemp -d "${TMPDIR:-/tmp}/secretprov-demo.XXXXXX")"
trap 'rm -rf "$board"' EXIT

# The board as secretprov sees it through the path seam, with a directory for stubs.
. "$(dirname "$0")/lib/sim-board.sh"
lay_out_sim_board "$board"
mkdir -p "$board/stub"

# The service restart goes to a stand-in that only records its arguments.
cat >"$board/stub/systemctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$board/stub/systemctl.calls"
exit 0
EOF
chmod 755 "$board/stub/systemctl"

# A sample secret, made up afresh for each run.
secret="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
redis DEL "$audit_key" "$audit_key:$batch" >/dev/null
# Loaded as a station would: provctl import, the row on its standard input.
printf '%s,%s,%s\n' "$batch" "$mac_part" "$secret" |
  "$PROV_BIN_DIR/provctl" --host 127.0.0.1 --port "$REDIS_PORT" --profile secret import --replace - >/dev/null

echo
echo "=== secretprov: second board, label \"$label\" typed on the terminal"
echo "--- mapping service: $pool[$batch] = \"$mac_part:******\""
echo "--- secretprov output (standard output and error)"
set +e
printf '%s\n' "$label" |
  env PROV_BOARD_ROOT="$board" SCANNER_FORCE_STDIN=1 REDIS_HOST=127.0.0.1 REDIS_PORT="$REDIS_PORT" \
    PATH="$board/stub:$PATH" "$program" 2>&1 | tee "$board/output"
status=${PIPESTATUS[1]}
set -e
echo "--- exit status: $status"

if grep -qF -- "$secret" "$board/output"; then
  echo "demo_secretprov: the secret appeared in the output" >&2
  exit 1
fi

echo "--- /root/savedDevSn: $(cat "$board/root/savedDevSn")"
echo "--- /root/appSecret: $(stat -c '%A (%a), %s bytes' "$board/root/appSecret")"
echo "--- /etc/network/interfaces:"
cat "$board/etc/network/interfaces"
echo "--- LED line 113: $(cat "$board/sys/class/gpio/gpio113/value")"
echo "--- systemctl called with: $(cat "$board/stub/systemctl.calls" 2>/dev/null || echo '(not called)')"
echo "--- audit record ($audit_key):"
redis LRANGE "$audit_key" 0 -1
