#!/usr/bin/env bash
# A site's release build needs no test tools: the factory guide's configure and build of
# the release preset, run in a private mount namespace in which GoogleTest, Google Mock and
# Google Benchmark (headers, sources, CMake packages) are hidden under empty tmpfs mounts,
# into a build folder of its own. Needs root (mount namespace); without root it says so
# and passes.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

ci_root_or_skip "hiding the test tools needs a mount namespace (root)"

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --propagation private -- bash "$0" --inside
fi

multiarch=$(gcc -print-multiarch)
hidden=0
for dir in /usr/include/gtest /usr/include/gmock /usr/include/benchmark /usr/src/googletest /usr/src/gtest \
  /usr/src/gmock "/usr/lib/$multiarch/cmake/GTest" "/usr/lib/$multiarch/cmake/benchmark"; do
  if [ -d "$dir" ]; then
    mount -t tmpfs -o size=64k,mode=0755 tmpfs "$dir"
    hidden=$((hidden + 1))
  fi
done

build=build/release-bare
rm -rf "$build"
trap 'rm -rf "$build"' EXIT
ci_reuse_hiredis
cmake --preset release -B "$build" "${ci_hiredis[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
for program in macprov macprov-basic-a macprov-basic-b macprov-basic-c secretprov; do
  [ -x "$build/bin/$program" ] || ci_fail "$program was not built"
done
if [ -e "$build/tests" ] || [ -e "$build/bench" ]; then
  ci_fail "the release preset built tests or benchmarks"
fi
echo "$ci_step: release configured and built with $hidden test-tool folders hidden"
