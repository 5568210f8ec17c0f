#!/usr/bin/env bash
# The package sync against a real sshd (tests/e2e/package_sync_test.cpp): a build of its
# own whose site settings carry a random throwaway package password, which the test also
# learns from the site file. Needs root (the package server runs in a private namespace).
# The site file and the build, which carries the password, are removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/pkgsync
site=$(mktemp)
cleanup() { rm -f "$site"; rm -rf "$build"; }
trap cleanup EXIT
chmod 600 "$site"
password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
printf 'PROV_PACKAGE_SERVER=127.0.0.1\nPROV_PACKAGE_PASSWORD=%s\n' "$password" >"$site"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPROV_PATH_SEAM=ON -DPROV_BUILD_BENCH=OFF \
  -DPROV_SITE_FILE="$site" >/dev/null
cmake --build "$build" --target macprov package_sync_test reset_key_test -j "$(nproc)"
PROV_PKGSYNC_SITE_FILE="$site" "$build/tests/package_sync_test"
PROV_PKGSYNC_SITE_FILE="$site" "$build/tests/reset_key_test" --gtest_filter='ResetKeyWithPackageServer.*'
