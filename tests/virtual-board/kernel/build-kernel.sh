#!/usr/bin/env bash
# Builds the virtual board's arm64 kernel from Debian's own kernel source package
# (linux-source-6.1, a tarball under /usr/src) with the board's configuration
# (kernel.config, applied over allnoconfig). Everything is built in, so the board boots
# it without an initrd.
#
#   build-kernel.sh OUTDIR          (OUTDIR must not exist)
#
# OUTDIR then holds Image (the kernel qemu boots), config (its whole .config) and
# version (the source package's version). Make runs with $PROV_VBOARD_KERNEL_JOBS jobs
# (default: the number of processors).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-kernel.sh OUTDIR}
[ ! -e "$out" ] || { echo "build-kernel.sh: $out exists" >&2; exit 2; }
tarball=/usr/src/linux-source-6.1.tar.xz
[ -r "$tarball" ] || { echo "build-kernel.sh: no $tarball (scripts/setup.sh installs linux-source-6.1)" >&2; exit 1; }
jobs=${PROV_VBOARD_KERNEL_JOBS:-$(nproc)}

work=$(mktemp -d /var/tmp/prov-vboard-kernel.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -xf "$tarball" -C "$work"
src=$work/linux-source-6.1
kmake() { make -C "$src" -s ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- "$@"; }

# The fragment's values are forced, every other option is off unless something selects
# it; what a listed option depends on and is not listed would silently drop it, so each
# one is checked.
KCONFIG_ALLCONFIG=$here/kernel.config kmake allnoconfig >/dev/null
missing=0
while IFS= read -r line; do
  if ! grep -qx -- "$line" "$src/.config"; then
    echo "build-kernel.sh: $line did not survive the configuration (a dependency missing?)" >&2
    missing=1
  fi
done < <(grep '^CONFIG_' "$here/kernel.config")
[ $missing -eq 0 ] || exit 1
grep -qx 'CONFIG_MODULES=y' "$src/.config" && { echo "build-kernel.sh: modules are on" >&2; exit 1; }

# The version text of a Debian package build, without a local version suffix.
kmake -j "$jobs" KBUILD_BUILD_USER=board KBUILD_BUILD_HOST=virtual-board LOCALVERSION= Image

mkdir -p "$work/out"
cp "$src/arch/arm64/boot/Image" "$work/out/Image"
cp "$src/.config" "$work/out/config"
dpkg-query -W -f='${Version}\n' linux-source-6.1 >"$work/out/version"
mkdir -p "$(dirname "$out")"
mv "$work/out" "$out"
