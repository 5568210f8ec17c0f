#!/usr/bin/env bash
# provctl assign through the sentinels across a fail-over: a master, two replicas and three
# sentinels (tests/support/sentinel-topology.sh) in a private network namespace, one block
# registered, 8 stations (profiles a and b) assigning lists of new batches one after
# another, the master SIGKILLed in the middle of the run. Every station then runs its
# lists once more, as an operator does after a failed run. On the final master no address
# is held twice, every block's mark covers every address handed out, and every label
# printed in the second round is what the master maps. Run by scripts/ci.d/75-sentinel.sh:
#
#   unshare --net sentinel_assign.sh BIN_DIR
#
# Prints "ok - ..." / "FAIL - ..." lines and the run's figures; exits 1 when a check failed.
set -uo pipefail

bin=${1:?directory holding provctl}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tests/support/sentinel-topology.sh"
. "$root/tests/support/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/prov-sentinel-assign.XXXXXX")
cleanup() { topo_stop; [ -n "${PROV_SENTINEL_KEEP:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

topo_start "$work/topo" || exit 1
echo "# group up: master 6379, replicas 6380 and 6381, sentinels 26379-26381"

block=90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF
stations=8
lists=12
per_list=10
mkdir -p "$work/out" "$work/lists"

provctl_sentinels() {  # provctl_sentinels ARGS...: provctl with the stations' settings
  env -i PATH=/usr/bin:/bin REDIS_SENTINELS="$(topo_sentinels)" REDIS_AUTH="$TOPO_PASSWORD" \
    timeout --kill-after=5 60 "$bin/provctl" "$@" </dev/null
}
profile_of() { if [ $(($1 % 2)) = 0 ]; then echo a; else echo b; fi; }
for s in $(seq 1 $stations); do
  for k in $(seq 1 $lists); do
    for i in $(seq 1 $per_list); do printf 'S%02dL%02dN%02d\n' "$s" "$k" "$i"; done >"$work/lists/$s-$k.txt"
  done
done

provctl_sentinels blocks add "$block" >"$work/out/add.out" 2>"$work/out/add.err"
check "blocks add through the sentinels (exit $?)" has "$work/out/add.out" "added $block: 4096 addresses"

# One station: its lists in order, each assign's labels, status and messages kept.
station() {  # station S ROUND
  local s=$1 round=$2 k
  for k in $(seq 1 $lists); do
    local name="$round-$s-$k"
    provctl_sentinels --profile "$(profile_of "$s")" assign --output "$work/out/$name.csv" "$work/lists/$s-$k.txt" \
      >"$work/out/$name.out" 2>"$work/out/$name.err"
    echo $? >"$work/out/$name.rc"
    [ "$round" = first ] && sleep 0.2
  done
}

echo "# $stations stations assigning $lists lists of $per_list batches each; the master killed mid-run"
began=$(date +%s.%N)
pids=()
for s in $(seq 1 $stations); do
  station "$s" first &
  pids+=($!)
done
# The kill lands once every station has assigned at least two lists.
for _ in $(seq 300); do
  done_lists=$(find "$work/out" -name 'first-*-2.rc' | wc -l)
  [ "$done_lists" -ge $stations ] && break
  sleep 0.05
done
before_kill=$(find "$work/out" -name 'first-*.rc' | wc -l)
topo_kill node1
killed=$(date +%s.%N)
new=$(topo_wait_master 6379 30)
check "the sentinels promote a replica after the master's SIGKILL (now ${new:-none})" [ -n "$new" ]
promoted=$(date +%s.%N)
for p in "${pids[@]}"; do wait "$p"; done
in_flight=$(($(find "$work/out" -name 'first-*.rc' | wc -l) - before_kill))

ok_first=0 failed_first=0 odd_first=0
for f in "$work"/out/first-*.rc; do
  case $(cat "$f") in
    0) ok_first=$((ok_first + 1)) ;;
    1 | 2) failed_first=$((failed_first + 1)) ;;
    *) odd_first=$((odd_first + 1)); sed 's/^/  | /' "${f%.rc}.err" ;;
  esac
done
check "every assign of the first round ended with 0, or 1 or 2 and its message ($odd_first did not)" [ $odd_first = 0 ]
check "assigns ran on from the kill through the promotion ($in_flight of them)" [ "$in_flight" -gt 0 ]

echo "# every station runs its lists once more"
pids=()
for s in $(seq 1 $stations); do
  station "$s" second &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
bad_second=0
for f in "$work"/out/second-*.rc; do
  if [ "$(cat "$f")" != 0 ]; then
    bad_second=$((bad_second + 1))
    sed 's/^/  | /' "${f%.rc}.err"
  fi
done
check "every assign of the second round succeeds through the new master ($bad_second did not)" [ $bad_second = 0 ]

# The final master's mapping: every batch of every list, each MAC once.
master=$(topo_master_port)
topo_cli "$master" --raw HGETALL batch_sn_mapping_qib >"$work/qib"
topo_cli "$master" --raw HGETALL batch_sn_mapping_xw >"$work/xw"
paste -d, - - <"$work/qib" >"$work/mapped"
paste -d, - - <"$work/xw" >>"$work/mapped"
total=$((stations * lists * per_list))
mapped=$(grep -c '^S' "$work/mapped")
distinct=$(cut -d, -f2 "$work/mapped" | sort -u | wc -l)
check "the final master maps every batch of every list ($mapped of $total)" [ "$mapped" = $total ]
check "no address is held twice ($distinct distinct MACs for $mapped batches)" [ "$distinct" = "$mapped" ]
mark=$(topo_cli "$master" --raw HGET mac_blocks "$block")
highest=$(cut -d, -f2 "$work/mapped" | sort | tail -n 1 | tr -d : | cut -c 9-12)
highest=$((16#${highest:-0}))
check "the block's mark covers every address handed out (mark $mark, highest offset $highest)" \
  [ "$mark" -gt "$highest" ]
provctl_sentinels --profile a check --all-pools >"$work/out/check.out" 2>"$work/out/check.err"
rc=$?
check "provctl check --all-pools finds no shared MAC and no lost mark (exit $rc)" [ $rc = 0 ]

# The second round's labels are what the master maps; the first round's show what a
# fail-over did to labels printed before it.
sort "$work/mapped" >"$work/mapped.sorted"
cat "$work"/out/second-*.csv | grep -v '^batch,' | cut -d, -f1,2 | sort >"$work/second.labels"
check "every label of the second round is the master's mapping" cmp -s "$work/second.labels" "$work/mapped.sorted"
first_labels=$(cat "$work"/out/first-*.csv 2>/dev/null | grep -vc '^batch,')
first_changed=$(cat "$work"/out/first-*.csv 2>/dev/null | grep -v '^batch,' | cut -d, -f1,2 | sort |
  comm -23 - "$work/mapped.sorted" | wc -l)
kept_second=$(cat "$work"/out/second-*.csv | grep -c ',kept$')

echo "figures: assign: $((ok_first + failed_first)) assigns in the first round, $ok_first done, $failed_first failed with their message; $in_flight ran from the kill on"
echo "figures: assign: promotion $(awk -v a="$killed" -v b="$promoted" 'BEGIN { printf "%.1f", b - a }') s after the kill; first round took $(awk -v a="$began" -v b="$promoted" 'BEGIN { printf "%.1f", b - a }') s to the promotion"
echo "figures: assign: $mapped batches mapped, $distinct distinct MACs, mark $mark, highest offset $highest"
echo "figures: assign: second round kept $kept_second of $total; labels of the first round not on the final master: $first_changed of $first_labels"
[ $failures -eq 0 ]
