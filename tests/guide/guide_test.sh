#!/usr/bin/env bash
# Runs the factory guide's own command blocks (README.md, each marked by a line
# "<!-- guide: NAME on=MACHINE[,MACHINE...] [paste=BLOCK] [may-fail] [skip=REASON] -->"
# before its ```sh fence), in the order they are written, as root, on five machines made
# of namespaces: the station PC 10.20.0.4 (also the CA and build machine), the group's
# three machines 10.20.0.5-7 (each a data server and a sentinel), and a simulated board
# 10.20.0.9, on one bridge. Each machine is a chroot into an overlay of / (its writes
# vanish with the test) in a network namespace of its own, with one shell that keeps its
# variables and folder from block to block, as a person's terminal does. A block that
# reads a pasted line (paste=) gets the first line that the named block printed, typed
# after its "read" line.
#
# The test sets the stage and never changes a command: "systemctl" runs the Debian unit's
# command line (there is no systemd), "apt-get install" confirms that the packages are
# installed, the board's "apt install" installs the named files with dpkg (the board
# has no archive), and what the guide says a person copies between machines (the
# certificates, the packages) is copied here. Blocks marked skip= are named and left
# out. Run by scripts/ci.d/78-guide.sh as PID 1 of private mount, network and PID
# namespaces:
#
#   guide_test.sh REPO_DIR
set -uo pipefail

repo=${1:?the clone}
if [ "$$" -ne 1 ] || [ "${PROV_GUIDE_IN_NAMESPACE:-}" != 1 ]; then
  echo "guide-test: must run as PID 1 of a private namespace (scripts/ci.d/78-guide.sh)" >&2
  exit 2
fi
. "$repo/tests/support/checks.sh"
die() { echo "guide-test: $*" >&2; exit 1; }

mount --make-rprivate / || die "cannot make the mounts private"
ip link set lo up
work=${PROV_GUIDE_WORK:?}
mount -t tmpfs -o mode=0700 guide-work "$work" || die "tmpfs $work"
mkdir -p "$work/blocks"

# --- the guide's blocks ---------------------------------------------------------------
awk -v dir="$work/blocks" '
  /^<!-- guide: / { meta = $0; sub(/^<!-- guide: /, "", meta); sub(/ *-->$/, "", meta); want = 1; next }
  want && /^```sh$/ { n++; file = sprintf("%s/%02d", dir, n); print meta > (file ".meta"); close(file ".meta");
                      printf "" > (file ".sh"); inblock = 1; want = 0; next }
  inblock && /^```$/ { inblock = 0; close(file ".sh"); next }
  inblock { print > (file ".sh") }
  { want = 0 }
' "$repo/README.md"
count=$(find "$work/blocks" -name '*.meta' | wc -l)
unmarked=$(awk '/^<!-- guide: /{m=1;next} /^```sh$/{if(!m)c++} {m=0} END{print c+0}' "$repo/README.md")
check "the guide's sh blocks are all marked ($count marked, $unmarked not)" [ "$unmarked" = 0 ]

# --- machines -------------------------------------------------------------------------
declare -A addr=([station]=10.20.0.4 [10.20.0.5]=10.20.0.5 [10.20.0.6]=10.20.0.6 [10.20.0.7]=10.20.0.7
  [board]=10.20.0.9)
declare -A pid=() cmd_fd=()
{ ip link add guide0 type bridge && ip link set guide0 up; } || die "no bridge"

make_machine() {  # make_machine NAME
  local m=$1 r="$work/$1/root"
  mkdir -p "$work/$m"/{up,wk,root}
  mount -t overlay "guide-$m" -o "lowerdir=/,upperdir=$work/$m/up,workdir=$work/$m/wk" "$r" || die "overlay for $m"
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  for d in run tmp root; do mount -t tmpfs -o mode=0755 "guide-$m-$d" "$r/$d"; done
  chmod 1777 "$r/tmp"
  chmod 0700 "$r/root"
  # A clone under one of those folders is hidden by its tmpfs: the machine gets a copy of
  # its own over it, as it has of everything else.
  case "$repo/" in
    /tmp/* | /run/* | /root/*)
      mkdir -p "$work/$m/repo-up" "$work/$m/repo-wk" "$r$repo"
      mount -t overlay "guide-$m-repo" -o "lowerdir=$repo,upperdir=$work/$m/repo-up,workdir=$work/$m/repo-wk" \
        "$r$repo" || die "overlay of the clone for $m"
      ;;
  esac
  if [ "$m" = board ]; then
    # The board's sysfs: the LED's GPIO line as plain files (nothing of the host's).
    mount -t tmpfs guide-sys "$r/sys"
    mkdir -p "$r/sys/class/gpio/gpio113" "$r/sys/class/net"
    : >"$r/sys/class/gpio/export"
    : >"$r/sys/class/gpio/gpio113/direction"
    : >"$r/sys/class/gpio/gpio113/value"
    mkdir -p "$r/etc/network"
    printf 'auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\naddress 10.10.12.12\nhwaddress ether 90:A9:F7:30:00:00\n' \
      >"$r/etc/network/interfaces"
  else
    mount --rbind /sys "$r/sys"
  fi
  mkdir -p "$r/run/guide" "$r/usr/local/sbin"
  cp "$repo/tests/guide/stage-systemctl" "$r/usr/local/sbin/systemctl"
  cp "$repo/tests/guide/stage-apt" "$r/usr/local/sbin/apt-get"
  cp "$repo/tests/guide/stage-apt" "$r/usr/local/sbin/apt"
  chmod 755 "$r"/usr/local/sbin/*
  mkfifo "$r/run/guide/cmd"
  local fd
  exec {fd}<>"$r/run/guide/cmd"
  cmd_fd[$m]=$fd
  local home=/root start_dir=$repo
  # The board's engineer works in root's home, where the packages were copied; the others
  # in their copy of the clone.
  [ "$m" = board ] && start_dir=/root
  # A login shell's environment, nothing of this test's.
  unshare --net -- chroot "$r" env -i HOME=$home USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
    bash --noprofile --norc -c "cd '$start_dir' && exec bash --noprofile --norc -s" \
    <"$r/run/guide/cmd" >>"$work/$m/shell.log" 2>&1 &
  pid[$m]=$!
  # The shell's own network namespace exists once unshare has made it.
  local _
  for _ in $(seq 100); do
    [ "$(readlink "/proc/${pid[$m]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  local i=${#pid[@]}
  ip link add "g$i" type veth peer name eth0 netns "${pid[$m]}" || die "no veth for $m"
  ip link set "g$i" master guide0 up
  nsenter -t "${pid[$m]}" -n ip link set lo up
  nsenter -t "${pid[$m]}" -n ip addr add "${addr[$m]}/24" dev eth0
  nsenter -t "${pid[$m]}" -n ip link set eth0 up
}
jobs=$(nproc)
[ "$jobs" -gt 3 ] && jobs=3
for m in station 10.20.0.5 10.20.0.6 10.20.0.7 board; do make_machine "$m"; done
root_of() { echo "$work/$1/root"; }
in_net() { local m=$1; shift; nsenter -t "${pid[$m]}" -n "$@"; }

# Runs block number N on machine M; its output lands in M's /run/guide/out.N.
run_on() {  # run_on MACHINE N PASTE
  local m=$1 n=$2 paste=$3 r done_file line pasted=0
  r=$(root_of "$m")
  done_file="$r/run/guide/done.$n"
  rm -f "$done_file"
  {
    printf 'exec >>/run/guide/out.%s 2>&1\n' "$n"
    printf '__guide_failed=0\n'
    printf "trap '__guide_failed=1; echo \"guide-test: failed: \$BASH_COMMAND\"' ERR\n"
    while IFS= read -r line; do
      printf '%s\n' "$line"
      if [ -n "$paste" ] && [ $pasted = 0 ] && [[ "$line" == *"read -rs "* ]]; then
        printf '%s\n' "$paste"
        pasted=1
      fi
    done <"$work/blocks/$n.sh"
    printf 'trap - ERR\n'
    printf 'echo "$__guide_failed" >/run/guide/done.%s\n' "$n"
    printf 'exec >>/dev/null 2>&1\n'
  } >&"${cmd_fd[$m]}"
  local limit=120
  [ "$name" = tls-site-build ] && limit=900
  local start=$SECONDS
  while [ ! -s "$done_file" ]; do
    if [ $((SECONDS - start)) -ge $limit ] || ! kill -0 "${pid[$m]}" 2>/dev/null; then
      echo "guide-test: $name on $m did not finish within ${limit}s" >&2
      return 1
    fi
    sleep 0.2
  done
  [ "$(cat "$done_file")" = 0 ]
}
out_of() { cat "$(root_of "$1")/run/guide/out.$2" 2>/dev/null; }

# --- stage hooks ----------------------------------------------------------------------
group_pw=""
last_seen=""
cli() {  # cli MACHINE ARGS: the test's own look at the group, from MACHINE
  local m=$1
  shift
  REDISCLI_AUTH="$group_pw" in_net "$m" timeout 5 redis-cli "$@" 2>/dev/null
}
tls_args() { echo "--tls --cacert $(root_of station)/root/mapping-ca/ca.crt"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    [ $((SECONDS - start)) -ge "$limit" ] && return 1
    sleep 0.5
  done
}
group_ready() {  # group_ready [redis-cli args]: 2 replicas and 3 sentinels seen by every sentinel
  local m info
  for m in 10.20.0.5 10.20.0.6 10.20.0.7; do
    # shellcheck disable=SC2086
    info=$(cli "$m" ${1:-} -h "$m" -p 26379 --raw SENTINEL master mapping | paste -sd' ')
    last_seen="$m: ${info:0:400}"
    [[ "$info" == *"num-slaves 2 "* && "$info" == *"num-other-sentinels 2 "* ]] || return 1
  done
}
master_now() {  # master_now [redis-cli args]
  # shellcheck disable=SC2086
  cli 10.20.0.7 ${1:-} -h 10.20.0.7 -p 26379 --raw SENTINEL get-master-addr-by-name mapping | head -n 1
}
master_moved() { local m; m=$(master_now "${1:-}"); [ -n "$m" ] && [ "$m" != 10.20.0.5 ]; }
every_server_rewritten() {
  local m
  for m in 10.20.0.5 10.20.0.6 10.20.0.7; do
    grep -q '^user default on ' "$(root_of "$m")/etc/redis/redis.conf" || return 1
  done
}
replicas_linked() {  # the master lists two online replicas
  local m
  m=$(master_now "${1:-}")
  [ -n "$m" ] || return 1
  # shellcheck disable=SC2086
  [ "$(REDISCLI_AUTH="$2" in_net 10.20.0.7 timeout 5 redis-cli ${1:-} ${3:-} -h "$m" INFO replication 2>/dev/null |
    grep -c 'state=online')" = 2 ]
}

before() {  # before NAME MACHINE
  case "$1:$2" in
    station-sentinels:station)
      local r
      r=$(root_of station)
      printf 'Q20250101000001,90:A9:F7:F0:32:E8\nQ20250101000002,90:A9:F7:F0:32:E9\n' >"$r$repo/batches.csv"
      printf 'Q20250101000003,90:A9:F7:F0:32:EA\n' >"$r$repo/supplier.csv"
      # The station PC has provctl installed: the build machine's package (78-guide.sh
      # builds it), unpacked as dpkg would, with the TLS module where the program loads it.
      local deb
      deb=$(ls "$repo"/build/release/packages/provctl_*.deb 2>/dev/null | head -n 1)
      [ -n "$deb" ] || return 1
      dpkg-deb -x "$deb" "$r" ;;
    station-blocks:station)
      printf 'Q20250102000001\nQ20250102000002\nQ20250101000001\n' >"$(root_of station)$repo/day-batches.txt" ;;
    tls-stop-sentinels:10.20.0.5)
      # What the guide has a person copy to each machine of the group.
      local m ca
      ca="$(root_of station)/root/mapping-ca"
      for m in 10.20.0.5 10.20.0.6 10.20.0.7; do
        install -d -m 0700 "$(root_of "$m")/root/mapping-tls"
        cp "$ca/ca.crt" "$ca/$m.crt" "$ca/$m.key" "$ca/users.acl" "$ca/sentinel-users.conf" "$ca/pw.replica" \
          "$ca/pw.sentinel" "$(root_of "$m")/root/mapping-tls/"
      done ;;
    tls-board-install:board)
      cp "$(root_of station)$repo"/build/release/packages/prov-mapping-ca_*.deb \
        "$(root_of station)$repo"/build/release/packages/macprov-basic-a_*.deb "$(root_of board)/root/" ;;
  esac
  return 0
}

after_all() {  # after_all NAME: once the block has run on all its machines
  case "$1" in
    group-password) group_pw=$(out_of station "$n" | head -n 1) ;;
    group-start)
      check "the group comes up: every sentinel sees two replicas and two other sentinels" wait_for 40 group_ready
      if [ $failures -ne 0 ]; then
        echo "# last seen: $last_seen (password of ${#group_pw} characters)"
        REDISCLI_AUTH="$group_pw" in_net 10.20.0.5 timeout 5 redis-cli -h 10.20.0.5 -p 26379 PING 2>&1 | head -3
        in_net 10.20.0.5 ss -ltnp | head
        tail -5 "$(root_of 10.20.0.5)/etc/redis/sentinel.conf"
      fi ;;
    failover-drill)
      check "the drill moves the master away from 10.20.0.5" wait_for 30 master_moved
      check "... and both replicas follow the new master" wait_for 40 replicas_linked "" "$group_pw"
      # What breaks a naive move to TLS: each server's redis.conf now holds a user line.
      check "... and the sentinels rewrote every server's redis.conf with a 'user default' line" \
        wait_for 20 every_server_rewritten ;;
    station-blocks)
      local o l
      o=$(out_of station "$n")
      l=$(cat "$(root_of station)$repo/labels.csv" 2>/dev/null)
      check "assign gives the day's new batches the block's first MACs through the sentinels" \
        grep -q '^Q20250102000002,90:A9:F7:F0:00:01,assigned$' <<<"$l"
      check "... and a batch imported before keeps its MAC" grep -q '^Q20250101000001,90:A9:F7:F0:32:E8,kept$' <<<"$l"
      check "... and blocks shows two addresses handed out" \
        grep -Eq '90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF +4096 +2 +4094' <<<"$o"
      check "... and check --all-pools finds no MAC held twice" grep -q '^shared_macs: 0$' <<<"$o" ;;
    tls-server-restart)
      local m
      for m in 10.20.0.5 10.20.0.6 10.20.0.7; do
        check "the data server on $m runs on TLS after the move" \
          [ -n "$(in_net "$m" ss -Hltn "sport = :6379")" ]
      done ;;
    tls-sentinel)
      check "over TLS the sentinels see two replicas and each other again" wait_for 60 group_ready "$(tls_args)"
      check "... and both replicas are linked over TLS" \
        wait_for 40 replicas_linked "$(tls_args)" "$(cat "$(root_of station)/root/mapping-ca/pw.station")" "--user station" ;;
    tls-check)
      check "a plain client on the TLS port gets the connection reset" \
        grep -Eq 'Connection reset by peer|Server closed the connection' <(out_of station "$n")
      check "the board's account reads the mapping over TLS and may not write it" \
        grep -q "NOPERM this user has no permissions to run the 'hset' command" <(out_of station "$n") ;;
    tls-site-build)
      check "the site build ships the CA and leaves its secrets owner-only" \
        bash "$repo/scripts/check-site-packages.sh" "$(root_of station)$repo/build/release" ;;
    tls-board-install)
      check "apt installs the CA package and the program in one command" \
        [ -x "$(root_of board)/usr/sbin/macprov-basic" ] ;;
    tls-board-try)
      local o
      o=$(out_of board "$n")
      check "the board provisions over TLS as board through the sentinels (status 0)" grep -q '^status 0$' <<<"$o"
      check "... and writes the mapping's MAC" grep -q 'hwaddress ether 90:A9:F7:F0:32:E8' <<<"$o"
      check "... having logged in as board over TLS" grep -Eq '\[redis\] connect .*via sentinel' <<<"$o" ;;
    tls-station)
      local o j
      o=$(out_of station "$n")
      check "provctl imports as station over TLS" grep -q 'added 1' <<<"$o"
      check "provctl check runs as station" grep -q '^user: station$' <<<"$o"
      serve_up() {
        j=$(in_net station curl -s --max-time 3 http://127.0.0.1:8080/api/summary)
        [[ "$j" == *'"reachable":true'* && "$j" == *'"loading":false'* && "$j" == *'"rows_used":1'* ]]
      }
      check "provctl serve as station answers from /api with the service reachable" wait_for 30 serve_up
      [ -n "$j" ] && echo "# /api/summary: ${j:0:300}" ;;
  esac
  return 0
}

# --- the run ----------------------------------------------------------------------------
for meta in "$work"/blocks/*.meta; do
  n=$(basename "$meta" .meta)
  read -r name rest <"$meta"
  on="" paste_from="" may_fail=0 skip=""
  for word in $rest; do
    case $word in
      on=*) on=${word#on=} ;;
      paste=*) paste_from=${word#paste=} ;;
      may-fail) may_fail=1 ;;
      skip=*) skip=${word#skip=} ;;
    esac
  done
  if [ -n "$skip" ]; then
    echo "# skip $name ($skip)"
    continue
  fi
  [ -n "$on" ] || { not_ok "$name: no machine named (on=)"; continue; }
  paste=""
  if [ -n "$paste_from" ]; then paste=$group_pw; fi
  [ "$paste_from" = "" ] || [ "$paste_from" = group-password ] || { not_ok "$name: paste from $paste_from unknown"; continue; }
  echo "# $name on $on"
  for m in ${on//,/ }; do
    [ -n "${pid[$m]:-}" ] || { not_ok "$name: no machine $m"; continue; }
    before "$name" "$m" || { not_ok "$name: the stage for $m could not be set"; continue; }
    if run_on "$m" "$n" "$paste" || [ $may_fail = 1 ]; then
      :
    else
      not_ok "$name on $m"
      sed 's/^/  | /' "$(root_of "$m")/run/guide/out.$n" 2>/dev/null | tail -n 30
    fi
  done
  after_all "$name"
  [ $failures -eq 0 ] || break
done

if [ $failures -ne 0 ]; then
  for m in 10.20.0.5 10.20.0.6 10.20.0.7; do
    echo "--- $m: redis logs"
    tail -n 15 "$(root_of "$m")"/var/log/redis/*.log 2>/dev/null | sed 's/^/  | /'
  done
  echo "guide-test: $failures check(s) failed"
  exit 1
fi
echo "guide-test: the guide's blocks ran as written, all checks passed"
