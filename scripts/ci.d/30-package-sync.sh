#!/usr/bin/env bash
# The package sync against a real sshd (tests/e2e/package_sync_test.cpp): a build of its
# own (the package-sync preset) whose site settings carry a random throwaway package
# password, which the test also learns from the site file. Needs root (the package server
# runs in a private namespace). The site file and the build, which carries the password,
# are removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

build=build/pkgsync
site=$(mktemp)
cleanup() { rm -f "$site"; rm -rf "$build"; }
trap cleanup EXIT
ci_package_site_file "$site"

ci_reuse_hiredis
cmake --preset package-sync "${ci_hiredis[@]}" -DPROV_SITE_FILE="$site" >/dev/null
cmake --build --preset package-sync -j "$(nproc)"
PROV_PKGSYNC_SITE_FILE="$site" "$build/tests/package_sync_test"
PROV_PKGSYNC_SITE_FILE="$site" "$build/tests/reset_key_test" --gtest_filter='ResetKeyWithPackageServer.*'
