#!/usr/bin/env bash
# Unannounced stops of the virtual board over a provisioning at boot
# (guest/cut-boot.sh): the board a run of virtual-board.sh left in RUN-DIR
# (its packages installed) boots again from its own disk with a test disk of its own; at
# each round's "CUT: armed R kill MS" line this script sends qemu SIGKILL MS milliseconds
# later and boots the board again; the rounds marked sysrq stop themselves. A smoke test
# of the whole boot path, not a power-cut proof: a killed qemu keeps what it already
# handed to this machine's page cache.
#
#   power-cut-boots.sh RUN-DIR NIC-MAC ROUNDS STEP-MS
#
# Prints the board's CUT lines and a summary; status 1 when a round failed or the rounds
# did not finish.
set -euo pipefail
rig=$(cd "$(dirname "$0")/.." && pwd)  # the virtual board's folder
run=${1:?usage: power-cut-boots.sh RUN-DIR NIC-MAC ROUNDS STEP-MS}
nic_mac=${2:?usage: power-cut-boots.sh RUN-DIR NIC-MAC ROUNDS STEP-MS}
rounds=${3:?usage: power-cut-boots.sh RUN-DIR NIC-MAC ROUNDS STEP-MS}
step_ms=${4:?usage: power-cut-boots.sh RUN-DIR NIC-MAC ROUNDS STEP-MS}
work=$(mktemp -d /var/tmp/prov-pc-boots.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/disk"
cp "$rig/guest/cut-boot.sh" "$work/disk/boot.sh"
echo "$nic_mac" >"$work/disk/nic-mac"
echo "$rounds" >"$work/disk/cut-rounds"
echo "$step_ms" >"$work/disk/cut-step-ms"
mkfs.ext4 -q -F -L board-test -d "$work/disk" "$work/test.img" 16M

: >"$work/console.all"
t0=$(date +%s)
kills=0 boots_started=0
while :; do
  boots_started=$((boots_started + 1))
  rm -f "$work/qemu.pid" "$run/console.log"
  bash "$rig/virtual-board.sh" run "$run" --reuse --test-disk "$work/test.img" --mac "$nic_mac" \
    --timeout 900 --idle-timeout 120 --pid-file "$work/qemu.pid" >/dev/null 2>"$work/run.err" &
  runner=$!
  killed=0
  while kill -0 "$runner" 2>/dev/null; do
    if [ $killed -eq 0 ] && [ -f "$run/console.log" ] && [ -f "$work/qemu.pid" ]; then
      line=$(tr -d '\r' <"$run/console.log" | grep 'CUT: armed [0-9]* kill ' | tail -n 1 || true)
      if [ -n "$line" ]; then
        ms=${line##* }
        sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
        kill -KILL "$(cat "$work/qemu.pid")"
        killed=1 kills=$((kills + 1))
      fi
    fi
    sleep 0.05
  done
  wait "$runner" || true
  tr -d '\r' <"$run/console.log" >>"$work/console.all"
  if [ $killed -eq 0 ]; then break; fi  # the board powered off (or hung: the idle time-out)
  if [ $boots_started -gt $((rounds * 3 + 3)) ]; then break; fi
done
took=$(($(date +%s) - t0))

sed -n 's/^.*\(CUT: \)/\1/p' "$work/console.all" | grep -v '^CUT: measure' | sed 's/^CUT: //'
sed -n 's/^.*CUT: measure - //p' "$work/console.all" | head -n 3
fails=$(grep -c 'CUT: FAIL' "$work/console.all" || true)
new=$(grep -c 'CUT: outcome [0-9]* new' "$work/console.all" || true)
old=$(grep -c 'CUT: outcome [0-9]* old' "$work/console.all" || true)
sysrqs=$(grep -c 'CUT: armed [0-9]* sysrq' "$work/console.all" || true)
checked=$(grep -c 'CUT: round [0-9]* checked' "$work/console.all" || true)
echo "power-cut: $checked of $rounds unannounced stops (qemu killed $kills, sysrq-b $sysrqs) then boots that came up whole" \
     "and reached the right MAC with $fails failures (file new after the cut: $new, old and provisioned at that boot: $old)," \
     "in ${took} s; a smoke test of the boot path, not a power-cut proof (a killed qemu keeps what it wrote)"
grep -q 'CUT: done failures=0' "$work/console.all" && [ "$checked" -eq "$rounds" ] && [ "$fails" -eq 0 ]
