# shellcheck shell=bash
# Sourced by the Sentinel fail-over runs (tests/e2e/sentinel_failover*.sh, each started in
# its own network namespace by scripts/ci.d/75-sentinel.sh): the group of
# tests/support/sentinel-topology.sh, the programs run against it with their lines stamped,
# the waits on the group's state, and, when a check failed, the run's timeline.
#
#   group_begin LABEL        the run's folder ($work, the programs' files in $work/out),
#                            its stamps and its exit trap; LABEL names it in the figures
#   group_phase TEXT         prints "# TEXT"; the figures give each phase's time
#   group_exec NAME CMD...   runs CMD, standard input empty (or the file
#                            $group_input): standard output in
#                            $work/out/NAME.out, standard error in $work/out/NAME.err and
#                            each of its lines also stamped in the timeline as it is
#                            printed, the status in $work/out/NAME.rc, the time in
#                            $work/out/NAME.ms
#   group_spawn NAME CMD...  the same in the background; $group_pid is CMD's own process
#                            (signals reach it), group_reap NAME waits for it and for its
#                            stamps and writes NAME.rc
#   provision NAME N [VAR=value...]        macprov-basic-a on a fresh board of its own,
#                            scanning batch N (batch_of), with group_board_env
#   provctl_run NAME [VAR=value...] -- ARGS...   provctl with group_provctl_env
#   group_end                prints the figures and the result; exits 1 when a check failed
#
# The waits, each bounded by SECONDS and true once the state is there; on time-out each
# prints what it saw last ("  | ..."), so the failing check's line (which names the bound)
# is followed by the state that was missing:
#   group_wait_master OLD SECONDS          every sentinel names one master other than
#                            OLD and that server says ROLE master; prints its port
#   group_wait_sentinels_agree PORT SECONDS   every sentinel names the master on PORT
#   group_wait_follows REPLICA MASTER SECONDS  the server on REPLICA says ROLE slave of
#                            MASTER, its link is up and it holds the master's stream as it
#                            was when the wait began (offset)
#   group_wait_role PORT ROLE SECONDS      the server on PORT says ROLE ROLE
#   group_wait_acked PORT SECONDS          a replica of the master on PORT acknowledges a
#                            write (WAIT), as the boards' audit and import's WAIT need
#
# On failure the timeline merges, by time, the sentinels' and the servers' logs, the
# script's own lines and the programs' standard error; group_end prints the part of it
# from the start of the phase of the first failed check to 5 s after it (the programs'
# lines there shortened to the last 150 before it), and keeps the whole file in
# $PROV_SENTINEL_TIMELINES (when set) as LABEL-TIME.timeline.

group_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
group_root=$(cd "$group_lib/../../.." && pwd)
. "$group_root/tests/support/sentinel-topology.sh"
. "$group_root/scripts/lib/sim-board.sh"
. "$group_root/tests/support/checks.sh"

group_label=""
group_board_env=()
group_provctl_env=()
group_pid=""
declare -a group_phase_names=()
declare -a group_phase_ms=()
group_phase_began=""
group_run_began=""
declare -A group_stamper=()

group_now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

group_begin() {  # group_begin LABEL
  group_label=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/prov-$1.XXXXXX")
  mkdir -p "$work/out" "$work/stamps"
  export CHECKS_STAMPS=$work/stamps/script
  : >"$CHECKS_STAMPS"
  group_run_began=$(group_now_ms)
  trap group_cleanup EXIT
  trap 'exit 130' INT TERM
}

group_cleanup() {
  topo_stop
  [ -n "${PROV_SENTINEL_KEEP:-}" ] || rm -rf "$work"
}

group_say() { echo "$*"; checks_stamp "$*"; }

group_phase_close() {
  [ -n "$group_phase_began" ] || return 0
  group_phase_ms+=($(($(group_now_ms) - group_phase_began)))
}

group_phase() {  # group_phase TEXT
  group_phase_close
  group_phase_names+=("$1")
  group_phase_began=$(group_now_ms)
  group_say "# $1"
}

# Copies standard input to FILE line by line and stamps each line into the timeline as it
# comes ("EPOCH NAME: line").
group_stamp() {  # group_stamp NAME FILE
  local line
  : >"$2"
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >>"$2"
    printf '%s %s: %s\n' "$EPOCHREALTIME" "$1" "$line" >>"$work/stamps/programs"
  done
}

group_exec() {  # group_exec NAME CMD...
  local name=$1 began rc
  shift
  began=$(group_now_ms)
  "$@" <"${group_input:-/dev/null}" 2>&1 >"$work/out/$name.out" | group_stamp "$name" "$work/out/$name.err"
  rc=${PIPESTATUS[0]}
  echo "$rc" >"$work/out/$name.rc"
  echo $(($(group_now_ms) - began)) >"$work/out/$name.ms"
  return 0
}

group_spawn() {  # group_spawn NAME CMD...
  local name=$1
  shift
  rm -f "$work/out/$name.fifo"
  mkfifo "$work/out/$name.fifo"
  group_stamp "$name" "$work/out/$name.err" <"$work/out/$name.fifo" &
  group_stamper[$name]=$!
  "$@" </dev/null >"$work/out/$name.out" 2>"$work/out/$name.fifo" &
  group_pid=$!
}

group_reap() {  # group_reap NAME PID: the status of the spawned CMD, in NAME.rc
  local rc=0
  wait "$2" || rc=$?
  wait "${group_stamper[$1]}" 2>/dev/null
  rm -f "$work/out/$1.fifo"
  echo "$rc" >"$work/out/$1.rc"
  return "$rc"
}

ms_of() { cat "$work/out/$1.ms"; }
rc_of() { cat "$work/out/$1.rc"; }
show() { sed 's/^/  | /' "$work/out/$1.err"; }

# The batch for provisioning number N and its MAC.
batch_of() { printf 'Q2025%010d' "$1"; }
mac_of() { printf '90:A9:F7:%02X:%02X:%02X' $(($1 / 65536 % 256)) $(($1 / 256 % 256)) $(($1 % 256)); }

provision() {  # provision NAME N [VAR=value...]
  local name=$1 n=$2
  shift 2
  local board="$work/boards/$name"
  rm -rf "$board"
  lay_out_sim_board "$board"
  group_exec "$name" env -i PATH=/usr/bin:/bin PROV_BOARD_ROOT="$board" "${group_board_env[@]}" "$@" \
    timeout --kill-after=5 40 "$bin/macprov-basic-a" "SN:$(batch_of "$n")"
}

provctl_run() {  # provctl_run NAME [VAR=value...] -- ARGS...
  local name=$1
  shift
  local vars=()
  while [ "$1" != -- ]; do
    vars+=("$1")
    shift
  done
  shift
  group_exec "$name" env -i PATH=/usr/bin:/bin "${group_provctl_env[@]}" "${vars[@]}" \
    timeout --kill-after=5 60 "$bin/provctl" "$@"
}

# --- waits on the group's state -----------------------------------------------------------

group_sentinel_ports() { echo 26379 26380 26381; }
group_named_by() { topo_cli "$1" --raw SENTINEL get-master-addr-by-name mapping | sed -n 2p; }

group_wait_master() {  # group_wait_master OLD SECONDS
  local old=$1 until=$(($(group_now_ms) + $2 * 1000)) seen port s named
  while :; do
    seen="" port=""
    for s in $(group_sentinel_ports); do
      named=$(group_named_by "$s")
      seen+=" $s:${named:-none}"
      [ -z "$port" ] && port=$named
      [ "$named" = "$port" ] || port=mismatch
    done
    if [ -n "$port" ] && [ "$port" != mismatch ] && [ "$port" != "$old" ] && [ "$(topo_role "$port")" = master ]; then
      echo "$port"
      return 0
    fi
    [ "$(group_now_ms)" -lt "$until" ] || break
    sleep 0.1
  done
  echo "  | last seen: sentinels name${seen}; ROLE of ${port:-none}: $(topo_role "${port:-0}")" >&2
  return 1
}

group_wait_sentinels_agree() {  # group_wait_sentinels_agree PORT SECONDS
  local want=$1 until=$(($(group_now_ms) + $2 * 1000)) seen s named agree
  while :; do
    seen="" agree=yes
    for s in $(group_sentinel_ports); do
      named=$(group_named_by "$s")
      seen+=" $s:${named:-none}"
      [ "$named" = "$want" ] || agree=no
    done
    [ $agree = yes ] && return 0
    [ "$(group_now_ms)" -lt "$until" ] || break
    sleep 0.1
  done
  echo "  | last seen: sentinels name${seen}"
  return 1
}

group_wait_role() {  # group_wait_role PORT ROLE SECONDS
  local until=$(($(group_now_ms) + $3 * 1000)) role
  while :; do
    role=$(topo_role "$1")
    [ "$role" = "$2" ] && return 0
    [ "$(group_now_ms)" -lt "$until" ] || break
    sleep 0.1
  done
  echo "  | last seen: ROLE of $1: ${role:-no answer}"
  return 1
}

group_info_field() {  # group_info_field PORT FIELD: from INFO replication
  topo_cli "$1" INFO replication | tr -d '\r' | sed -n "s/^$2://p"
}

group_wait_follows() {  # group_wait_follows REPLICA MASTER SECONDS
  local replica=$1 master=$2 until=$(($(group_now_ms) + $3 * 1000))
  local want role mport link offset
  want=$(group_info_field "$master" master_repl_offset)
  while :; do
    role=$(group_info_field "$replica" role)
    mport=$(group_info_field "$replica" master_port)
    link=$(group_info_field "$replica" master_link_status)
    offset=$(group_info_field "$replica" slave_repl_offset)
    if [ "$role" = slave ] && [ "$mport" = "$master" ] && [ "$link" = up ] &&
      [ -n "$want" ] && [ "${offset:-0}" -ge "$want" ]; then
      return 0
    fi
    [ "$(group_now_ms)" -lt "$until" ] || break
    sleep 0.1
  done
  echo "  | last seen: $replica: role=${role:-none} master_port=${mport:-none} link=${link:-none}" \
    "offset=${offset:-none} (the master's at the start: ${want:-none})"
  return 1
}

group_wait_acked() {  # group_wait_acked PORT SECONDS
  local until=$(($(group_now_ms) + $2 * 1000)) last
  while :; do
    topo_acked "$1" && return 0
    [ "$(group_now_ms)" -lt "$until" ] || break
    sleep 0.1
  done
  last=$(printf 'SET topo-probe x\nWAIT 1 100\n' | topo_cli "$1" | paste -sd' ')
  echo "  | last seen: SET and WAIT 1 on $1: ${last:-no answer}; connected_slaves=$(group_info_field "$1" connected_slaves)"
  return 1
}

# --- the timeline and the end -------------------------------------------------------------

group_timeline() {  # group_timeline OUT [--around EPOCH BEFORE AFTER MAX]
  local sources=() node
  for node in node1 node2 node3 s1 s2 s3; do
    sources+=("$node=$topo_dir/$node/log" "$node=$topo_dir/$node/out")
  done
  [ -f "$work/stale/log" ] && sources+=("stale=$work/stale/log")
  sources+=("script=$work/stamps/script")
  python3 "$group_lib/timeline.py" "$@" "${sources[@]}" "$work/stamps/programs"
}

group_end() {
  group_phase_close
  local i total=$(($(group_now_ms) - group_run_began))
  for i in "${!group_phase_names[@]}"; do
    printf 'figures: phase: %s: %d.%01d s\n' "${group_phase_names[$i]}" \
      $((group_phase_ms[i] / 1000)) $((group_phase_ms[i] % 1000 / 100))
  done
  printf 'figures: run %s: %d.%01d s\n' "$group_label" $((total / 1000)) $((total % 1000 / 100))
  if [ "$failures" -eq 0 ]; then
    echo "$group_label: all checks passed"
    exit 0
  fi
  local first from kept="" name
  first=$(sed -n 's/^\([0-9.]*\) script: FAIL - .*/\1/p' "$CHECKS_STAMPS" | head -n 1)
  # From the start of the phase the first failed check belongs to.
  from=$(awk -v at="${first:-0}" '$2 == "script:" && $3 == "#" && $1 <= at { t = $1 } END { printf "%.6f\n", t }' \
    "$CHECKS_STAMPS")
  name="$group_label-$(date -u +%Y%m%dT%H%M%S)-${work##*.}.timeline"
  echo "--- timeline of $group_label from the start of the phase of its first failed check to 5 s after it"
  group_timeline "$work/$name" --around "${first:-0}" "$from" 5 150
  if [ -n "${PROV_SENTINEL_TIMELINES:-}" ] && mkdir -p "$PROV_SENTINEL_TIMELINES" &&
    cp "$work/$name" "$PROV_SENTINEL_TIMELINES/$name"; then
    kept="$PROV_SENTINEL_TIMELINES/$name"
  fi
  echo "--- end of the timeline${kept:+ (the whole run: $kept)}"
  echo "$group_label: $failures check(s) failed"
  exit 1
}
