#!/usr/bin/env bash
# Builds the virtual board's image: a Debian 12 arm64 root made by mmdebstrap from the
# archive that this machine's apt sources name. It holds no kernel: the board boots its
# own (kernel/build-kernel.sh), with everything built in and no initrd.
#
#   build-image.sh OUTDIR          (as root; OUTDIR must not exist)
#
# OUTDIR then holds root.img (a raw ext4 disk, sparse) and packages.txt (what the image holds, with versions). The arm64 maintainer scripts run
# under qemu-aarch64-static, registered in binfmt_misc for the length of the build under
# a name of its own and removed afterwards; binfmt_misc is mounted only when it was not,
# and unmounted again then.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-image.sh OUTDIR}
[ "$(id -u)" -eq 0 ] || { echo "build-image.sh: needs root (mmdebstrap in root mode, binfmt_misc)" >&2; exit 2; }
[ ! -e "$out" ] || { echo "build-image.sh: $out exists" >&2; exit 2; }

list() { grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$1" | tr -d ' \t'; }

# The archive: the machine's own deb822 sources (each URI with each suite).
sources=/etc/apt/sources.list.d/debian.sources
[ -r "$sources" ] || { echo "build-image.sh: no $sources to take the archive from" >&2; exit 1; }
mirrors=()
while IFS= read -r line; do mirrors+=("$line"); done < <(awk '
  function flush() { if (uris != "" && types ~ /(^| )deb( |$)/)
                       { n = split(uris, u, " "); m = split(suites, s, " ");
                         for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                           print "deb " u[i] " " s[j] " " comps }
                     uris = suites = comps = types = "" }
  /^[[:space:]]*$/ { flush(); next }
  /^Types:/      { sub(/^Types:[[:space:]]*/, ""); types = $0 }
  /^URIs:/       { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
  /^Suites:/     { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
  /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
  END { flush() }' "$sources")
[ ${#mirrors[@]} -gt 0 ] || { echo "build-image.sh: no deb URIs in $sources" >&2; exit 1; }

work=$(mktemp -d /var/tmp/prov-vboard-build.XXXXXX)
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_name=prov-vboard-aarch64
mounted_binfmt=0
cleanup() {
  if [ -e "$binfmt_dir/$binfmt_name" ]; then echo -1 >"$binfmt_dir/$binfmt_name" || true; fi
  if [ $mounted_binfmt -eq 1 ]; then umount "$binfmt_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -e "$binfmt_dir/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt_dir"
  mounted_binfmt=1
fi
# F: the interpreter is opened now, so it works inside the chroot too.
magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf ':%s:M::%s:%s:%s:F' "$binfmt_name" "$magic" "$mask" /usr/bin/qemu-aarch64-static \
  >"$binfmt_dir/register"

include=$(list "$here/packages" | paste -sd, -)
offline=$(list "$here/offline-packages" | paste -sd' ' -)
root=$work/root

mmdebstrap --mode=root --variant=apt --architectures=arm64 --include="$include" \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --customize-hook="BOARD_OFFLINE_PACKAGES='$offline' bash '$here/customize-image.sh' \"\$1\"" \
  bookworm "$root" "${mirrors[@]}"

mkdir -p "$work/out"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Version}\n' >"$work/out/packages.txt"
# Room for the packages, the journal and the tests' files.
mkfs.ext4 -q -F -L board-root -d "$root" "$work/out/root.img" 3G
mkdir -p "$(dirname "$out")"
mv "$work/out" "$out"
