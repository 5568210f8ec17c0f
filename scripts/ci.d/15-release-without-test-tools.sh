#!/usr/bin/env bash
# A site's release build needs no test tools: the factory guide's configure and build of
# the release preset, run in a private mount namespace in which GoogleTest, Google Mock and
# Google Benchmark (headers, sources, CMake packages) are hidden under empty tmpfs mounts,
# into a build folder of its own. Needs root (mount namespace); without root it says so
# and passes.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "15-release-without-test-tools: skipped: hiding the test tools needs a mount namespace (root)"
  exit 0
fi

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
args=()
# The hiredis an earlier build fetched, rather than fetching it again.
for root in build/*/_deps/hiredis-"$(dpkg --print-architecture)"/root; do
  if [ -d "$root" ]; then
    args+=("-DPROV_HIREDIS_ROOT=$PWD/$root")
    break
  fi
done
cmake --preset release -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
for program in macprov macprov-basic-a macprov-basic-b macprov-basic-c secretprov; do
  [ -x "$build/bin/$program" ] || { echo "15-release-without-test-tools: $program was not built" >&2; exit 1; }
done
if [ -e "$build/tests" ] || [ -e "$build/bench" ]; then
  echo "15-release-without-test-tools: the release preset built tests or benchmarks" >&2
  exit 1
fi
echo "15-release-without-test-tools: release configured and built with $hidden test-tool folders hidden"
