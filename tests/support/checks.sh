# Sourced by the shell test scripts: "ok - ..." / "FAIL - ..." lines and a failure count.
# With CHECKS_STAMPS naming a file, each line is also appended there with the time it was
# printed ("EPOCH.MICROS script: LINE"), for a run that merges its logs into a timeline.
failures=0
checks_stamp() { [ -z "${CHECKS_STAMPS:-}" ] || printf '%s script: %s\n' "$EPOCHREALTIME" "$1" >>"$CHECKS_STAMPS"; }
ok() { echo "ok - $*"; checks_stamp "ok - $*"; }
not_ok() { echo "FAIL - $*"; checks_stamp "FAIL - $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
has() { grep -Fq -- "$2" "$1"; }
