#!/usr/bin/env bash
# Release smoke test, run as PID 1 of private mount, network and PID namespaces (see
# scripts/ci.d/70-release-smoke.sh). The packaged release programs run at their board
# paths, with no path seam, against a board made of overlays and tmpfs inside the
# namespace: /etc and /usr are overlays (so /etc/network can exist and the packages can
# be unpacked into /usr), /root, /opt and /tmp are tmpfs, /sys/class is a tmpfs with
# plain GPIO files, /dev is a tmpfs with a FIFO as the scanner. Nothing outside the
# namespace is written. A real redis-server listens on 127.0.0.1:6379 inside it.
#
#   release-smoke.sh PACKAGE_DIR      (the amd64 .deb files)
set -uo pipefail

pkg_dir=${1:?directory holding the amd64 packages}
here=$(cd "$(dirname "$0")" && pwd)

# Everything below mounts over system directories: only ever inside the namespace.
if [ "$$" -ne 1 ] || [ "${PROV_SMOKE_IN_NAMESPACE:-}" != 1 ]; then
  echo "release-smoke: must run as PID 1 of a private namespace (use scripts/ci.d/70-release-smoke.sh)" >&2
  exit 2
fi

failures=0
ok() { echo "ok - $*"; }
not_ok() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
die() { echo "release-smoke: $*" >&2; exit 1; }

# --- the simulated board -----------------------------------------------------------------
mount --make-rprivate / || die "cannot make the mounts private"
ip link set lo up || die "no loopback"

mount -t tmpfs -o mode=1777 smoke-tmp /tmp || die "tmpfs /tmp"
work=/tmp/.smoke
mkdir -p "$work"/{etc-up,etc-wk,usr-up,usr-wk,sysclass,redis,stub,pkg,out}
mount -t overlay smoke-etc -o lowerdir=/etc,upperdir="$work/etc-up",workdir="$work/etc-wk" /etc || die "overlay /etc"
mount -t overlay smoke-usr -o lowerdir=/usr,upperdir="$work/usr-up",workdir="$work/usr-wk" /usr || die "overlay /usr"
mount -t tmpfs -o mode=0700 smoke-root /root || die "tmpfs /root"
mount -t tmpfs smoke-opt /opt || die "tmpfs /opt"

# sysfs cannot be an overlay's lower layer: a tmpfs over /sys/class with the real classes
# bound back, and gpio/ made of plain files.
mount --bind /sys/class "$work/sysclass" || die "bind /sys/class"
mount -t tmpfs smoke-sysclass /sys/class || die "tmpfs /sys/class"
for class in "$work"/sysclass/*; do
  name=$(basename "$class")
  [ "$name" = gpio ] && continue
  mkdir -p "/sys/class/$name" && mount --bind "$class" "/sys/class/$name"
done
mkdir -p /sys/class/gpio

# /dev: the usual pseudo devices, a pty instance of its own (sshpass needs one), and
# input/ for the scanner FIFO.
devroot="$work/dev"
mkdir -p "$devroot"
mount -t tmpfs -o mode=0755 smoke-dev "$devroot" || die "tmpfs dev"
for d in null zero full random urandom tty; do
  touch "$devroot/$d" && mount --bind "/dev/$d" "$devroot/$d"
done
mkdir -p "$devroot/pts" "$devroot/shm" "$devroot/input"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 smoke-pts "$devroot/pts" || die "devpts"
ln -s pts/ptmx "$devroot/ptmx"
mount -t tmpfs -o mode=1777 smoke-shm "$devroot/shm"
ln -s /proc/self/fd "$devroot/fd"
ln -s /proc/self/fd/0 "$devroot/stdin"
ln -s /proc/self/fd/1 "$devroot/stdout"
ln -s /proc/self/fd/2 "$devroot/stderr"
mount --move "$devroot" /dev || die "move /dev"

# --- the packages -------------------------------------------------------------------------
# Unpacked beside the board and copied in, so that no archive entry can touch "/" itself.
install_package() {
  local deb=("$pkg_dir/${1}"_*_amd64.deb)
  [ -f "${deb[0]}" ] || die "no package $1 in $pkg_dir"
  rm -rf "$work/pkg/$1"
  dpkg-deb -x "${deb[0]}" "$work/pkg/$1" || die "cannot unpack $1"
  cp -a "$work/pkg/$1/usr/." /usr/
  if [ -d "$work/pkg/$1/opt" ]; then cp -a "$work/pkg/$1/opt/." /opt/; fi
}
install_package macprov
install_package secretprov

# Where each unit of the packages starts its program.
exec_start() { sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "/usr/lib/systemd/system/$1"; }

# --- the mapping service ------------------------------------------------------------------
redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no --dir "$work/redis" \
             --daemonize no >"$work/redis/log" 2>&1 &
redis_pid=$!
for _ in $(seq 100); do
  [ "$(redis-cli -h 127.0.0.1 -p 6379 PING 2>/dev/null)" = PONG ] && break
  sleep 0.05
done
[ "$(redis-cli -h 127.0.0.1 -p 6379 PING 2>/dev/null)" = PONG ] || die "redis-server did not start"
rcli() { redis-cli -h 127.0.0.1 -p 6379 --no-raw "$@" >/dev/null; }
lrange() { redis-cli -h 127.0.0.1 -p 6379 --raw LRANGE "$1" 0 -1; }

# --- board state --------------------------------------------------------------------------
default_mac=90:A9:F7:30:00:00
# The files the builds write: the golden files next to this script, {mac} replaced.
golden=$here/golden
static_file() {  # static_file ADDRESS GATEWAY MAC
  case "$1 $2" in
    "10.10.12.12 10.10.12.1") sed "s/{mac}/$3/" "$golden/interfaces-static-qib" ;;
    "192.168.172.173 192.168.172.1") sed "s/{mac}/$3/" "$golden/interfaces-static-xw" ;;
    *) die "no golden interfaces file for $1 $2" ;;
  esac
}
dhcp_file() {
  sed "s/{mac}/$1/" "$golden/interfaces-dhcp"
}

# A factory-fresh board: the default MAC, GPIO lines whose value files hold a byte no
# program writes (so that every write shows), the reset key up.
reset_board() {
  mkdir -p /etc/network
  static_file 10.10.12.12 10.10.12.1 "$default_mac" > /etc/network/interfaces
  rm -rf /sys/class/gpio/* /root/* /tmp/update_mac_qib_resetkey.log
  : > /sys/class/gpio/export
  local line
  for line in 63 113 114; do
    mkdir -p "/sys/class/gpio/gpio$line"
    : > "/sys/class/gpio/gpio$line/direction"
    printf 'x' > "/sys/class/gpio/gpio$line/value"
  done
  printf '1' > /sys/class/gpio/gpio63/value
  rm -f /dev/input/event2
  rcli FLUSHALL
}

same_as() { cmp -s -- "$1" -; }  # same_as FILE < EXPECTED (byte for byte)
led() { cat "/sys/class/gpio/gpio$1/value" 2>/dev/null; }
has_line() { grep -Fxq -- "$2" <<<"$1"; }
has_text() { grep -Fq -- "$2" <<<"$1"; }
audit_ok() {  # audit_ok LIST BATCH MAC NOTE: the newest record of LIST
  local rec
  rec=$(lrange "$1" | head -n 1)
  [[ "$rec" =~ ^ts_cn=[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ batch=$2\ mac=$3\ note=$4$ ]]
}

# Runs a program with a clean environment; its output in $work/out/NAME.{out,err}.
run() {  # run NAME TIMEOUT PROGRAM ARGS...
  local name=$1 limit=$2; shift 2
  env -i PATH="$work/stub:/usr/sbin:/usr/bin:/sbin:/bin" REDIS_HOST=127.0.0.1 \
      timeout --kill-after=5 "$limit" "$@" </dev/null >"$work/out/$name.out" 2>"$work/out/$name.err"
}
show_output() {
  echo "  --- $1 stdout"; sed 's/^/  | /' "$work/out/$1.out"
  echo "  --- $1 stderr"; sed 's/^/  | /' "$work/out/$1.err"
}

# --- one-shot provisioning: macprov -----------------------------------------------------
echo "# macprov, one-shot"
reset_board
mac=90:A9:F7:F0:32:E8
rcli HSET batch_sn_mapping_qib Q20250101000001 "$mac"
prog=$(exec_start macprov.service)
run macprov 60 "$prog" 'SN:Q20250101000001'
rc=$?
check "macprov exits 0 (got $rc)" [ $rc -eq 0 ]
check "macprov wrote the static interfaces file with the service MAC" \
  same_as /etc/network/interfaces < <(static_file 10.10.12.12 10.10.12.1 $mac)
check "macprov left the LED off" [ "$(led 113)" = 0 ]
check "macprov made the LED line an output" [ "$(cat /sys/class/gpio/gpio113/direction)" = out ]
check "macprov audit on the global list" audit_ok mac_batch_audit_qib Q20250101000001 $mac legacy
check "macprov audit on the batch list" audit_ok mac_batch_audit_qib:Q20250101000001 Q20250101000001 $mac legacy
check "macprov ran its package check (no package server here, so it fails)" \
  has_text "$(cat "$work/out/macprov.err")" "Nimbet3.QIB.dll检查/更新失败，但MAC已成功写入"
check "macprov's reset-key monitor ran and logged" \
  grep -Fq "resetkey monitor start" /tmp/update_mac_qib_resetkey.log
[ $failures -eq 0 ] || show_output macprov

# --- one-shot provisioning: the three basic profiles -----------------------------------
# profile|label|batch|hash and audit suffix|address|gateway|LED line|level|other line|MAC
basic_cases=(
  "a|batch=A-01|A-01|qib|10.10.12.12|10.10.12.1|113|0|114|90:A9:F7:F0:33:0A"
  "b|X20250101000002|X20250101000002|xw|192.168.172.173|192.168.172.1|113|1|114|90:A9:F7:F0:33:0B"
  "c|SN:Q20250101000003|Q20250101000003|qib|10.10.12.12|10.10.12.1|114|1|113|90:A9:F7:F0:33:0C"
)
for case in "${basic_cases[@]}"; do
  IFS='|' read -r letter label batch suffix address gateway line level untouched mac <<<"$case"
  echo "# macprov-basic-$letter, one-shot"
  install_package "macprov-basic-$letter"
  reset_board
  rcli HSET "batch_sn_mapping_$suffix" "$batch" "$mac"
  before=$failures
  run "basic-$letter" 30 "$(exec_start macprov-basic.service)" "$label"
  rc=$?
  check "macprov-basic-$letter exits 0 (got $rc)" [ $rc -eq 0 ]
  check "macprov-basic-$letter wrote its static file ($address) with the service MAC" \
    same_as /etc/network/interfaces < <(static_file "$address" "$gateway" "$mac")
  check "macprov-basic-$letter left LED line $line at $level" [ "$(led "$line")" = "$level" ]
  check "macprov-basic-$letter never touched line $untouched" [ "$(led "$untouched")" = x ]
  check "macprov-basic-$letter audit on mac_batch_audit_$suffix" \
    audit_ok "mac_batch_audit_$suffix" "$batch" "$mac" legacy
  check "macprov-basic-$letter audit on the batch list" \
    audit_ok "mac_batch_audit_$suffix:$batch" "$batch" "$mac" legacy
  [ $failures -eq $before ] || show_output "basic-$letter"
done

# --- interactive provisioning: macprov-basic-c, a label typed into the scanner FIFO ----
echo "# macprov-basic-c, interactive"
reset_board
mkfifo -m 0600 /dev/input/event2
mac=90:A9:F7:F0:34:0C
rcli HSET batch_sn_mapping_qib Q20250101000004 "$mac"
before=$failures
env -i PATH="/usr/sbin:/usr/bin:/sbin:/bin" REDIS_HOST=127.0.0.1 \
    timeout --kill-after=5 60 "$(exec_start macprov-basic.service)" \
    </dev/null >"$work/out/interactive.out" 2>"$work/out/interactive.err" &
prog_pid=$!
# The program opens the scanner once per attempt; the writer stays open until it has
# read the line, so that it never sees end of file in the middle of a label.
(
  exec 3>/dev/input/event2
  perl "$here/type-label.pl" 'SN:Q20250101000004' >&3
  while kill -0 "$prog_pid" 2>/dev/null; do sleep 0.1; done
) &
writer_pid=$!
wait "$prog_pid"
rc=$?
kill "$writer_pid" 2>/dev/null
wait "$writer_pid" 2>/dev/null
check "interactive macprov-basic-c exits 0 after one scan (got $rc)" [ $rc -eq 0 ]
check "interactive scan wrote the service MAC" \
  same_as /etc/network/interfaces < <(static_file 10.10.12.12 10.10.12.1 $mac)
check "interactive scan left LED line 114 at 1" [ "$(led 114)" = 1 ]
check "interactive scan read the label from the scanner" \
  has_line "$(cat "$work/out/interactive.out")" "扫码原始内容: SN:Q20250101000004"
check "interactive audit carries note=auto-loop" \
  audit_ok mac_batch_audit_qib Q20250101000004 $mac auto-loop
[ $failures -eq $before ] || show_output interactive

# --- secretprov: label on standard input, systemctl stubbed -----------------------------
echo "# secretprov, label from the terminal"
reset_board
cat > "$work/stub/systemctl" <<STUB
#!/bin/sh
printf '%s\n' "\$*" >> "$work/systemctl.calls"
exit 0
STUB
chmod 0755 "$work/stub/systemctl"
rm -f "$work/systemctl.calls"
rcli HSET batch_sn_mapping_kq K20250101000005 "90a9f7f032ea:s3cr3t:with:colons"
before=$failures
env -i PATH="$work/stub:/usr/sbin:/usr/bin:/sbin:/bin" REDIS_HOST=127.0.0.1 SCANNER_FORCE_STDIN=1 \
    timeout --kill-after=5 30 "$(exec_start secretprov.service)" \
    <<<"K20250101000005" >"$work/out/secretprov.out" 2>"$work/out/secretprov.err"
rc=$?
check "secretprov exits 0 (got $rc)" [ $rc -eq 0 ]
check "secretprov wrote the device serial" same_as /root/savedDevSn < <(printf '%s' 90A9F7F032EA)
check "secretprov wrote the secret" same_as /root/appSecret < <(printf '%s' 's3cr3t:with:colons')
check "secretprov's secret file is 0600" [ "$(stat -c %a /root/appSecret 2>/dev/null)" = 600 ]
check "secretprov wrote the DHCP interfaces file" \
  same_as /etc/network/interfaces < <(dhcp_file 90:A9:F7:F0:32:EA)
check "secretprov restarted kq_server through systemctl" \
  same_as "$work/systemctl.calls" < <(echo "restart kq_server")
check "secretprov left the LED off" [ "$(led 113)" = 0 ]
check "secretprov audit carries note=success" \
  audit_ok mac_batch_audit_kq K20250101000005 90:A9:F7:F0:32:EA success
check "secretprov never shows the secret" \
  bash -c "! grep -q s3cr3t '$work/out/secretprov.out' '$work/out/secretprov.err'"
[ $failures -eq $before ] || show_output secretprov

# --- provctl: load a mapping, provision from it, report it ------------------------------
echo "# provctl, import then macprov-basic-c one-shot then report"
install_package provctl
install_package macprov-basic-c
reset_board
before=$failures
printf 'batch,mac\r\nQ20250101000007,90:a9:f7:f0:35:0c\r\nQ20250101000008,90-A9-F7-F0-35-0D\r\n' > "$work/rows.csv"
run provctl-import 30 /usr/bin/provctl --profile c import "$work/rows.csv"
rc=$?
check "provctl import exits 0 (got $rc)" [ $rc -eq 0 ]
check "provctl import says what it did" \
  has_line "$(cat "$work/out/provctl-import.out")" "pool batch_sn_mapping_qib: read 2, added 2, unchanged 0, replaced 0, refused 0"
check "provctl stored the colon form" \
  [ "$(redis-cli -h 127.0.0.1 -p 6379 --raw HGET batch_sn_mapping_qib Q20250101000008)" = 90:A9:F7:F0:35:0D ]
run provctl-basic 30 "$(exec_start macprov-basic.service)" 'SN:Q20250101000007'
rc=$?
check "macprov-basic-c provisions from the imported MAC (got $rc)" [ $rc -eq 0 ]
check "macprov-basic-c wrote the imported MAC" \
  same_as /etc/network/interfaces < <(static_file 10.10.12.12 10.10.12.1 90:A9:F7:F0:35:0C)
run provctl-report 30 /usr/bin/provctl --profile c report --format csv
rc=$?
check "provctl report exits 0 (got $rc)" [ $rc -eq 0 ]
check "provctl report counts the board" has_line "$(cut -d, -f1-3 "$work/out/provctl-report.out")" "summary,records,1"
check "provctl report counts it as one-shot" has_line "$(cut -d, -f1,5,6 "$work/out/provctl-report.out")" "per_note,1,legacy"
rcli HSET batch_sn_mapping_qib Q20250101000009 90:A9:F7:F0:35:0C
run provctl-check 30 /usr/bin/provctl --profile c check
rc=$?
check "provctl check flags a MAC planted under a second batch (status $rc)" [ $rc -eq 1 ]
printf 'Q20250101000010,90:A9:F7:F0:35:0C\n' > "$work/dup.csv"
run provctl-refuse 30 /usr/bin/provctl --profile c import "$work/dup.csv"
rc=$?
check "provctl import refuses a MAC another batch holds (status $rc)" [ $rc -eq 1 ]
[ $failures -eq $before ] || { show_output provctl-import; show_output provctl-report; show_output provctl-refuse; }

kill "$redis_pid" 2>/dev/null
wait "$redis_pid" 2>/dev/null

if [ $failures -ne 0 ]; then
  echo "release-smoke: $failures check(s) failed"
  exit 1
fi
echo "release-smoke: all checks passed"
