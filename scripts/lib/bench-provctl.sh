# Sourced by the station benchmarks: builds provctl in the benchmarks' own optimised tree
# (build/bench: Release flags with the path seam) and sets $build and $provctl.
bench_build_provctl() {
  build=build/bench
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON -DPROV_BUILD_TESTS=OFF \
    -DPROV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target provctl -j "$(nproc)" >/dev/null
  provctl="$PWD/$build/bin/provctl"
}
