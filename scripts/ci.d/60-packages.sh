#!/usr/bin/env bash
# Debian packages: builds the five packages for amd64 (release preset) and arm64
# (release-arm64 preset) from release builds, and checks all ten: control fields, file
# lists, stated runtime against the programs' symbol versions, unit ExecStart paths in a
# scratch root, and the basic profiles replacing one another under dpkg.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
# The whole preset: cpack builds everything (its preinstall step) before it packages.
for preset in release release-arm64; do
  echo "--- $preset: build and package"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/packages"
  (cd "build/$preset" && cpack -G DEB >/dev/null)
done

# The manual pages: roff without warnings (tables through tbl, UTF-8 text).
for page in packaging/man/*.[18]; do
  out=$(groff -k -t -man -ww -z -Tutf8 "$page" 2>&1)
  if [ -n "$out" ]; then echo "$page: $out" >&2; exit 1; fi
done

bash scripts/check-board-elf.sh x86-64 build/release/bin
bash scripts/check-board-elf.sh aarch64 build/release-arm64/bin
bash scripts/check-packages.sh amd64 build/release/packages
bash scripts/check-packages.sh arm64 build/release-arm64/packages
ls -l build/release/packages/*.deb build/release-arm64/packages/*.deb
