#!/usr/bin/env bash
# Formatting (.clang-format) and the chosen clang-tidy checks (.clang-tidy) over the
# project's own sources, with the release build's compile commands.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

ci_need_tools clang-format clang-tidy

mapfile -t sources < <(git ls-files 'core/*.cpp' 'core/*.h' 'profiles/*.cpp' 'profiles/*.h' \
  'provisioner/*.cpp' 'provisioner/*.h' 'secret/*.cpp' 'secret/*.h' 'station/*.cpp' 'station/*.h' \
  'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
clang-format --dry-run -Werror "${sources[@]}"

db=build/release
[ -f "$db/compile_commands.json" ] || cmake --preset release >/dev/null
mapfile -t units < <(git ls-files 'core/*.cpp' 'profiles/*.cpp' 'provisioner/*.cpp' 'secret/*.cpp' 'station/*.cpp')
# Any finding fails the step, and so does clang-tidy itself failing (a crash, a unit it
# cannot compile, a bad configuration), whatever it printed.
status=0
# The units are checked nproc at once, a few to a run: clang-tidy itself is single-threaded.
out=$(printf '%s\0' "${units[@]}" | xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$db" --quiet 2>&1) || status=$?
if printf '%s\n' "$out" | grep -E '(warning|error):' ; then
  ci_fail "clang-tidy findings above"
fi
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$out" | tail -n 20 >&2
  ci_fail "clang-tidy failed with status $status"
fi
echo "$ci_step: clang-format and clang-tidy clean (${#sources[@]} files formatted, ${#units[@]} units checked)"
