#!/usr/bin/env bash
# The virtual board: the site's release arm64 packages installed with apt on a booted
# Debian 12 arm64 system under qemu-system-aarch64 (tests/virtual-board/virtual-board.sh),
# provisioning at boot through their units. The packages come from a build of their own (the
# release-arm64 preset) whose site file carries a random throwaway package password; the
# board's own sshd is the package server and its redis-server the mapping service, both on
# the board's loopback. The test itself (tests/virtual-board/guest/boot.sh) runs inside the
# board at each boot from a second, read-only virtio disk and reports on the serial
# console, which this step reads. The board runs its own kernel (Debian's linux-source-6.1
# with the board's configuration), whose GPIO simulator carries the LED and reset-key
# lines. At the end of the board's test the power-cut record (guest/power-cut.sh) runs on
# three spare disks; after the board stops, this machine replays the recorded log at every
# crash state (host/power-cut-host.sh), then boots the board ten more times with
# unannounced stops (host/power-cut-boots.sh). Needs root.
#
#   PROV_VBOARD_CACHE=DIR        image cache (default /var/cache/prov-virtual-board)
#   PROV_VBOARD_TIMEOUT=SECONDS  limit for all boots together (default 1500)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

ci_root_or_skip "the image build and binfmt_misc need root"

step_start=$(date +%s)
work=$(mktemp -d /var/tmp/prov-vboard.XXXXXX)
build=build/vboard-arm64
rig=tests/virtual-board
cleanup() { rm -rf "$work" "$build"; }
trap cleanup EXIT

# --- the kernel and the image (cached), built side by side ----------------------------
# mmdebstrap under emulation keeps about one processor busy; the kernel's make takes the
# rest.
t0=$(date +%s)
( start=$(date +%s)
  bash "$rig/virtual-board.sh" kernel >/dev/null 2>"$work/kernel.log"
  echo "$? $(($(date +%s) - start))" >"$work/kernel.status" ) &
kernel_job=$!
{ bash "$rig/virtual-board.sh" image 2>&1 >/dev/null; } | tee "$work/image.log" >&2
image_time=$(($(date +%s) - t0))
wait "$kernel_job" || true
cat "$work/kernel.log" >&2
read -r kernel_rc kernel_time <"$work/kernel.status" || { kernel_rc=1 kernel_time=0; }
if [ "$kernel_rc" -ne 0 ]; then
  ci_fail "FAIL: the board's kernel did not build (status $kernel_rc)"
fi
image_state=built kernel_state=built
if grep -q ' cached$' "$work/image.log"; then image_state=cached; fi
if grep -q ' cached$' "$work/kernel.log"; then kernel_state=cached; fi

# --- the site's packages -------------------------------------------------------------
site=$work/site.conf
ci_package_site_file "$site"
t0=$(date +%s)
cmake --preset release-arm64 -B "$build" -DPROV_SITE_FILE="$site" -DPROV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
ci_package "$build"
packages_time=$(($(date +%s) - t0))

# --- the test disk: the board's test, its fixtures and the packages --------------------
disk=$work/disk
mkdir -p "$disk/debs" "$disk/units"
cp "$rig"/guest/{boot.sh,board-gpio,kq_server,power-cut.sh} "$disk/"
cp "$rig"/guest/units/*.service "$disk/units/"
cp "$build"/packages/*_arm64.deb "$disk/debs/"
aarch64-linux-gnu-gcc -O2 -Wall -Wextra -Werror -o "$disk/board-scanner" "$rig/guest/board-scanner.c"
(umask 077 && sed -n 's/^PROV_PACKAGE_PASSWORD=//p' "$site" >"$disk/package-password")
nic_mac=52:54:00:16:00:01
echo "$nic_mac" >"$disk/nic-mac"
mkfs.ext4 -q -F -L board-test -d "$disk" "$work/test.img" 64M
# The power-cut record's spare disks: the recorded one, its log, the failing one.
truncate -s 64M "$work/pc-data.img" "$work/pc-flakey.img"
truncate -s 512M "$work/pc-log.img"

# --- the boots -------------------------------------------------------------------------
t0=$(date +%s)
set +e
bash "$rig/virtual-board.sh" run "$work/run" --test-disk "$work/test.img" \
  --disk "$work/pc-data.img" --disk "$work/pc-log.img" --disk "$work/pc-flakey.img" \
  --mac "$nic_mac" --timeout "${PROV_VBOARD_TIMEOUT:-1500}"
qemu_rc=$?
set -e
boots_time=$(($(date +%s) - t0))

report=$work/report
tr -d '\r' <"$work/run/console.log" | sed -n 's/^.*\(BOARD: \)/\1/p' >"$report"
sed 's/^BOARD: //' "$report"

fail=0
if [ $qemu_rc -eq 124 ]; then
  echo "80-virtual-board: FAIL: the board did not finish within the time limit; console tail:" >&2
  fail=1
elif [ $qemu_rc -ne 0 ]; then
  echo "80-virtual-board: FAIL: qemu ended with status $qemu_rc:" >&2
  cat "$work/run/qemu.log" >&2
  fail=1
fi
if ! grep -qx 'BOARD: done failures=0' "$report"; then
  fail=1
  if ! grep -q '^BOARD: done ' "$report"; then
    echo "80-virtual-board: the board's test did not finish; console tail:" >&2
    tr -d '\r' <"$work/run/console.log" | tail -n 60 >&2
  fi
fi
# When the board's test did not finish or failed for any other reason than the stream
# order, the end of the last boot's journal, read from the board's disk.
others=$(grep '^BOARD: FAIL - ' "$report" | grep -vc 'standard-output lines come after later standard-error lines' || true)
if { [ "$others" -gt 0 ] || ! grep -q '^BOARD: done ' "$report"; } && mkdir -p "$work/mnt" && mount -o ro,noload,loop "$work/run/root.img" "$work/mnt"; then
  echo "80-virtual-board: the end of the board's last journal:" >&2
  journalctl -D "$work/mnt/var/log/journal" -b 0 -o short-monotonic --no-pager -n 80 >&2 || true
  umount "$work/mnt"
fi
if grep -q '^BOARD: FAIL - .*standard-output lines come after later standard-error lines' "$report"; then
  echo "80-virtual-board: NOTE: a journal-order check failed only because a program's standard" \
       "output is block-buffered under systemd (its lines reach the journal after later" \
       "standard-error lines); a line-buffered standard output fixes it." >&2
fi

# --- the power-cut replay, on this machine -------------------------------------------
t0=$(date +%s)
if ! bash "$rig/host/power-cut-host.sh" "$work/run/root.img" "$work/pc-log.img" "$work/pc"; then
  fail=1
fi
replay_time=$(($(date +%s) - t0))

# --- unannounced stops over a provisioning at boot, on the board the run left ------------
t0=$(date +%s)
if ! bash "$rig/host/power-cut-boots.sh" "$work/run" "$nic_mac" 10 150; then
  fail=1
fi
cuts_time=$(($(date +%s) - t0))

boot_ups=$(sed -n 's/^BOARD: stage [0-9]*: up \([0-9.]*\) s.*/\1/p' "$report" | paste -sd' ' -)
echo "80-virtual-board: kernel $kernel_state in ${kernel_time} s, image $image_state in ${image_time} s (cache ${PROV_VBOARD_CACHE:-/var/cache/prov-virtual-board})," \
     "packages ${packages_time} s, four boots with the tests ${boots_time} s (each boot to the test agent," \
     "uptime in s: ${boot_ups}), power-cut replay ${replay_time} s, unannounced stops ${cuts_time} s, whole step $(($(date +%s) - step_start)) s"
exit $fail
