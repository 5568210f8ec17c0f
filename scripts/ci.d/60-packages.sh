#!/usr/bin/env bash
# Debian packages: builds the six packages (the five board programs and provctl) for amd64
# (release preset) and arm64 (release-arm64 preset) from release builds, and checks all
# twelve: control fields, file lists, stated runtime against the programs' symbol
# versions, unit ExecStart paths in a scratch root, and the basic profiles replacing one
# another under dpkg. Then a site build as the factory guide makes one (a password and the
# site's CA in a site file, "~" in the CA's path): owner-only outputs and the CA package's
# conffile (scripts/lib/check-site-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

jobs=$(nproc)
# The whole preset: cpack builds everything (its preinstall step) before it packages.
for preset in release release-arm64; do
  echo "--- $preset: build and package"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/packages"
  ci_package "build/$preset"
done

# The manual pages: roff without warnings (tables through tbl, UTF-8 text).
for page in packaging/man/*.[18]; do
  out=$(groff -k -t -man -ww -z -Tutf8 "$page" 2>&1)
  if [ -n "$out" ]; then echo "$page: $out" >&2; exit 1; fi
done

bash scripts/lib/check-board-elf.sh x86-64 build/release/bin
bash scripts/lib/check-board-elf.sh aarch64 build/release-arm64/bin
bash scripts/lib/check-packages.sh amd64 build/release/packages
bash scripts/lib/check-packages.sh arm64 build/release-arm64/packages
ls -l build/release/packages/*.deb build/release-arm64/packages/*.deb

echo "--- a site build with a password and the site's CA"
site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/home/mapping-ca"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$site/home/mapping-ca/ca.key" \
  -out "$site/home/mapping-ca/ca.crt" -days 2 -subj "/CN=site check CA" 2>/dev/null
(
  umask 077
  printf 'PROV_REDIS_AUTH=%s\nPROV_REDIS_TLS=ON\nPROV_REDIS_USER=board\nPROV_REDIS_TLS_CA_SOURCE=~/mapping-ca/ca.crt\n' \
    "$(ci_random_password 18)" >"$site/site.conf"
)
rm -rf build/site-check
HOME=$site/home cmake --preset release -B build/site-check -DPROV_SITE_FILE="$site/site.conf" >/dev/null
cmake --build build/site-check -j "$jobs" >/dev/null
ci_package build/site-check
bash scripts/lib/check-site-packages.sh build/site-check
rm -rf build/site-check

# "~" in a board path cannot mean this machine's home: refused with the hint.
printf 'PROV_REDIS_TLS_CA=~/mapping-ca/ca.crt\n' >"$site/board-path.conf"
if out=$(cmake --preset release -B "$site/refused" -DPROV_SITE_FILE="$site/board-path.conf" 2>&1); then
  ci_fail "a '~' in PROV_REDIS_TLS_CA was accepted"
fi
# (CMake wraps its messages: compared with the blanks and line ends squeezed.)
grep -q "PROV_REDIS_TLS_CA=~/mapping-ca/ca.crt: '~' is not expanded here; give an absolute path" \
  <<<"$(tr -s ' \n' '  ' <<<"$out")" ||
  ci_fail "no hint for '~' in PROV_REDIS_TLS_CA: $out"
echo "site file: '~' expanded in the CA source, refused with its hint in a board path"
