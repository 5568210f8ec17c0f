#!/usr/bin/env bash
# The host's side of the virtual board's power-cut record: takes the board's table out of
# its stopped root disk, builds prov-logreplay (logreplay/, beside this script) for this machine and
# replays the log (power-cut-replay.sh). As root (a loop mount of the board's disk).
#
#   power-cut-host.sh ROOT-IMG LOG-IMG WORKDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root_img=${1:?usage: power-cut-host.sh ROOT-IMG LOG-IMG WORKDIR}
log_img=${2:?usage: power-cut-host.sh ROOT-IMG LOG-IMG WORKDIR}
work=${3:?usage: power-cut-host.sh ROOT-IMG LOG-IMG WORKDIR}
mkdir -p "$work/mnt"

mount -o ro,loop "$root_img" "$work/mnt"
status=0
cp -a "$work/mnt/var/lib/board-test/power-cut" "$work/table" 2>/dev/null || status=$?
umount "$work/mnt"
if [ $status -ne 0 ] || [ ! -f "$work/table/data-sectors" ]; then
  echo "power-cut: FAIL: the board left no power-cut record (its test did not reach it)" >&2
  exit 1
fi

cmake -S "$here/logreplay" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
bash "$here/power-cut-replay.sh" "$work/build/prov-logreplay" "$log_img" "$work/table"
