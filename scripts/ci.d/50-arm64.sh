#!/usr/bin/env bash
# ARM64: cross-builds the arm64 preset (debug, with the path seam) and runs its unit,
# profile and end-to-end tests under qemu-aarch64. The package-sync tests against a real
# sshd skip here (they need the password build of 30-package-sync). The tests that cannot
# run under qemu-aarch64 are left out by the arm64 test preset: its filter in
# CMakePresets.json names them, its description says why. Then checks that the five
# programs are aarch64 executables that need nothing on a board beyond the C and C++
# runtime.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
# Every test runs once; a failed test fails the step. The suites that drive fixed time
# windows (the reset-key pattern, 350 ms from press to press) run their tests alone
# (RUN_SERIAL in tests/CMakeLists.txt), so emulation and a full parallel run beside them
# cannot stretch a gap past the window.
ctest --preset arm64 -j "$jobs"

bash scripts/lib/check-board-elf.sh aarch64 build/arm64/bin
