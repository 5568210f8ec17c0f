#!/bin/bash
# The virtual board's test, run by board-test-agent.service at every boot from the test
# disk (mounted read-only at /run/board-test). Its state lives on the board's own disk in
# /var/lib/board-test, so that one run goes through several boots:
#
#   boot 1  apt installs the packages; the scanner, GPIO and kq_server units are
#           installed; macprov-basic.service is enabled
#   boot 2  the board comes up with the default MAC; macprov-basic blinks the LED, is
#           restarted with its line exported, drops a label the kernel cut while it was
#           stopped (SYN_DROPPED), reads the whole label typed next, looks it up, writes
#           the interfaces file, leaves its audit record
#   boot 3  eth0 carries the looked-up MAC; secretprov.service and macprov-monitor.service
#           replace macprov-basic, the board's sshd becomes the package server and the
#           default MAC is put back
#   boot 4  secretprov provisions at boot (restarted once while it blinks); the reset-key
#           monitor started at boot runs a recovery against the board's own sshd, is
#           restarted with its lines exported and runs another; interactive macprov's
#           upgrade check; then the basic profiles are switched with apt
#
# The GPIO lines are a gpio-sim chip (board-gpio): the programs drive them through
# /sys/class/gpio as on a real board; the test reads the LED from the simulator's own
# attributes and presses the reset key by pulling its line down.
#
# Every result is a line "BOARD: ok - ..." or "BOARD: FAIL - ..." on the serial console;
# the last one is "BOARD: done failures=N", after which the board powers off.
set -u
exec </dev/null >/dev/ttyAMA0 2>&1

disk=/run/board-test
state=/var/lib/board-test
mkdir -p "$state"
stage=$(cat "$state/stage" 2>/dev/null || echo 1)
failures=$(cat "$state/failures" 2>/dev/null || echo 0)
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin

say() { echo "BOARD: $*"; }
ok() { say "ok - $*"; }
not_ok() {
  say "FAIL - $*"
  failures=$((failures + 1))
  echo "$failures" >"$state/failures"
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
quote() { sed "s/^/BOARD: $1| /"; }  # quote TAG < LINES
next_boot() {
  echo "$1" >"$state/stage"
  sync
  say "stage $stage done; rebooting into stage $1"
  systemctl reboot
  exit 0
}
finish() {
  say "done failures=$failures"
  sync
  systemctl poweroff
  exit 0
}
# wait_for SECONDS COMMAND...: polls every 0.5 s
wait_for() {
  local limit=$(($1 * 2))
  shift
  local i
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.5
  done
  "$@"
}

default_mac=90:A9:F7:30:00:00
nic_mac=$(cat "$disk/nic-mac")  # the address the test gave the NIC
rcli() { redis-cli -h 127.0.0.1 -p 6379 "$@"; }
redis_up() { [ "$(rcli PING 2>/dev/null)" = PONG ]; }
static_file() {  # static_file ADDRESS GATEWAY MAC: the basic profiles' file
  printf '# interfaces(5) file used by ifup(8) and ifdown(8)\n# Include files from /etc/network/interfaces.d:\nsource-directory /etc/network/interfaces.d\nauto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\naddress %s\nnetmask 255.255.255.0\ngateway %s\nhwaddress ether %s\n' "$1" "$2" "$3"
}
dhcp_file() {  # secretprov's file
  printf '# interfaces(5) file used by ifup(8) and ifdown(8)\n# Include files from /etc/network/interfaces.d:\nsource-directory /etc/network/interfaces.d\nauto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\nhwaddress ether %s\n' "$1"
}
same_as() { cmp -s -- "$1" -; }  # same_as FILE < EXPECTED
lower() { tr 'A-F' 'a-f' <<<"$1"; }
eth0_has() {  # eth0_has MAC: eth0 uses it, the NIC's own address is kept as permaddr
  ip link show eth0 | grep -q "link/ether $(lower "$1") .*permaddr $nic_mac"
}
eth0_is_own() { ip link show eth0 | grep -q "link/ether $nic_mac "; }
unit_done() { [ "$(systemctl show -p ActiveState --value "$1")" != active ] &&
              [ "$(systemctl show -p ActiveState --value "$1")" != activating ]; }
unit_result_ok() {
  [ "$(systemctl show -p Result --value "$1")" = success ] &&
    [ "$(systemctl show -p ExecMainStatus --value "$1")" = 0 ]
}
started_before_network_pre() {  # the unit ran before network-pre.target was reached
  local unit net
  unit=$(systemctl show -p ExecMainStartTimestampMonotonic --value "$1")
  net=$(systemctl show -p ActiveEnterTimestampMonotonic --value network-pre.target)
  [ -n "$unit" ] && [ "$unit" -gt 0 ] && [ -n "$net" ] && [ "$unit" -lt "$net" ]
}
audit_ok() {  # audit_ok LIST BATCH MAC NOTE: the newest record of LIST
  local rec
  rec=$(rcli --raw LRANGE "$1" 0 0)
  [[ "$rec" =~ ^ts_cn=[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ batch=$2\ mac=$3\ note=$4$ ]]
}
# --- the GPIO simulator's side of the lines -------------------------------------------
# The simulator's attributes of the board's chip (sim_gpioN/value, sim_gpioN/pull).
sim_chip() {
  local d
  for d in /sys/devices/platform/gpio-sim.*/gpiochip*; do
    [ -e "$d/sim_gpio63/pull" ] && { echo "$d"; return 0; }
  done
  return 1
}
sim=$(sim_chip) || sim=/nonexistent
now_us() { echo $((${EPOCHREALTIME/./})); }
# blink_rate LINE SECONDS: samples the line's level in the simulator as fast as bash reads
# it (no fork per sample) for SECONDS and prints "RATE RISES SAMPLES", RATE in hundredths
# of a hertz from the first to the last rising edge (0 with fewer than two).
blink_rate() {
  local f="$sim/sim_gpio$1/value" v last="" t end first=0 latest=0 rises=0 samples=0
  end=$(($(now_us) + $2 * 1000000))
  while t=${EPOCHREALTIME/./}; ((t < end)); do
    read -r v <"$f" || continue
    samples=$((samples + 1))
    if [ "$last" = 0 ] && [ "$v" = 1 ]; then
      ((rises == 0)) && first=$t
      latest=$t rises=$((rises + 1))
    fi
    last=$v
  done
  if ((rises >= 2)); then
    echo "$(((rises - 1) * 100000000 / (latest - first))) $rises $samples"
  else
    echo "0 $rises $samples"
  fi
}
hz() { printf '%d.%02d Hz' $(($1 / 100)) $(($1 % 100)); }
# check_blink WHAT LINE HALF-PERIOD-MS: the rate measured over 4 s within 20 % of the
# written one (half-period on, half-period off).
check_blink() {
  local what=$1 line=$2 half=$3 rate rises samples want
  read -r rate rises samples < <(blink_rate "$line" 4)
  want=$((100000 / (2 * half)))
  say "measure - $what: LED line $line blinks at $(hz "$rate") ($rises rising edges, $samples samples in 4 s; written: $(hz "$want"))"
  check "$what: LED line $line blinks at $(hz "$rate"), within 20 % of $(hz "$want")" \
    [ "$rate" -ge $((want * 80 / 100)) -a "$rate" -le $((want * 120 / 100)) ]
}
# steady_at LINE LEVEL SECONDS: every sample of the line in the simulator reads LEVEL.
steady_at() {
  local f="$sim/sim_gpio$1/value" v end n=0
  end=$(($(now_us) + $3 * 1000000))
  while ((${EPOCHREALTIME/./} < end)); do
    read -r v <"$f" || return 1
    [ "$v" = "$2" ] || return 1
    n=$((n + 1))
  done
  ((n > 0))
}
# led_record LINE STOPFILE: samples the line until STOPFILE exists; prints "LONGEST-HIGH-MS
# RISES LAST-LEVEL".
led_record() {
  local f="$sim/sim_gpio$1/value" v last="" t high_from=0 longest=0 rises=0 n=0
  while :; do
    if ((++n % 64 == 0)) && [ -e "$2" ]; then break; fi
    read -r v <"$f" || continue
    t=${EPOCHREALTIME/./}
    if [ "$v" = 1 ] && [ "$last" != 1 ]; then high_from=$t rises=$((rises + 1)); fi
    if [ "$v" = 1 ] && (((t - high_from) / 1000 > longest)); then longest=$(((t - high_from) / 1000)); fi
    last=$v
  done
  echo "$longest $rises $last"
}
# The reset key: pressed pulls its line down, released lets the pull-up lift it.
key_press() { printf pull-down >"$sim/sim_gpio63/pull"; }
key_release() { printf pull-up >"$sim/sim_gpio63/pull"; }
direction_is() { [ "$(cat "/sys/class/gpio/gpio$1/direction" 2>/dev/null)" = "$2" ]; }
# export_refused LINE: the kernel refuses to export a line that is already exported.
export_refused() {
  local err
  err=$({ printf %s "$1" >/sys/class/gpio/export; } 2>&1) && return 1
  [[ $err == *"Device or resource busy"* ]]
}
# The program's own lines this boot (its syslog identifier, the unit's name), without
# those of the commands it starts.
journal_of() { journalctl -b -o cat --no-pager -t "${1%.service}"; }
journal_has() { journal_of "$1" | grep -qF -- "$2"; }  # journal_has UNIT TEXT

# scan PROGRAM LABEL: the scanner types LABEL once PROGRAM reads the scanner device.
scan() {
  systemctl -q is-active board-scanner.service || return 1
  timeout 20 bash -c 'echo "$1 $2" >/run/board-scanner.fifo' _ "$1" "$2"
}
holds_scanner() {  # holds_scanner PID: the process has /dev/input/event2 open
  local f
  for f in /proc/"$1"/fd/*; do
    [ "$(readlink "$f" 2>/dev/null)" = /dev/input/event2 ] && return 0
  done
  return 1
}
typed_labels() { journalctl -b -o cat --no-pager -u board-scanner.service | grep -c "typed a label for $1"; }
typed_since() { [ "$(typed_labels "$1")" -gt "$2" ]; }  # typed_since PROGRAM COUNT
# read_keys RAW: raw input-event records (arm64: 24 bytes, type, code and value from byte
# 16) as "DROPS TEXT": the number of SYN_DROPPED records and the characters typed after
# the last one (US layout, each at its key's release, Enter as <Enter>).
read_keys() {
  od -An -v -tu2 -w24 "$1" | awk '
    BEGIN {
      plain[2] = "1234567890-="; shifted[2] = "!@#$%^&*()_+"
      plain[16] = "qwertyuiop[]"; shifted[16] = "QWERTYUIOP{}"
      plain[30] = "asdfghjkl;\047`"; shifted[30] = "ASDFGHJKL:\"~"
      plain[43] = "\\zxcvbnm,./"; shifted[43] = "|ZXCVBNM<>?"
    }
    function char(code, shift,   r) {
      for (r in plain)
        if (code >= r + 0 && code < r + length(plain[r])) return substr(shift ? shifted[r] : plain[r], code - r + 1, 1)
      return ""
    }
    $9 == 0 && $10 == 3 { drops++; text = ""; shift = 0; next }
    $9 != 1 { next }
    $10 == 42 || $10 == 54 { if ($11 <= 1) shift = $11 + 0; next }
    $10 == 28 { if ($11 == 1) text = text "<Enter>"; next }
    $11 == 0 { text = text char($10, shift) }
    END { printf "%d %s\n", drops, text }'
}

# in_order FILE ENTRY...: each ENTRY "o|text" (standard output) or "e|text" (standard
# error) is the start of a line of FILE, each after the one before. Prints what fails.
in_order() {
  local file=$1 at=0 entry found
  shift
  for entry in "$@"; do
    found=$(awk -v after="$at" -v p="${entry#?|}" 'NR > after && index($0, p) == 1 { print NR; exit }' "$file")
    if [ -z "$found" ]; then
      echo "no line '${entry#?|}' after line $at"
      return 1
    fi
    at=$found
  done
}
# check_journal_order NAME FILE ENTRY...: the lines in the order of the flow. When only the
# interleaving of the two streams is wrong (each stream in order by itself), says so: under
# systemd standard output is a pipe, and a program that does not flush it or make it line
# buffered delivers its standard-output lines after later standard-error ones.
check_journal_order() {
  local name=$1 file=$2
  shift 2
  local why outs=() errs=() e
  if why=$(in_order "$file" "$@"); then
    ok "$name: journal lines in the order of the flow"
    return
  fi
  for e in "$@"; do
    case $e in o\|*) outs+=("$e") ;; e\|*) errs+=("$e") ;; esac
  done
  if in_order "$file" "${outs[@]}" >/dev/null && in_order "$file" "${errs[@]}" >/dev/null; then
    not_ok "$name: journal order: every line is there and each stream is in order, but standard-output lines come after later standard-error lines (stdout block-buffered under systemd; $why)"
  else
    not_ok "$name: journal lines not in the order of the flow ($why)"
  fi
}

say "stage $stage: up $(cut -d' ' -f1 /proc/uptime) s; $(systemd-analyze time 2>/dev/null | head -n 1)"

case $stage in
1)
  # --- the packages, installed with apt on a board without a network ----------------
  say "kernel $(uname -r), $(nproc) CPUs; input devices before the scanner: $(ls /dev/input 2>/dev/null | tr '\n' ' ')"
  check "sshpass is not installed before the packages" \
    bash -c "! dpkg-query -W -f='\${Status}' sshpass 2>/dev/null | grep -q 'install ok installed'"
  apt-get update -q >"$state/apt-update.log" 2>&1
  check "apt-get update from the board's local repository" [ $? -eq 0 ]
  t0=$(date +%s)
  (cd "$disk/debs" && apt install -y ./macprov_*_arm64.deb ./macprov-basic-a_*_arm64.deb ./secretprov_*_arm64.deb) \
    >"$state/apt-install.log" 2>&1
  rc=$?
  check "apt install ./macprov ./macprov-basic-a ./secretprov (status $rc, $(($(date +%s) - t0)) s)" [ $rc -eq 0 ]
  [ $rc -eq 0 ] || quote apt <"$state/apt-install.log"
  grep -E '^(Setting up|Unpacking) ' "$state/apt-install.log" | quote apt
  for p in macprov macprov-basic-a secretprov sshpass; do
    check "$p is installed" bash -c "dpkg-query -W -f='\${Status}' $p | grep -q 'install ok installed'"
  done
  check "the packages' units are known to systemd" \
    bash -c 'systemctl cat macprov.service macprov-basic.service secretprov.service >/dev/null'

  # --- the board's test fixtures: scanner, GPIO chip, the application service --------
  install -m 0755 "$disk/board-scanner" /usr/local/sbin/board-scanner
  install -m 0755 "$disk/board-gpio" /usr/local/sbin/board-gpio
  install -m 0755 "$disk/kq_server" /usr/local/sbin/kq_server
  install -m 0644 "$disk"/units/*.service /etc/systemd/system/
  systemctl daemon-reload
  systemctl enable board-scanner.service board-gpio.service macprov-basic.service 2>&1 | quote systemctl
  check "macprov-basic.service is enabled" systemctl -q is-enabled macprov-basic.service

  check "redis-server is up on the board's loopback" wait_for 30 redis_up
  rcli HSET batch_sn_mapping_qib A-01 90:A9:F7:F0:33:0A >/dev/null
  check "the board carries the default MAC in its interfaces file" \
    same_as /etc/network/interfaces < <(static_file 10.10.12.12 10.10.12.1 $default_mac)
  rcli SAVE >/dev/null
  next_boot 2
  ;;

2)
  # --- macprov-basic at boot: scan, lookup, interfaces file, audit -------------------
  mac=90:A9:F7:F0:33:0A
  ip link show eth0 | quote "ip link"
  check "the board booted with the default MAC on eth0" eth0_has $default_mac
  ls -l /dev/input/ | quote input
  check "the scanner is /dev/input/event2" \
    grep -qx 'board scanner' /sys/class/input/event2/device/name
  check "macprov-basic.service started before network-pre.target" started_before_network_pre macprov-basic.service
  # --- the LED on the simulated line ---------------------------------------------------
  journalctl -b -o cat --no-pager -u board-gpio.service | quote gpio
  check "the GPIO lines are a gpio-sim chip from line 0 ($sim)" \
    bash -c "systemctl -q is-active board-gpio.service && [ -e '$sim/sim_gpio113/value' ]"
  check "macprov-basic exported LED line 113 as an output" wait_for 30 direction_is 113 out
  check_blink "macprov-basic waiting for a scan (slow blink)" 113 200
  # A restart finds the line exported: the kernel refuses the export (EBUSY), the program
  # goes on with the direction and blinks again.
  check "a second export of line 113 is refused with EBUSY" export_refused 113
  starts=$(journal_of macprov-basic.service | grep -c "检测到默认MAC")
  systemctl restart macprov-basic.service
  check "macprov-basic restarted with its line exported" \
    wait_for 30 bash -c "[ \$(journalctl -b -o cat --no-pager -t macprov-basic | grep -c '检测到默认MAC') -gt $starts ]"
  check_blink "macprov-basic after its restart (slow blink)" 113 200
  check "redis-server is up" wait_for 60 redis_up
  # --- a label the kernel cut (SYN_DROPPED) is never provisioned ----------------------
  # The program is stopped while the scanner types a label of 259 characters: 1048
  # events, where the kernel's evdev client buffer holds 64 for this keyboard (8 events a
  # packet for a device of keys only, times 8 packets; at least 64; a power of two). At
  # each overflow the kernel drops what is queued and leaves SYN_DROPPED and the newest
  # event: sixteen overflows, the last at event 994, leave "x;batch=A-02" and Enter, a
  # whole label of another batch. The program must drop it and provision from the next
  # whole scan. A second reader of the scanner, held open but not read while the label is
  # typed, shows what the kernel left in each reader's queue.
  cut_label="batch=A-01;$(printf 'x%.0s' {1..237});batch=A-02"
  dropped_line="[scanner] input events lost (SYN_DROPPED): the label being read is dropped, scan it again"
  rcli HSET batch_sn_mapping_qib A-02 90:A9:F7:F0:33:0C >/dev/null
  pid=$(systemctl show -p MainPID --value macprov-basic.service)
  check "macprov-basic (pid $pid) reads the scanner" wait_for 30 holds_scanner "$pid"
  typed=$(typed_labels macprov-basic)
  exec 8</dev/input/event2
  kill -STOP "$pid"
  check "a label of ${#cut_label} characters is handed to the scanner while macprov-basic is stopped" \
    scan macprov-basic "$cut_label"
  check "the scanner typed it" wait_for 60 typed_since macprov-basic "$typed"
  timeout 2 cat <&8 >"$state/cut-label.events"
  exec 8<&-
  kill -CONT "$pid"
  read -r drops left < <(read_keys "$state/cut-label.events")
  say "measure - cut label: a second reader got $(($(stat -c %s "$state/cut-label.events") / 24)) events, $drops SYN_DROPPED, then '$left'"
  # The end of the label alone, without its start: read as a label it is batch A-02.
  check "the kernel overflowed the reader's buffer: SYN_DROPPED, then only the label's end '$left'" \
    [ "${drops:-0}" -ge 1 -a "${left%;batch=A-02<Enter>}" != "$left" -a "${left#*batch=A-01}" = "$left" ]
  check "macprov-basic journals the dropped label" wait_for 30 journal_has macprov-basic.service "$dropped_line"
  sleep 2
  check "macprov-basic is still waiting for a scan after the cut label" systemctl -q is-active macprov-basic.service
  check "the interfaces file still carries the default MAC after the cut label" \
    same_as /etc/network/interfaces < <(static_file 10.10.12.12 10.10.12.1 $default_mac)
  check "the label is handed to the scanner" scan macprov-basic batch=A-01
  check "macprov-basic.service ended after the scan" wait_for 120 unit_done macprov-basic.service
  check "macprov-basic.service succeeded" unit_result_ok macprov-basic.service
  check "the interfaces file carries the looked-up MAC" \
    same_as /etc/network/interfaces < <(static_file 10.10.12.12 10.10.12.1 $mac)
  check "profile A left LED line 113 at its on level 0 (steady for 1 s in the simulator)" steady_at 113 0 1
  check "LED line 113 stays an output" direction_is 113 out
  check "audit record on mac_batch_audit_qib" audit_ok mac_batch_audit_qib A-01 $mac auto-loop
  check "audit record on mac_batch_audit_qib:A-01" audit_ok mac_batch_audit_qib:A-01 A-01 $mac auto-loop
  journal_of macprov-basic.service >"$state/basic.journal"
  scans=$(grep '^扫码原始内容: ' "$state/basic.journal" | paste -sd'|' -)
  check "the cut label was never read: the one scan text is the whole label ($scans), no lookup or record of A-02" \
    [ "$scans" = "扫码原始内容: batch=A-01" -a "$(grep -cF A-02 "$state/basic.journal")" -eq 0 \
      -a "$(rcli LLEN mac_batch_audit_qib:A-02)" = 0 ]
  quote journal <"$state/basic.journal"
  journalctl -b -o cat --no-pager -u board-scanner.service | quote scanner
  check_journal_order macprov-basic "$state/basic.journal" \
    "o|检测到默认MAC $default_mac，开始等待扫码..." \
    "o|尝试读取硬件扫码内容..." \
    "e|$dropped_line" \
    "o|扫码原始内容: batch=A-01" \
    "o|识别到批次号: A-01，正在查询Redis..." \
    "e|[redis] connect host=127.0.0.1 port=6379" \
    "e|[redis] HGET batch_sn_mapping_qib A-01" \
    "o|Redis返回MAC: $mac" \
    "o|写入完整 interfaces 文件并更新MAC: $mac" \
    "o|已更新MAC为: $mac" \
    "e|[redis-audit] logged: A-01 | $mac"
  rcli SAVE >/dev/null
  next_boot 3
  ;;

3)
  # --- after the reboot: the interface took the MAC ----------------------------------
  mac=90:A9:F7:F0:33:0A
  ip link show eth0 | quote "ip link"
  check "after the reboot eth0 carries the looked-up MAC $mac (NIC's own as permaddr)" eth0_has $mac
  journal_of macprov-basic.service | quote journal
  check "macprov-basic on the provisioned board: nothing to do" \
    wait_for 30 journal_has macprov-basic.service "当前MAC非默认($mac)，无需更新。"
  check "macprov-basic.service succeeded" wait_for 30 unit_result_ok macprov-basic.service

  # The next board runs secretprov: factory-fresh again, the application service present;
  # and macprov's reset-key monitor from boot on, its package server the board's own sshd.
  systemctl disable macprov-basic.service 2>&1 | quote systemctl
  systemctl enable secretprov.service kq_server.service macprov-monitor.service 2>&1 | quote systemctl
  cat >/etc/ssh/sshd_config.d/board-package-server.conf <<'CONF'
ListenAddress 127.0.0.1
PermitRootLogin yes
PasswordAuthentication yes
CONF
  printf 'root:%s\n' "$(cat "$disk/package-password")" | chpasswd
  mkdir -p /etc/macprov
  printf '127.0.0.1 %s\n' "$(cut -d' ' -f1,2 /etc/ssh/ssh_host_ed25519_key.pub)" >/etc/macprov/package_known_hosts
  mkdir -p /opt/qib_update /opt/qib_update_full/lib
  echo "release 2" >/opt/qib_update/Nimbet3.QIB.dll
  echo "release 2" >/opt/qib_update_full/Nimbet3.QIB.dll
  echo "only in the full package" >/opt/qib_update_full/full-only.txt
  echo "a part" >/opt/qib_update_full/lib/part.txt
  rm -rf /root/tessarin /tmp/update_mac_qib_resetkey.log
  mkdir -p /root/tessarin
  static_file 10.10.12.12 10.10.12.1 $default_mac >/etc/network/interfaces
  check "redis-server is up" wait_for 60 redis_up
  secret=kq-$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s' "$secret" >"$state/secret"
  chmod 600 "$state/secret"
  # From a file (-x), so that the secret is on no command line.
  rcli -x HSET batch_sn_mapping_kq K20250101000005 < <(printf '90a9f7f032ea:%s' "$secret") >/dev/null
  rcli SAVE >/dev/null
  next_boot 4
  ;;

4)
  # --- secretprov at boot --------------------------------------------------------------
  mac=90:A9:F7:F0:32:EA
  secret=$(cat "$state/secret")
  check "the board booted with the default MAC on eth0" eth0_has $default_mac
  check "secretprov.service started before network-pre.target" started_before_network_pre secretprov.service
  check "kq_server.service is running" wait_for 60 systemctl -q is-active kq_server.service
  check "secretprov exported LED line 113 as an output" wait_for 30 direction_is 113 out
  check_blink "secretprov waiting for a scan (fast blink)" 113 100
  check "a second export of line 113 is refused with EBUSY" export_refused 113
  starts=$(journal_of secretprov.service | grep -c "MAC地址为默认值，开始快速闪烁黄灯")
  systemctl restart secretprov.service
  check "secretprov restarted with its line exported" \
    wait_for 30 bash -c "[ \$(journalctl -b -o cat --no-pager -t secretprov | grep -c 'MAC地址为默认值，开始快速闪烁黄灯') -gt $starts ]"
  check_blink "secretprov after its restart (fast blink)" 113 100
  starts_before=$(grep -c "boot=$(cat /proc/sys/kernel/random/boot_id)" "$state/kq_server.starts")
  check "redis-server is up" wait_for 60 redis_up
  check "the label is handed to the scanner" scan secretprov K20250101000005
  check "secretprov.service ended after the scan" wait_for 120 unit_done secretprov.service
  check "secretprov.service succeeded" unit_result_ok secretprov.service
  check "secretprov left LED line 113 off (steady 0 for 1 s in the simulator)" steady_at 113 0 1
  check "/root/appSecret holds the secret" same_as /root/appSecret < <(printf '%s' "$secret")
  check "/root/appSecret is mode 600" [ "$(stat -c %a /root/appSecret)" = 600 ]
  check "/root/savedDevSn holds the serial" same_as /root/savedDevSn < <(printf '%s' 90A9F7F032EA)
  check "the interfaces file is the DHCP file with the looked-up MAC" \
    same_as /etc/network/interfaces < <(dhcp_file $mac)
  starts_after=$(grep -c "boot=$(cat /proc/sys/kernel/random/boot_id)" "$state/kq_server.starts")
  check "systemctl restart kq_server ran: kq_server started again ($starts_before, then $starts_after starts this boot)" \
    [ "$starts_after" -eq $((starts_before + 1)) ]
  check "kq_server.service is running after the restart" systemctl -q is-active kq_server.service
  check "audit record on mac_batch_audit_kq" audit_ok mac_batch_audit_kq K20250101000005 $mac success
  check "the secret is in no journal field of any boot" \
    bash -c "! journalctl --no-pager -o export | grep -aqF '$secret'"
  journal_of secretprov.service >"$state/secret.journal"
  quote journal <"$state/secret.journal"
  check_journal_order secretprov "$state/secret.journal" \
    "o|当前MAC地址: $default_mac" \
    "o|MAC地址为默认值，开始快速闪烁黄灯" \
    "o|等待扫码..." \
    "o|尝试读取硬件扫码内容..." \
    "o|扫码原始内容: K20250101000005" \
    "o|识别到批次号: K20250101000005" \
    "e|[redis] connect host=127.0.0.1 port=6379" \
    "o|查询成功 - MAC: $mac, Secret: ******" \
    "o|已写入 /root/savedDevSn: 90A9F7F032EA" \
    "o|已写入 /root/appSecret: ******" \
    "o|写入interfaces文件并更新MAC: $mac (DHCP)" \
    "e|[redis-audit] logged: K20250101000005 | $mac" \
    "o|所有配置更新完成！" \
    "o|正在重启kq_server服务..." \
    "o|kq_server服务重启成功"

  # --- macprov's reset-key recovery against the board's own sshd ---------------------
  # The monitor (macprov --monitor) has run since boot.
  systemctl disable secretprov.service 2>&1 | quote systemctl
  log=/tmp/update_mac_qib_resetkey.log
  cp /etc/network/interfaces "$state/interfaces.before-recovery"
  check "macprov-monitor.service started at boot, before network-pre.target" \
    started_before_network_pre macprov-monitor.service
  check "macprov-monitor.service is running" systemctl -q is-active macprov-monitor.service
  check "the reset-key monitor calibrated the key (released=1)" \
    wait_for 30 grep -qF "resetkey init ok: released=1 pressed=0" "$log"
  check "reset-key line 63 is an input" direction_is 63 in
  check "the kernel refuses a value write on the input line" \
    bash -c '! { printf 1 >/sys/class/gpio/gpio63/value; } 2>/dev/null'
  # The pattern: four presses 200 ms apart (100 ms down, 100 ms up), the fourth held
  # 1.6 s. The pauses are bash's own read time-out on a FIFO that never delivers: a
  # forked sleep costs tens of milliseconds under emulation, enough to stretch a gap past
  # the monitor's 350 ms window.
  mkfifo -m 0600 /run/board-test-pause
  exec 9<>/run/board-test-pause
  pause() { read -r -t "$1" -u 9 || true; }
  triggers() { grep -cF "resetkey trigger: backup network config" "$log"; }
  # key_pattern HOLD: three quick presses, then the fourth held HOLD seconds.
  key_pattern() {
    local _
    for _ in 1 2 3; do
      key_press; pause 0.1; key_release; pause 0.1
    done
    key_press; pause "$1"; key_release
  }
  # trigger_recovery BEFORE MISSED: drives the pattern (up to three times) until the log
  # holds more than BEFORE recovery triggers, saying MISSED after each try that started
  # none; fails when none did.
  trigger_recovery() {
    local attempt
    for attempt in 1 2 3; do
      key_pattern 1.6
      if wait_for 5 bash -c "[ \$(grep -cF 'resetkey trigger: backup network config' '$log') -gt $1 ]"; then
        return 0
      fi
      say "$2 (attempt $attempt; a loaded machine spoils its timing)"
      sleep 1
    done
    return 1
  }
  # recovery NAME: drives the pattern (up to three times) until a recovery starts, records
  # the LED through it, and checks what it did.
  recovery() {
    local name=$1 before triggered=0 high rises last
    before=$(triggers)
    rm -f /run/board-test-led-stop
    led_record 113 /run/board-test-led-stop >"$state/led.$name" &
    local recorder=$!
    if trigger_recovery "$before" "the key pattern did not trigger"; then triggered=1; fi
    check "$name: the key pattern pulled on GPIO line 63 triggered a recovery" [ $triggered -eq 1 ]
    if [ $triggered -eq 1 ]; then
      check "$name: the recovery ended" wait_for 180 bash -c "[ \$(grep -cE 'network interface restarted|network config restored after failure|resetkey copy failed' '$log') -gt $before ]"
    fi
    touch /run/board-test-led-stop
    wait "$recorder"
    read -r high rises last <"$state/led.$name"
    say "measure - $name: LED line 113 through the recovery: $rises rising edges, longest steady on ${high} ms, last level $last"
    [ $triggered -eq 1 ] || return
    check "$name: the recovery copied the full package from the package server" \
      test -f /root/tessarin/full-only.txt -a -f /root/tessarin/lib/part.txt
    check "$name: the LED was held on for the 2 s after the good copy (${high} ms)" [ "$high" -ge 1900 ]
    check "$name: the LED is off after the recovery" steady_at 113 0 1
    check "$name: the interfaces file is restored after the recovery" \
      cmp -s /etc/network/interfaces "$state/interfaces.before-recovery"
  }
  rm -rf /root/tessarin/*
  recovery "monitor started at boot"
  check "the recovery log shows the whole recovery in order" in_order "$log" \
    "x|resetkey trigger: backup network config" "x|network config backed up" \
    "x|network config changed to DHCP" "x|restarting network interface..." \
    "x|resetkey trigger: copy 127.0.0.1:/opt/qib_update_full -> /root/tessarin" \
    "x|resetkey copy ok" "x|restoring network config..." "x|network config restored" \
    "x|network interface restarted"
  quote resetkey-log <"$log"
  journal_of macprov-monitor.service >"$state/monitor.journal"
  quote macprov-monitor <"$state/monitor.journal"
  check_journal_order macprov-monitor "$state/monitor.journal" \
    "e|resetkey monitor start" "e|resetkey init ok: released=1 pressed=0" \
    "e|resetkey trigger: backup network config" "e|restarting network interface..." \
    "e|resetkey trigger: copy 127.0.0.1:/opt/qib_update_full -> /root/tessarin" \
    "e|restoring network config..."

  # A restart finds both lines exported: the kernel refuses both exports (EBUSY), the
  # monitor goes on with the direction, calibrates the key again and recovers again.
  check "a second export of line 63 is refused with EBUSY" export_refused 63
  check "a second export of line 113 is refused with EBUSY" export_refused 113
  systemctl restart macprov-monitor.service
  check "the restarted monitor calibrated the key again (released=1)" \
    wait_for 30 bash -c "[ \$(grep -cF 'resetkey init ok: released=1 pressed=0' '$log') -ge 2 ]"
  before=$(triggers)
  key_pattern 0.6
  pause 2
  check "the fourth press released after 0.6 s starts nothing" [ "$(triggers)" -eq "$before" ]
  rm -rf /root/tessarin/*
  recovery "monitor after its restart"
  exec 9<&-
  journal_of macprov-monitor.service | tail -n 12 | quote macprov-monitor

  # Interactive macprov on the provisioned board (it replaces the monitor unit): its
  # start-up upgrade check finds a new release on the package server, then the LED off.
  echo "release 3" >/opt/qib_update/Nimbet3.QIB.dll
  systemctl start macprov.service
  check "macprov.service is running (macprov-monitor.service stopped)" \
    bash -c 'systemctl -q is-active macprov.service && ! systemctl -q is-active macprov-monitor.service'
  check "macprov's start-up upgrade check copied the update directory" \
    wait_for 60 journal_has macprov.service "程序升级完成"
  check "macprov left LED line 113 off" wait_for 30 steady_at 113 0 1
  journal_of macprov.service | tail -n 20 | quote macprov
  systemctl stop macprov.service

  # --- switching the basic profile with apt ----------------------------------------------
  installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
  apt remove -y macprov-basic-a >"$state/apt-remove.log" 2>&1
  check "apt remove macprov-basic-a" [ $? -eq 0 ]
  check "macprov-basic-a is gone with its program and unit" \
    bash -c '! dpkg-query -W -f="\${Status}" macprov-basic-a 2>/dev/null | grep -q "install ok installed" &&
             [ ! -e /usr/sbin/macprov-basic ] && [ ! -e /lib/systemd/system/macprov-basic.service ]'
  (cd "$disk/debs" && apt install -y ./macprov-basic-b_*_arm64.deb) >"$state/apt-b.log" 2>&1
  check "apt install ./macprov-basic-b" [ $? -eq 0 ]
  check "macprov-basic-b is installed with its unit" \
    bash -c 'dpkg-query -W -f="\${Status}" macprov-basic-b | grep -q "install ok installed" &&
             systemctl cat macprov-basic.service >/dev/null'
  rcli HSET batch_sn_mapping_xw X20250101000002 90:A9:F7:F0:33:0B >/dev/null
  REDIS_HOST=127.0.0.1 /usr/sbin/macprov-basic X20250101000002 /tmp/interfaces.b >/dev/null 2>&1
  rc=$?
  check "the installed program is profile B (exit $rc, its static file)" \
    same_as /tmp/interfaces.b < <(static_file 192.168.172.173 192.168.172.1 90:A9:F7:F0:33:0B)
  check "profile B left LED line 113 at its on level 1 (steady for 1 s in the simulator)" steady_at 113 1 1
  (cd "$disk/debs" && apt install -y ./macprov-basic-c_*_arm64.deb) >"$state/apt-c.log" 2>&1
  check "apt install ./macprov-basic-c over profile B" [ $? -eq 0 ]
  grep -E '^(Removing|Setting up) ' "$state/apt-c.log" | quote apt
  check "installing profile C removed profile B (Conflicts/Replaces)" \
    bash -c '! dpkg-query -W -f="\${Status}" macprov-basic-b 2>/dev/null | grep -q "install ok installed" &&
             dpkg-query -W -f="\${Status}" macprov-basic-c | grep -q "install ok installed"'
  check "LED line 114 (profile C's) is not exported yet" [ ! -e /sys/class/gpio/gpio114 ]
  REDIS_HOST=127.0.0.1 /usr/sbin/macprov-basic batch=A-01 /tmp/interfaces.c >/dev/null 2>&1
  rc=$?
  check "the installed program is profile C (exit $rc, its static file)" \
    same_as /tmp/interfaces.c < <(static_file 10.10.12.12 10.10.12.1 90:A9:F7:F0:33:0A)
  check "profile C exported its LED line 114 as an output" direction_is 114 out
  check "profile C left LED line 114 at its on level 1 (steady for 1 s in the simulator)" steady_at 114 1 1
  check "dpkg's database is consistent (dpkg --audit)" bash -c '[ -z "$(dpkg --audit)" ]'
  # The power-cut record on the spare disks (its own file).
  if [ -f "$disk/power-cut.sh" ]; then . "$disk/power-cut.sh"; fi
  finish
  ;;

*)
  say "unknown stage $stage"
  finish
  ;;
esac
