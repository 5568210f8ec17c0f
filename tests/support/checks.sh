# Sourced by the shell test scripts: "ok - ..." / "FAIL - ..." lines and a failure count.
failures=0
ok() { echo "ok - $*"; }
not_ok() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
has() { grep -Fq -- "$2" "$1"; }
