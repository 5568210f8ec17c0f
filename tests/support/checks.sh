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
# A check of a behaviour still to come: its failure is printed as "TODO - ..." and not
# counted; once it passes it says so, to be made a check.
todo_check() {  # todo_check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok - $what (a todo check that passes now: make it a check)"; else echo "TODO - $what"; fi
}
