#!/usr/bin/env bash
# The project's test command: installs what it needs, then builds and tests the release
# build with its tests (release-tests), asan (ASan+UBSan) and tsan presets. Servers
# (redis-server, sshd) are started by the tests themselves on free loopback ports or inside
# private namespaces, and stopped by them.
#
#   scripts/test.sh            all of it
#   scripts/test.sh asan       one preset
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(release-tests asan tsan)
fi

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

# Further CI steps (fuzz runs, cross build, packages, smoke tests), each a script of its
# own, run in name order when all presets were asked for.
if [ $# -eq 0 ]; then
  for step in scripts/ci.d/*.sh; do
    [ -f "$step" ] || continue
    echo "=== $(basename "$step" .sh)"
    bash "$step"
  done
fi
