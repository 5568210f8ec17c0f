#!/usr/bin/env bash
# ARM64: cross-builds the arm64 preset (debug, with the path seam) and runs its unit,
# profile and end-to-end tests under qemu-aarch64. The package-sync tests against a real
# sshd skip here (they need the password build of 30-package-sync). The arm64 test preset
# leaves out
# StatusLed.FailedThreadCreationLeavesTheLedIdle: it asks for a 64 TiB thread stack so that
# thread creation fails, and qemu-aarch64 instead tries to map it and is killed after
# about a minute of thrashing. Then checks that the five programs are aarch64
# executables that need nothing on a board beyond the C and C++ runtime.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
# Emulation makes the programs several times slower, and a full parallel run slows them
# further: tests that drive fixed time windows (the reset-key pattern allows 350 ms between
# presses) can miss them. Whatever fails in the parallel run is run once more on its own;
# a real fault fails both times.
if ! ctest --preset arm64 -j "$jobs"; then
  echo "50-arm64: running the failed tests again, one at a time"
  ctest --preset arm64 --rerun-failed -j 1
fi

bash scripts/check-board-elf.sh aarch64 build/arm64/bin
