#!/usr/bin/env bash
# Release smoke tests: the packaged amd64 release programs (no path seam) run at their
# board paths inside private mount, network and PID namespaces, against a simulated board
# and a real redis-server there: one one-shot provisioning by each program and one
# interactive provisioning through the scanner FIFO (tests/smoke/release-smoke.sh).
# Needs root; builds the packages when 60-packages has not.
#
#   PROV_SMOKE_PACKAGES=DIR    take the amd64 packages from DIR (default build/release/packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

ci_root_or_skip "private namespaces and mounts over /etc, /sys and /dev need root"

pkg_dir=${PROV_SMOKE_PACKAGES:-$(pwd)/build/release/packages}
ci_release_packages "$pkg_dir"

# The smoke test mounts over /tmp, /root and /opt, where this checkout may well live: it
# runs from a copy of its scripts and the packages in a directory it leaves alone.
stage=$(mktemp -d /var/tmp/prov-smoke.XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/packages"
cp tests/smoke/* "$stage/"
mkdir -p "$stage/golden"
cp tests/golden/interfaces-* "$stage/golden/"
cp "$pkg_dir"/*_amd64.deb "$stage/packages/"

PROV_SMOKE_IN_NAMESPACE=1 unshare --mount --net --pid --fork --mount-proc \
  bash "$stage/release-smoke.sh" "$stage/packages"
