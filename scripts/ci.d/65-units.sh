#!/usr/bin/env bash
# systemd units: `systemd-analyze verify` on each unit of each amd64 package, unpacked into
# a scratch root, so that the ExecStart programs and the Documentation= manual pages that
# verify looks for are the packaged ones. verify reports unknown keys and bad values as
# warnings with status 0: any diagnostic fails the step.
#
#   PROV_UNITS_PACKAGES=DIR    take the packages from DIR (default build/release/packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

pkg_dir=${PROV_UNITS_PACKAGES:-build/release/packages}
ci_release_packages "$pkg_dir"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# One basic profile at a time would do; every package's unit is verified once.
for deb in "$pkg_dir"/macprov_*_amd64.deb "$pkg_dir"/macprov-basic-a_*_amd64.deb "$pkg_dir"/secretprov_*_amd64.deb; do
  dpkg-deb -x "$deb" "$root"
done

fail=0
units=("$root"/usr/lib/systemd/system/*.service)
[ ${#units[@]} -eq 4 ] || { echo "$ci_step: expected 4 units, found ${#units[@]}" >&2; fail=1; }
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  out=$(MANPATH="$root/usr/share/man" SYSTEMD_LOG_COLOR=0 \
        systemd-analyze verify --root="$root" "$unit" 2>&1) || fail=1
  if [ -n "$out" ]; then
    echo "$name:" >&2
    echo "$out" >&2
    fail=1
  else
    echo "$ci_step: $name verified"
  fi
done
exit $fail
