#!/usr/bin/env bash
# Fail-over of the mapping service under the real programs: a master, two replicas and
# three sentinels (tests/support/sentinel-topology.sh) in a private network namespace, the
# path-seam builds of macprov-basic-a and secretprov provisioning simulated boards
# through them, provctl loading the mapping and reporting the topology it finds. Run by
# scripts/ci.d/75-sentinel.sh:
#
#   unshare --net sentinel_failover.sh BIN_DIR
#
# Prints "ok - ..." / "FAIL - ..." lines, then the figures of the load run; exits 1 when
# a check failed.
set -uo pipefail

bin=${1:?directory holding macprov-basic-a, secretprov and provctl (path-seam build)}
. "$(cd "$(dirname "$0")" && pwd)/lib/sentinel_group.sh"
group_begin sentinel-failover

# Small socket buffers in this namespace: a replica that stops reading (topo_pause) then
# holds back the stream in its master's memory, as a cut link would, not in the kernel's
# buffers, where it would still reach the replica once it reads again.
sysctl -qw net.ipv4.tcp_rmem="4096 4096 4096" net.ipv4.tcp_wmem="4096 4096 4096" ||
  not_ok "small socket buffers in the test's namespace"
group_phase "group up"
topo_start "$work/topo" || { not_ok "the group starts (every sentinel knows both replicas and the others; bound 30 s)"; group_end; }
group_say "# group up: master 6379, replicas 6380 and 6381, sentinels 26379-26381"
group_board_env=(REDIS_SENTINELS="$(topo_sentinels)" REDIS_AUTH="$TOPO_PASSWORD")
group_provctl_env=("${group_board_env[@]}")

pool=batch_sn_mapping_qib
audit=mac_batch_audit_qib
mkdir -p "$work/stub"
printf '#!/bin/sh\nexit 0\n' >"$work/stub/systemctl"
chmod 755 "$work/stub/systemctl"

load_batches() {  # load_batches PORT FROM TO (in one script on the server: thousands of them)
  topo_cli "$1" EVAL "for n = tonumber(ARGV[2]), tonumber(ARGV[3]) do
      redis.call('HSET', ARGV[1], string.format('Q2025%010d', n),
        string.format('90:A9:F7:%02X:%02X:%02X', math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256))
    end" 0 "$pool" "$2" "$3" >/dev/null
}
# A CSV of the batches FROM..TO with their MACs.
csv_of() {  # csv_of FILE FROM TO
  { echo batch,mac; for n in $(seq "$2" "$3"); do echo "$(batch_of "$n"),$(mac_of "$n")"; done; } >"$1"
}
mapped_on() {  # mapped_on PORT N: whether that server maps batch N to its MAC
  [ "$(topo_cli "$1" --raw HGET "$pool" "$(batch_of "$2")")" = "$(mac_of "$2")" ]
}
all_mapped_on() {  # all_mapped_on PORT FROM TO
  local n
  for n in $(seq "$2" "$3"); do mapped_on "$1" "$n" || return 1; done
}
replicated_to() {  # replicated_to PORT N: mapped_on, waiting up to 5 s for replication
  local _
  for _ in $(seq 50); do mapped_on "$1" "$2" && return 0; sleep 0.1; done
  return 1
}
records_of() {  # records_of PORT N: how many records of batch N that server holds
  topo_cli "$1" --raw LRANGE "$audit" 0 -1 | grep -c " batch=$(batch_of "$2") mac=$(mac_of "$2") "
}

load_batches 6379 1 40

# --- provisioning through the sentinels ---------------------------------------------------
group_phase "through the sentinels"
provision basic 1
check "macprov-basic-a provisions through the sentinels (exit $(rc_of basic))" [ "$(rc_of basic)" = 0 ]
check "its connect line names the master and the sentinel" \
  has "$work/out/basic.err" "[redis] connect host=127.0.0.1 port=6379 via sentinel 127.0.0.1:26379 db=0 pool=$pool batch=$(batch_of 1)"
check "its audit names the master too" \
  has "$work/out/basic.err" "[redis-audit] connect host=127.0.0.1 port=6379 via sentinel 127.0.0.1:26379"
check "a replica acknowledged the record (no warning)" bash -c "! grep -q 'on a replica' '$work/out/basic.err'"
check "the record is on the master" [ "$(records_of 6379 1)" = 1 ]
check "the interfaces file carries the service MAC" has "$work/boards/basic/etc/network/interfaces" "hwaddress ether $(mac_of 1)"

secret_batch=K20250101000005
topo_cli 6379 HSET batch_sn_mapping_kq "$secret_batch" "90a9f7f032ea:s3cr3t" >/dev/null
lay_out_sim_board "$work/boards/secret"
echo "$secret_batch" >"$work/secret.in"
group_input=$work/secret.in group_exec secret env -i PATH="$work/stub:/usr/bin:/bin" \
  PROV_BOARD_ROOT="$work/boards/secret" SCANNER_FORCE_STDIN=1 "${group_board_env[@]}" \
  timeout --kill-after=5 40 "$bin/secretprov"
check "secretprov provisions through the sentinels" \
  [ "$(cat "$work/boards/secret/root/appSecret" 2>/dev/null)" = s3cr3t ]
check "secretprov's audit is on the master" \
  bash -c "[ \"\$(REDISCLI_AUTH='$TOPO_PASSWORD' redis-cli -p 6379 --raw LRANGE mac_batch_audit_kq 0 -1 | grep -c $secret_batch)\" = 1 ]"
check "secretprov never shows the secret" bash -c "! grep -q s3cr3t '$work/out/secret.out' '$work/out/secret.err'"

group_phase "provctl through the sentinels"
csv_of "$work/import1.csv" 101 103
provctl_run import1 -- import "$work/import1.csv"
check "provctl import through the sentinels (exit $(rc_of import1))" [ "$(rc_of import1)" = 0 ]
check "its summary counts the rows" has "$work/out/import1.out" "pool batch_sn_mapping_qib: read 3, added 3, unchanged 0, replaced 0, refused 0"
check "its connect line names the master and the sentinel" \
  has "$work/out/import1.err" "provctl: import: mapping service connect host=127.0.0.1 port=6379 via sentinel 127.0.0.1:26379"
check "the rows are on the master" all_mapped_on 6379 101 103
check "... and reach the replica" replicated_to 6380 103
provision imported 102
check "a board provisions from the imported row (exit $(rc_of imported))" [ "$(rc_of imported)" = 0 ]

# The sentinels from the option this time, none in the environment.
provctl_run check1 REDIS_SENTINELS= -- --sentinels "$(topo_sentinels)" check --format csv
check "provctl check through the sentinels (exit $(rc_of check1))" [ "$(rc_of check1)" = 0 ]
check "check names the master it reached" has "$work/out/check1.out" "topology,master,127.0.0.1:6379,reached,,"
for port in 6380 6381; do
  check "check lists the replica $port online with its lag" \
    grep -Eq "^topology,replica,127\.0\.0\.1:$port,online,[0-9]+,[0-9]+\$" "$work/out/check1.out"
done
for port in 26379 26380 26381; do
  check "check: sentinel $port names the master reached" \
    has "$work/out/check1.out" "sentinels,127.0.0.1:$port,127.0.0.1:6379,yes"
done
provctl_run check1json -- check --format json
check "check's JSON gives the replica's lag as a number" \
  grep -Eq '"lag_bytes": [0-9]+,' "$work/out/check1json.out"
provctl_run check1table -- check
check "check's table shows the topology" \
  grep -Eq '^  replica +127\.0\.0\.1:6380 +online ' "$work/out/check1table.out"

# --- sentinel faults ----------------------------------------------------------------------
group_phase "sentinel faults"
topo_kill s1
provctl_run checks1 -- check --format csv
check "check with one sentinel down still reports (exit $(rc_of checks1))" [ "$(rc_of checks1)" = 0 ]
check "check shows the sentinel that did not answer" has "$work/out/checks1.out" "sentinels,127.0.0.1:26379,,no answer"
check "... and says why on stderr (the connection and the check each asked it)" \
  [ "$(grep -cFx "provctl: check: mapping service sentinel 127.0.0.1:26379 skipped: Connection refused" "$work/out/checks1.err")" = 2 ]
provision s1down 2
check "one sentinel down: provisioning works (exit $(rc_of s1down))" [ "$(rc_of s1down)" = 0 ]
check "the dead sentinel is skipped with its reason" \
  has "$work/out/s1down.err" "[redis] sentinel 127.0.0.1:26379 skipped: Connection refused"
check "the next sentinel named the master" has "$work/out/s1down.err" "via sentinel 127.0.0.1:26380"
topo_restart s1 || not_ok "sentinel s1 restarts"

start=$(date +%s)
provision alldown 3 REDIS_SENTINELS=127.0.0.1:26391,127.0.0.1:26392,127.0.0.1:26393
took=$(($(date +%s) - start))
check "all sentinels down: exit 2, no MAC (got $(rc_of alldown))" [ "$(rc_of alldown)" = 2 ]
check "all sentinels down: the connect-error line" \
  has "$work/out/alldown.err" "[redis] connect error: no sentinel answered for master mapping"
check "all sentinels down: given up in bounded time (${took}s)" [ "$took" -lt 15 ]
check "all sentinels down: no interfaces write" has "$work/boards/alldown/etc/network/interfaces" "90:A9:F7:30:00:00"

# A sentinel of its own that still names a master where nothing listens.
mkdir -p "$work/stale"
printf 'port 26390\nbind 127.0.0.1\ndir %s\nlogfile %s/log\nrequirepass %s\nsentinel monitor mapping 127.0.0.1 6399 1\n' \
  "$work/stale" "$work/stale" "$TOPO_PASSWORD" >"$work/stale/sentinel.conf"
redis-sentinel "$work/stale/sentinel.conf" --daemonize no >/dev/null 2>&1 &
stale_pid=$!
for _ in $(seq 100); do [ "$(topo_cli 26390 PING)" = PONG ] && break; sleep 0.05; done
provision stale 4 REDIS_SENTINELS="127.0.0.1:26390,$(topo_sentinels)"
check "a sentinel naming a dead address: the next one's master is used (exit $(rc_of stale))" [ "$(rc_of stale)" = 0 ]
check "the dead address was tried and refused" \
  has "$work/out/stale.err" "[redis] connect host=127.0.0.1 port=6399 via sentinel 127.0.0.1:26390"
start=$(date +%s)
provision staleonly 5 REDIS_SENTINELS=127.0.0.1:26390
took=$(($(date +%s) - start))
check "only that sentinel: exit 2 after the connect error (got $(rc_of staleonly))" [ "$(rc_of staleonly)" = 2 ]
check "only that sentinel: 3 rounds, then the connect-error line" \
  has "$work/out/staleonly.err" "[redis] connect error: no master confirmed for mapping after 3 rounds"
check "only that sentinel: bounded time (${took}s)" [ "$took" -lt 15 ]
kill "$stale_pid" 2>/dev/null
wait "$stale_pid" 2>/dev/null

# --- fail-over ----------------------------------------------------------------------------
group_phase "SIGKILL of the master"
# provctl watch follows the audit list across the fail-over (ended below; its own
# --duration bounds it should that fail).
group_spawn watch env -i PATH=/usr/bin:/bin "${group_provctl_env[@]}" \
  "$bin/provctl" watch --format csv --interval 0.2 --duration 120
watch_pid=$group_pid
for _ in $(seq 100); do has "$work/out/watch.out" "notice,,,,,following" && break; sleep 0.1; done
check "provctl watch follows the audit list before the fail-over (bound 10 s)" \
  has "$work/out/watch.out" "notice,,,,,following"
topo_kill node1
provision inflight 6 &
inflight_pid=$!
csv_of "$work/import-inflight.csv" 301 303
provctl_run import-inflight -- import "$work/import-inflight.csv" &
import_pid=$!
new=$(group_wait_master 6379 30)
check "the sentinels promote the replica and all three name it (${new:-none}; bound 30 s)" [ "$new" = 6380 ]
wait "$inflight_pid"
wait "$import_pid"
rc=$(rc_of import-inflight)
inflight_import_ok() {  # all on the new master, or none anywhere and the connect error
  if [ "$rc" = 0 ]; then
    all_mapped_on 6380 301 303
  elif [ "$rc" = 1 ]; then  # written while the other replica was still catching up
    has "$work/out/import-inflight.err" "written on the master, not yet on a replica" && all_mapped_on 6380 301 303
  else
    [ "$rc" = 2 ] && has "$work/out/import-inflight.err" "connect error" && ! mapped_on 6380 301
  fi
}
check "the import in flight during the fail-over landed on the new master, or said so, or failed with its message (exit $rc)" \
  inflight_import_ok
[ "$rc" = 0 ] || sed 's/^/  | /' "$work/out/import-inflight.err"
rc=$(rc_of inflight)
check "the provisioning in flight during the fail-over completed or failed with its message (exit $rc)" \
  bash -c "[ $rc = 0 ] || { [ $rc = 2 ] && grep -q 'connect error' '$work/out/inflight.err'; }"
[ "$rc" = 0 ] || [ "$rc" = 2 ] || show inflight
provision after 7
check "after the fail-over the next provisioning succeeds, no setting changed (exit $(rc_of after))" \
  [ "$(rc_of after)" = 0 ]
check "its connect line names the new master" has "$work/out/after.err" "port=6380 via sentinel"
check "its audit record is on the new master" [ "$(records_of 6380 7)" = 1 ]
check "the other replica, now the new master's, confirms it" bash -c "! grep -q 'not confirmed' '$work/out/after.err'"
check "... and the record counts as logged" has "$work/out/after.err" "[redis-audit] logged: $(batch_of 7)"
watched_7() { grep -Eq "^record,[^,]+,$(batch_of 7),$(mac_of 7),legacy," "$work/out/watch.out"; }
for _ in $(seq 100); do watched_7 && break; sleep 0.1; done
kill -TERM "$watch_pid"
group_reap watch "$watch_pid"
rc=$?
check "provctl watch across the fail-over ends on SIGTERM with its summary (exit $rc)" \
  bash -c "[ $rc = 0 ] && grep -q '^summary,' '$work/out/watch.out'"
check "... after reconnecting through the sentinels" has "$work/out/watch.out" "notice,,,,,reconnected to the mapping service"
check "... and sees the record pushed to the new master" watched_7
[ "$rc" = 0 ] || sed 's/^/  | /' "$work/out/watch.err" "$work/out/watch.out"
check "the other replica follows the new master (ROLE, link up, the master's offset; bound 30 s)" \
  group_wait_follows 6381 6380 30
check "... and acknowledges its writes (WAIT 1; bound 10 s)" group_wait_acked 6380 10
csv_of "$work/import2.csv" 201 203
provctl_run import2 -- import "$work/import2.csv"
check "provctl import after the fail-over, no setting changed (exit $(rc_of import2))" [ "$(rc_of import2)" = 0 ]
check "its connect line names the new master" has "$work/out/import2.err" "port=6380 via sentinel"
check "its rows are on the new master" all_mapped_on 6380 201 203
provctl_run check2 -- check --format csv
check "check after the fail-over names the new master (exit $(rc_of check2))" \
  has "$work/out/check2.out" "topology,master,127.0.0.1:6380,reached,,"
check "... and the other replica as its replica, the old master not while it is down" \
  bash -c "grep -q '^topology,replica,127\.0\.0\.1:6381,' '$work/out/check2.out' && ! grep -q '^topology,replica,127\.0\.0\.1:6379,' '$work/out/check2.out'"
check "... and every sentinel names the new master" \
  [ "$(grep -c '^sentinels,127\.0\.0\.1:263\(79\|80\|81\),127\.0\.0\.1:6380,yes$' "$work/out/check2.out")" = 3 ]

group_phase "the old master comes back"
topo_restart node1 || not_ok "the old master restarts"
# Until the sentinels demote it, the old master believes it still is one: provisionings
# meanwhile must all land on the new master.
n=8
demoted=no
demote_until=$(($(group_now_ms) + 30000))
while [ "$(group_now_ms)" -lt "$demote_until" ]; do
  provision window$n $n
  if [ "$(rc_of window$n)" = 0 ]; then
    [ "$(records_of 6380 $n)" = 1 ] || not_ok "provisioning $n while the old master rejoins: record on the new master"
    has "$work/out/window$n.err" "port=6379" && not_ok "provisioning $n used the old master"
  fi
  n=$((n + 1))
  if [ "$(topo_role 6379)" = slave ]; then demoted=yes; break; fi
  sleep 0.5
done
check "the old master is demoted to a replica (ROLE; bound 30 s)" [ "$demoted" = yes ]
check "the demoted old master follows the new master (ROLE, link up, the master's offset; bound 30 s)" \
  group_wait_follows 6379 6380 30
check "... and a replica acknowledges the new master's writes (WAIT 1; bound 10 s)" group_wait_acked 6380 10
provctl_run check3 -- check --format csv
check "check after the old master rejoined lists it as the new master's replica" \
  grep -Eq '^topology,replica,127\.0\.0\.1:6379,online,[0-9]+,[0-9]+$' "$work/out/check3.out"
check "... and the rows imported meanwhile reached it" replicated_to 6379 203
provision rejoined $n
check "provisioning after it rejoined uses the new master (exit $(rc_of rejoined))" has "$work/out/rejoined.err" "port=6380 via sentinel"
check "and a replica acknowledges the record at once" bash -c "! grep -q 'on a replica' '$work/out/rejoined.err'"
for _ in $(seq 50); do [ "$(records_of 6379 $n)" = 1 ] && break; sleep 0.1; done
check "the old master holds the record only as a replica copy" [ "$(records_of 6379 $n)" = 1 ]

# --- load across a fail-over, the master ahead of its replicas ---------------------------
group_phase "20 parallel one-shot provisionings in a loop; both replicas held back, then the master killed"
base=1000
per_worker=200
load_batches 6380 $base $((base + 20 * per_worker - 1))
topo_wait_acked 6380 30 || not_ok "the replicas hold the load's batches before it starts"
# Worker W provisions batches base + W*per_worker + 0, 1, 2, ... one after the other
# until told to stop; the numbers it used are in $work/out/worker-W.
worker() {
  local w=$1 k=0
  while [ ! -e "$work/stop" ] && [ $k -lt $per_worker ]; do
    local n=$((base + w * per_worker + k))
    provision "load-$n" $n
    echo $n >>"$work/out/worker-$w"
    k=$((k + 1))
  done
}
rm -f "$work/stop"
start=$(date +%s)
pids=()
for w in $(seq 0 19); do
  worker $w &
  pids+=($!)
done
sleep 1
# The replicas stop taking the stream: every record pushed from now on is on the master
# alone, acknowledged by it and by no replica (within min-replicas-max-lag it still
# accepts writes).
topo_pause node1
topo_pause node3
held=$(topo_cli 6380 --raw LLEN "$audit")
# Two seconds of records on the master alone, and at least one (bound 10 s).
held_since=$(group_now_ms)
while :; do
  ahead=$(($(topo_cli 6380 --raw LLEN "$audit") - held))
  elapsed=$(($(group_now_ms) - held_since))
  { [ "$elapsed" -ge 2000 ] && [ "$ahead" -gt 0 ]; } || [ "$elapsed" -ge 10000 ] && break
  sleep 0.1
done
kill_at=$(date +%s.%N)
topo_kill node2
topo_resume node1
topo_resume node3
final=$(group_wait_master 6380 30)
promoted_after=$(awk -v a="$kill_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
sleep 3
touch "$work/stop"
wait "${pids[@]}"
took=$(($(date +%s) - start))
check "the master ran ahead of its held-back replicas ($ahead records pushed meanwhile; bound 10 s)" [ "$ahead" -gt 0 ]
check "the load's fail-over promoted the old master again, all three sentinels name it (${final:-none}, ${promoted_after}s after the kill; bound 30 s)" \
  [ "$final" = 6379 ]
succeeded=0 failed=0 total=0 missing=0 twice=0 unlike=0 unconfirmed=0 longest=0 longest_ok=0
topo_cli "$final" --raw LRANGE "$audit" 0 -1 >"$work/final.list"
for n in $(cat "$work"/out/worker-*); do
  name="load-$n"
  total=$((total + 1))
  ms=$(ms_of "$name")
  [ "$ms" -gt "$longest" ] && longest=$ms
  has "$work/out/$name.err" "record not confirmed on a replica" && unconfirmed=$((unconfirmed + 1))
  if [ "$(rc_of "$name")" != 0 ]; then
    failed=$((failed + 1))
    continue
  fi
  succeeded=$((succeeded + 1))
  [ "$ms" -gt "$longest_ok" ] && longest_ok=$ms
  # A provisioned board's record: once or twice on the final master's list and on its
  # batch's list, each time the same text.
  grep -F " batch=$(batch_of $n) mac=$(mac_of $n) " "$work/final.list" >"$work/one.list"
  topo_cli "$final" --raw LRANGE "$audit:$(batch_of $n)" 0 -1 >"$work/one-batch.list"
  copies=$(wc -l <"$work/one.list")
  if [ "$copies" = 0 ] || [ "$(wc -l <"$work/one-batch.list")" = 0 ]; then
    missing=$((missing + 1))
    echo "  | missing: $name ($(ms_of "$name") ms)"
    show "$name"
    continue
  fi
  [ "$copies" -gt 1 ] && twice=$((twice + 1))
  if [ "$copies" -gt 2 ] || [ "$(sort -u "$work/one.list" | wc -l)" != 1 ] ||
    [ "$(wc -l <"$work/one-batch.list")" -gt 2 ] || [ "$(sort -u "$work/one.list" "$work/one-batch.list" | wc -l)" != 1 ]; then
    unlike=$((unlike + 1))
    echo "  | $name: $copies copies, not one text:"
    sed 's/^/  |   /' "$work/one.list" "$work/one-batch.list"
  fi
done
echo "figures: load: $total provisionings by 20 parallel workers in ${took}s, $succeeded provisioned, $failed failed with their message"
echo "figures: load: $ahead records pushed while the replicas were held back; promotion ${promoted_after}s after the kill"
echo "figures: load: $twice records pushed twice, $missing records of provisioned boards missing on the final master, $unconfirmed boards not confirmed on a replica"
echo "figures: load: longest provisioning $longest ms (longest of the provisioned boards: $longest_ok ms)"
check "no provisioning hung past its time-out" bash -c "! grep -qx 124 '$work'/out/load*.rc && ! grep -qx 137 '$work'/out/load*.rc"
check "every provisioning either succeeded or failed with its message" \
  bash -c "for f in '$work'/out/load*.rc; do rc=\$(cat \$f); [ \$rc = 0 ] || [ \$rc = 2 ] || exit 1; done"
check "every provisioned board's record is on the final master ($missing missing)" [ "$missing" = 0 ]
check "each once or twice, as one identical text ($unlike not)" [ "$unlike" = 0 ]
check "every record was confirmed on a replica within the bound ($unconfirmed not)" [ "$unconfirmed" = 0 ]

# The report reads a record pushed twice as one board event. One duplicate is made here
# (the same text again, as a second push leaves it) so that the check does not depend on
# this run's timing.
sort -u "$work/final.list" >"$work/distinct.list"
first_record=$(head -n 1 "$work/distinct.list")
topo_cli "$final" LPUSH "$audit" "$first_record" >/dev/null
provctl_run report -- report --format csv
distinct=$(wc -l <"$work/distinct.list")
reported=$(sed -n 's/^summary,records,\([0-9]*\),.*/\1/p' "$work/out/report.out")
check "the report counts each board once ($reported records reported, $distinct distinct)" \
  [ "$reported" = "$distinct" ]

# --- the master cut off from both replicas ------------------------------------------------
group_phase "both replicas stopped: the master refuses the record"
replica_up() {  # replica_up PORT: a replica whose link to its master is up
  [ "$(topo_role "$1")" = slave ] && topo_cli "$1" INFO replication | grep -q '^master_link_status:up'
}
restart_replica() {  # restart_replica NODE: started again, and following the master
  topo_restart "$1" || return 1
  local _
  for _ in $(seq 300); do
    replica_up "${topo_port[$1]}" && return 0
    sleep 0.1
  done
  return 1
}
restart_replica node2 || not_ok "the old master killed in the load run comes back as a replica"
load_batches "$final" 5001 5003
topo_kill node2
topo_kill node3
for _ in $(seq 50); do
  refused=$(topo_cli "$final" LPUSH probe-list x)
  [[ "$refused" == NOREPLICAS* ]] && break
  sleep 0.1
done
check "the master refuses a write that no replica follows ($refused)" \
  bash -c "[[ '$refused' == NOREPLICAS* ]]"
start=$(date +%s)
pids=()
for n in 5001 5002 5003; do
  provision "cutoff-$n" $n &
  pids+=($!)
done
wait "${pids[@]}"
took=$(($(date +%s) - start))
for n in 5001 5002 5003; do
  name="cutoff-$n"
  check "cut off: board $n is provisioned all the same (exit $(rc_of $name))" [ "$(rc_of $name)" = 0 ]
  check "cut off: board $n says its record is not confirmed on a replica" \
    has "$work/out/$name.err" "[redis-audit] record not confirmed on a replica"
  check "cut off: board $n saw the master's refusal" has "$work/out/$name.err" "failed: NOREPLICAS"
  check "cut off: board $n counts no record as logged" bash -c "! grep -q 'logged:' '$work/out/$name.err'"
  check "cut off: board $n finished within the bound ($(ms_of $name) ms)" [ "$(ms_of $name)" -lt 20000 ]
  check "cut off: the master holds no record of board $n" [ "$(records_of "$final" $n)" = 0 ]
done
echo "figures: cut off: 3 boards in parallel in ${took}s"

# --- import's WAIT ------------------------------------------------------------------------
group_phase "provctl import while no replica acknowledges"
restart_replica node2 || not_ok "the first replica comes back"
restart_replica node3 || not_ok "the second replica comes back"
topo_pause node2
topo_pause node3
csv_of "$work/import-held.csv" 401 403
provctl_run import-held -- import "$work/import-held.csv"
topo_resume node2
topo_resume node3
check "import with the replicas held back: status 1 (got $(rc_of import-held))" [ "$(rc_of import-held)" = 1 ]
check "... and it says what to do" has "$work/out/import-held.err" \
  "provctl: import: written on the master, not yet on a replica; run the same import again once the group is healthy (it changes nothing that is already there)"
check "... after its summary" has "$work/out/import-held.out" "pool batch_sn_mapping_qib: read 3, added 3, unchanged 0, replaced 0, refused 0"
check "... and the rows are on the master" all_mapped_on "$final" 401 403
topo_wait_acked "$final" 30 || not_ok "the replicas catch up"
provctl_run import-again -- import "$work/import-held.csv"
check "the same import again once the group is healthy: status 0 (got $(rc_of import-again))" \
  [ "$(rc_of import-again)" = 0 ]
check "... and it changes nothing" has "$work/out/import-again.out" "pool batch_sn_mapping_qib: read 3, added 0, unchanged 3, replaced 0, refused 0"
on_both_replicas() { replicated_to 6380 "$1" && replicated_to 6381 "$1"; }
check "... and the rows reach both replicas" on_both_replicas 403

group_end
