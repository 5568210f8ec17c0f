#!/bin/bash
# The virtual board's unannounced stops: the test disk's boot.sh for the boots after the
# main test (boot.sh, beside this script) left the board with its packages installed.
# Driven by host/power-cut-boots.sh on the host. Each round is two boots:
#
#   cut boot    the board carries the default MAC; macprov-basic.service (profile C) waits
#               for a scan at boot; this script prints "CUT: armed R kill|sysrq MS", hands
#               the label to the scanner, and the board is stopped MS milliseconds later:
#               the host sends qemu SIGKILL, or this script writes b to /proc/sysrq-trigger
#   check boot  the interfaces file is the old one or the new one, whole; with the new one
#               eth0 carries the looked-up MAC; with the old one the provisioning at this
#               boot writes the right MAC and leaves its record. Then the default MAC
#               again, and a clean reboot into the next round's cut boot
#
# Results are lines "CUT: ok - ..." / "CUT: FAIL - ..." on the serial console; the last is
# "CUT: done failures=N", after which the board powers off. A smoke test of the boot path:
# a killed qemu keeps what it already handed to the host, so this is no power-cut proof
# (the replay of the recorded writes is).
set -u
exec </dev/null >/dev/ttyAMA0 2>&1
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

disk=/run/board-test
state=/var/lib/board-cut
mkdir -p "$state"
rounds=$(cat "$disk/cut-rounds")
round=$(cat "$state/round" 2>/dev/null || echo 0)
phase=$(cat "$state/phase" 2>/dev/null || echo prep)
failures=$(cat "$state/failures" 2>/dev/null || echo 0)
mac=90:A9:F7:F0:33:0A
default_mac=90:A9:F7:30:00:00
nic_mac=$(cat "$disk/nic-mac")

say() { echo "CUT: $*"; }
check() {
  local what=$1
  shift
  if "$@"; then say "ok - $what"; else
    say "FAIL - $what"
    failures=$((failures + 1))
    echo "$failures" >"$state/failures"
  fi
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.2 s
  local i
  for ((i = 0; i < $1 * 5; i++)); do "${@:2}" && return 0; sleep 0.2; done
  "${@:2}"
}
rcli() { redis-cli -h 127.0.0.1 -p 6379 "$@"; }
static_file() {  # profile C's file with MAC
  printf '# interfaces(5) file used by ifup(8) and ifdown(8)\n# Include files from /etc/network/interfaces.d:\nsource-directory /etc/network/interfaces.d\nauto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\naddress 10.10.12.12\nnetmask 255.255.255.0\ngateway 10.10.12.1\nhwaddress ether %s\n' "$1"
}
same_as() { cmp -s -- "$1" -; }
records() { rcli LLEN mac_batch_audit_qib; }
scan() { timeout 30 bash -c 'echo "$1 $2" >/run/board-scanner.fifo' _ macprov-basic "batch=A-01"; }
to_phase() { echo "$1" >"$state/phase"; echo "$2" >"$state/round"; sync; }

say "boot: round $round, $phase; up $(cut -d' ' -f1 /proc/uptime) s"
case $phase in
prep)
  systemctl disable macprov-monitor.service macprov.service secretprov.service 2>/dev/null
  systemctl enable macprov-basic.service 2>/dev/null
  echo REDIS_HOST=127.0.0.1 >/etc/default/macprov-basic
  rcli HSET batch_sn_mapping_qib A-01 $mac >/dev/null
  rcli SAVE >/dev/null
  static_file $default_mac >/etc/network/interfaces
  to_phase cut 1
  say "prepared: macprov-basic.service at boot, the default MAC; rebooting"
  systemctl reboot
  ;;
cut)
  # The cut moments spread over the provisioning: from the scan to past the record.
  ms=$(( (round - 1) * $(cat "$disk/cut-step-ms") ))
  how="kill"
  if ((round % 2 == 0)); then how=sysrq; fi
  check "round $round: macprov-basic.service waits for a scan at boot" \
    wait_for 60 bash -c "systemctl -q is-active macprov-basic.service && [ -e /sys/class/gpio/gpio114 ]"
  to_phase check "$round"
  say "armed $round $how $ms"
  if [ $how = sysrq ]; then
    (sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"; echo b >/proc/sysrq-trigger) &
  fi
  scan
  sleep 60
  say "FAIL - round $round: the board was not stopped"
  ;;
check)
  up=$(cut -d' ' -f1 /proc/uptime)
  if same_as /etc/network/interfaces < <(static_file $mac); then
    check "round $round: after the cut the interfaces file is the new one, whole; eth0 carries $mac" \
      bash -c "ip link show eth0 | grep -q 'link/ether $(tr 'A-F' 'a-f' <<<$mac) .*permaddr $nic_mac'"
    check "round $round: macprov-basic at this boot finds the board provisioned" \
      wait_for 60 bash -c "journalctl -b -o cat --no-pager -t macprov-basic | grep -qF '当前MAC非默认($mac)'"
    say "outcome $round new"
  elif same_as /etc/network/interfaces < <(static_file $default_mac); then
    say "outcome $round old"
    before=$(records)
    check "round $round: after the cut the interfaces file is the old one, whole; the provisioning at this boot waits" \
      wait_for 60 bash -c "systemctl -q is-active macprov-basic.service && [ -e /sys/class/gpio/gpio114 ]"
    t0=${EPOCHREALTIME/./}
    check "round $round: the label is handed to the scanner" scan
    check "round $round: the provisioning at this boot writes the right MAC" \
      wait_for 60 bash -c "cmp -s /etc/network/interfaces <(printf '%s' '$(static_file $mac)'; echo)"
    check "round $round: and leaves its record" wait_for 30 bash -c "[ \$(redis-cli -h 127.0.0.1 LLEN mac_batch_audit_qib) -gt $before ]"
    say "measure - round $round: provisioning from the scan to the record $(( (${EPOCHREALTIME/./} - t0) / 1000 )) ms"
  else
    check "round $round: after the cut the interfaces file is the old or the new one" false
    sed 's/^/CUT: file| /' /etc/network/interfaces
  fi
  say "round $round checked (up $up s)"
  if ((round >= rounds)); then
    say "done failures=$failures"
    to_phase finished "$round"
    systemctl poweroff
    exit 0
  fi
  static_file $default_mac >/etc/network/interfaces
  to_phase cut $((round + 1))
  systemctl reboot
  ;;
*)
  say "done failures=$failures"
  systemctl poweroff
  ;;
esac
