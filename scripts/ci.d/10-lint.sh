#!/usr/bin/env bash
# Formatting (.clang-format) and the chosen clang-tidy checks (.clang-tidy) over the
# project's own sources, with the release build's compile commands.
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t sources < <(git ls-files 'core/*.cpp' 'core/*.h' 'profiles/*.cpp' 'profiles/*.h' \
  'provisioner/*.cpp' 'provisioner/*.h' 'secret/*.cpp' 'secret/*.h' 'station/*.cpp' 'station/*.h' \
  'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
clang-format --dry-run -Werror "${sources[@]}"

db=build/release
[ -f "$db/compile_commands.json" ] || cmake --preset release >/dev/null
mapfile -t units < <(git ls-files 'core/*.cpp' 'profiles/*.cpp' 'provisioner/*.cpp' 'secret/*.cpp' 'station/*.cpp')
out=$(clang-tidy -p "$db" --quiet "${units[@]}" 2>/dev/null || true)
if printf '%s\n' "$out" | grep -E '(warning|error):' ; then
  echo "10-lint: clang-tidy findings above" >&2
  exit 1
fi
echo "10-lint: clang-format and clang-tidy clean (${#sources[@]} files formatted, ${#units[@]} units checked)"
