#!/usr/bin/env bash
# ARM64: cross-builds the arm64 preset (debug, with the path seam) and runs its unit,
# profile and end-to-end tests under qemu-aarch64. Tests labelled "root" (private
# namespaces, real sshd) are left to the native presets: user-mode emulation does not
# carry the namespace calls they make. Then checks that the five programs are aarch64
# executables that need nothing on a board beyond the C and C++ runtime.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"

bash scripts/check-board-elf.sh aarch64 build/arm64/bin
