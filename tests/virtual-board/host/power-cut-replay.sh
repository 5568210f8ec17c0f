#!/usr/bin/env bash
# Replays the virtual board's power-cut record (guest/power-cut.sh) on this
# machine after the board stopped: every crash state prov-logreplay plans from the log
# after its "ready" mark (every flush and FUA, every write between two flushes, each span
# between two flushes with any one of its writes lost) is rebuilt into an image, its
# journal recovered with e2fsck -fy, and each file of its step read with debugfs and held
# against the step's table: the old or the new content byte for byte (or a content the
# table names in between), absent only where the table allows it, the new content only
# once the step's audit record was pushed or its success line printed; an owner-only file
# never readable by group or others; a file that needs another never without it.
#
#   power-cut-replay.sh TOOL LOG TABLE-DIR         (TABLE-DIR: the board's power-cut folder)
#
# Prints a line per broken state and the figures; status 1 when a state broke the table or
# the replay could not run.
set -euo pipefail

tool=${1:?usage: power-cut-replay.sh TOOL LOG TABLE-DIR}
log=${2:?usage: power-cut-replay.sh TOOL LOG TABLE-DIR}
table=${3:?usage: power-cut-replay.sh TOOL LOG TABLE-DIR}
sectors=$(cat "$table/data-sectors")
work=$(mktemp -d /var/tmp/prov-pc-replay.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$tool" list "$log" --from ready >"$work/states"
export tool log table sectors work

# check_state ID KIND UPTO LOST STEP: prints "STEP RESULT ID KIND [WHY]".
check_state() {
  local id=$1 kind=$2 step=$5 base img out rc why="" p got allowed t rule a b
  base=${step%@*}
  img=$work/$id.img
  out=$work/$id.d
  if [ ! -d "$table/table/$base" ]; then  # between the steps: the test's own writes
    echo "- skip $id $kind"
    return
  fi
  truncate -s $((sectors * 512)) "$img"
  "$tool" build "$log" "$id" "$img" --from ready
  rc=0
  e2fsck -fy "$img" >"$work/$id.fsck" 2>&1 || rc=$?
  if [ $rc -ge 4 ]; then
    why="e2fsck left errors (status $rc)"
  else
    mkdir -p "$out"
    debugfs -R "rdump network root $out" "$img" >/dev/null 2>&1 || true
    while IFS= read -r p; do
      got=$out/$p
      allowed=""
      for t in old mid new; do
        if [ "$step" != "$base" ] && [ $t != new ]; then continue; fi  # after @record or @done
        if [ -e "$table/table/$base/$t/$p" ]; then
          if [ -f "$got" ] && cmp -s "$got" "$table/table/$base/$t/$p"; then allowed=$t; break; fi
        elif [ $t != mid ] && [ ! -e "$got" ]; then
          allowed="$t (absent)"
          break
        fi
      done
      if [ -z "$allowed" ]; then
        if [ -e "$got" ]; then
          why="$why; $p is neither the old nor the new one ($(stat -c %s "$got") bytes)"
        else
          why="$why; $p is missing"
        fi
      fi
    done <"$table/table/$base/paths"
    if [ -f "$table/table/$base/rules" ]; then
      while read -r rule a b; do
        case $rule in
          owner-only)
            if [ -e "$out/$a" ] && [ $((0$(stat -c %a "$out/$a") & 077)) -ne 0 ]; then
              why="$why; $a is mode $(stat -c %a "$out/$a")"
            fi ;;
          needs)
            if [ -e "$out/$a" ] && [ ! -e "$out/$b" ]; then why="$why; $a without $b"; fi ;;
        esac
      done <"$table/table/$base/rules"
    fi
  fi
  rm -rf "$img" "$out" "$work/$id.fsck"
  if [ -n "$why" ]; then echo "$base broken $id $kind ${why#; }"; else echo "$base ok $id $kind"; fi
}
export -f check_state

jobs=$(nproc)
t0=$(date +%s)
# shellcheck disable=SC2016 # expanded by the inner shell
xargs -P "$jobs" -L 1 bash -c 'check_state "$@"' _ <"$work/states" >"$work/results"
took=$(($(date +%s) - t0))

broken=$(grep -c '^[^ ]* broken ' "$work/results" || true)
checked=$(grep -vc '^- skip ' "$work/results" || true)
total=$(wc -l <"$work/states")
{ grep '^[^ ]* broken ' "$work/results" || true; } | sed 's/^/power-cut: BROKEN /' | head -n 40
for step in $(grep -v '^- ' "$work/results" | cut -d' ' -f1 | awk '!seen[$0]++'); do
  printf 'power-cut: step %-12s %4d states (flush/FUA %d, ordered %d, one write lost %d), broke the table: %d\n' "$step" \
    "$(grep -c "^$step " "$work/results")" "$(grep -c "^$step [a-z]* [0-9]* flush" "$work/results" || true)" \
    "$(grep -c "^$step [a-z]* [0-9]* ordered" "$work/results" || true)" \
    "$(grep -c "^$step [a-z]* [0-9]* lost" "$work/results" || true)" \
    "$(grep -c "^$step broken " "$work/results" || true)"
done
echo "power-cut: $checked crash states replayed and checked in ${took} s on $jobs processors ($total planned after the ready mark, $((total - checked)) between the steps), states that broke the table: $broken"
[ "$broken" -eq 0 ] && [ "$checked" -gt 0 ]
