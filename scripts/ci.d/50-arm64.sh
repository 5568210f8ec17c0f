#!/usr/bin/env bash
# ARM64: cross-builds the arm64 preset (debug, with the path seam) and runs its unit,
# profile and end-to-end tests under qemu-aarch64. The package-sync tests against a real
# sshd skip here (they need the password build of 30-package-sync). The arm64 test preset
# leaves out the three tests that make thread creation fail by asking for a thread stack
# of many TiB (StatusLed.FailedThreadCreationLeavesTheLedIdle,
# ResetKeyMonitorStart.AThreadThatCannotBeCreatedIsReportedWithItsReason and
# ResetKeyRecovery.AMonitorThatCannotStartIsReportedAndEndsMonitorMode): qemu-aarch64
# instead tries to map it and is killed after about a minute of thrashing. Then checks that the five programs are aarch64
# executables that need nothing on a board beyond the C and C++ runtime.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
# Emulation makes the programs several times slower, and a full parallel run slows them
# further: tests that drive fixed time windows (the reset-key pattern allows 350 ms between
# presses) can miss them. Whatever fails in the parallel run is run once more on its own,
# each such retry named here with its reason; a test that fails again fails the step (there
# is no second retry), so a real fault cannot hide behind it.
if ! ctest --preset arm64 -j "$jobs"; then
  failed=build/arm64/Testing/Temporary/LastTestsFailed.log
  count=$(wc -l <"$failed")
  echo "50-arm64: retry: $count test(s) failed in the parallel run under emulation; each runs once more on its own:"
  sed 's/^[0-9]*:/50-arm64: retry: /' "$failed"
  ctest --preset arm64 --rerun-failed -j 1
  echo "50-arm64: retry: all $count passed when run on their own"
fi

bash scripts/lib/check-board-elf.sh aarch64 build/arm64/bin
