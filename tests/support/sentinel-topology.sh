# Sourced by the fail-over tests and the sentinel benchmark: a mapping-service group of
# one master, two replicas and three sentinels, made from the factory's own config files
# (packaging/sentinel/), in the current network namespace. It uses fixed loopback ports,
# so it refuses to run anywhere but a private network namespace with loopback only
# (unshare --net):
#   node1  redis-server 127.0.0.1:6379, the first master
#   node2  redis-server 127.0.0.1:6380, its replica, the one promoted first
#   node3  redis-server 127.0.0.1:6381, its replica, promoted only when no other can be
#   s1..s3 redis-sentinel 127.0.0.1:26379..26381, master name "mapping", quorum 2
#
#   topo_start DIR      starts the group below DIR and waits until the sentinels know the
#                       replicas and each other and a replica acknowledges; returns 1 (after
#                       the logs) when they do not
#   topo_stop           stops every process it started
#   topo_kill NODE      SIGKILL (node1, node2, node3, s1, s2, s3)
#   topo_pause NODE     SIGSTOP: the process holds its connections and answers nothing
#   topo_resume NODE    SIGCONT after topo_pause
#   topo_restart NODE   starts NODE again with its (possibly rewritten) config file
#   topo_master_port    the master's port as sentinel s1 names it ("" when none)
#   topo_wait_master OLD_PORT SECONDS   waits until the sentinels name a master other
#                       than OLD_PORT and that server says ROLE master; prints its port
#   topo_wait_acked PORT SECONDS   waits until a replica of the master on PORT
#                       acknowledges a write
#   topo_role PORT      the first line of ROLE ("master", "slave", or "" when down)
#   topo_cli PORT ARGS  redis-cli against a server or sentinel of the group (with the password)
#   topo_sentinels      the REDIS_SENTINELS value naming s1, s2, s3
#
# Settings (environment, before topo_start):
#   TOPO_PASSWORD          the group's password (default: random)
#   TOPO_DOWN_AFTER_MS     sentinel down-after-milliseconds (default 3000; the factory's
#                          file says 5000). Not less than three times Sentinel's ping
#                          period (1 s): after a +switch-master a sentinel opens a new link
#                          to the new master and counts its silence from the link's
#                          creation, its first PING going out up to a period later. At
#                          1000 a loaded machine sees the just-promoted master
#                          subjectively down one second after the switch, and the other
#                          sentinels' replies from the fail-over just ended still say
#                          "down": objectively down at once, and a second fail-over
#                          promotes the third server while the test waits on the first.
#   TOPO_FAILOVER_MS       sentinel failover-timeout (default 3000; the factory's 60000)
#   TOPO_SERVER_EXTRA      extra config lines for both servers (e.g. TLS)
#   TOPO_SENTINEL_EXTRA    extra config lines for the sentinels
#   TOPO_CLI_ARGS          extra redis-cli arguments (e.g. --tls ...)
#   TOPO_TLS_DIR           a directory holding ca.crt, server.crt and server.key (the
#                          server's name 127.0.0.1): every server and sentinel then serves
#                          TLS only, on its usual port, and replicates over TLS

topo_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
topo_dir=""
declare -A topo_pid=()
declare -A topo_port=([node1]=6379 [node2]=6380 [node3]=6381 [s1]=26379 [s2]=26380 [s3]=26381)

# The lines that make a server or sentinel listen on PORT: plain, or TLS only.
topo_listen() {  # topo_listen PORT
  if [ -z "${TOPO_TLS_DIR:-}" ]; then
    printf 'port %s\n' "$1"
    return
  fi
  printf 'port 0\ntls-port %s\ntls-cert-file %s/server.crt\ntls-key-file %s/server.key\n' "$1" "$TOPO_TLS_DIR" "$TOPO_TLS_DIR"
  printf 'tls-ca-cert-file %s/ca.crt\ntls-auth-clients no\ntls-replication yes\n' "$TOPO_TLS_DIR"
}

topo_cli() {
  local port=$1
  shift
  # shellcheck disable=SC2086
  REDISCLI_AUTH="$TOPO_PASSWORD" timeout 5 redis-cli ${TOPO_CLI_ARGS:-} -h 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

topo_sentinels() { echo "127.0.0.1:26379,127.0.0.1:26380,127.0.0.1:26381"; }

topo_role() { topo_cli "$1" --raw ROLE | head -n 1; }

topo_master_port() { topo_cli 26379 --raw SENTINEL get-master-addr-by-name mapping | sed -n 2p; }

# The factory's file with its placeholders filled in for this loopback group.
topo_fill() {  # topo_fill FILE
  sed -e "s/@ADDRESS@/127.0.0.1/g" -e "s/@MASTER_ADDRESS@/127.0.0.1/g" -e "s/@PASSWORD@/$TOPO_PASSWORD/g" "$1"
}

topo_launch() {  # topo_launch NODE
  local node=$1 d="$topo_dir/$1"
  case $node in
    node*) redis-server "$d/redis.conf" --daemonize no >>"$d/out" 2>&1 & ;;
    s*) redis-sentinel "$d/sentinel.conf" --daemonize no >>"$d/out" 2>&1 & ;;
  esac
  topo_pid[$node]=$!
  local _
  for _ in $(seq 100); do
    if [ "$(topo_cli "${topo_port[$node]}" PING)" = PONG ]; then
      return 0
    fi
    kill -0 "${topo_pid[$node]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "sentinel-topology: $node did not start" >&2
  cat "$d/out" "$d/log" >&2 2>/dev/null
  return 1
}

topo_start() {
  topo_dir=$1
  if [ "$(ip -o link show | wc -l)" -ne 1 ] || ! ip -o link show lo >/dev/null 2>&1; then
    echo "sentinel-topology: needs a private network namespace with loopback only (unshare --net)" >&2
    return 1
  fi
  ip link set lo up
  if [ -n "${TOPO_TLS_DIR:-}" ]; then
    TOPO_CLI_ARGS="${TOPO_CLI_ARGS:-} --tls --cacert $TOPO_TLS_DIR/ca.crt"
  fi
  TOPO_PASSWORD=${TOPO_PASSWORD:-$(head -c 18 /dev/urandom | base64 | tr -d '/+=')}
  local node
  for node in node1 node2 node3; do
    mkdir -p "$topo_dir/$node"
    {
      topo_fill "$topo_here/packaging/sentinel/mapping-server.conf"
      [ "$node" != node1 ] && topo_fill "$topo_here/packaging/sentinel/mapping-replica.conf"
      # The sentinels pick node2 before node3, so the tests know which server a fail-over
      # promotes.
      [ "$node" = node3 ] && printf 'replica-priority 200\n'
      printf 'bind 127.0.0.1\ndir %s\nlogfile %s\nrepl-diskless-sync-delay 0\n' \
        "$topo_dir/$node" "$topo_dir/$node/log"
      topo_listen "${topo_port[$node]}"
      printf '%s\n' "${TOPO_SERVER_EXTRA:-}"
    } >"$topo_dir/$node/redis.conf"
    topo_launch "$node" || return 1
  done
  for node in s1 s2 s3; do
    mkdir -p "$topo_dir/$node"
    {
      topo_fill "$topo_here/packaging/sentinel/sentinel.conf"
      printf 'bind 127.0.0.1\ndir %s\nlogfile %s\npidfile %s\n' \
        "$topo_dir/$node" "$topo_dir/$node/log" "$topo_dir/$node/pid"
      topo_listen "${topo_port[$node]}"
      printf 'sentinel down-after-milliseconds mapping %s\nsentinel failover-timeout mapping %s\n' \
        "${TOPO_DOWN_AFTER_MS:-3000}" "${TOPO_FAILOVER_MS:-3000}"
      printf '%s\n' "${TOPO_SENTINEL_EXTRA:-}"
    } >"$topo_dir/$node/sentinel.conf"
    topo_launch "$node" || return 1
  done
  # Ready once every sentinel knows both replicas and the two other sentinels.
  local _ ready
  for _ in $(seq 300); do
    ready=0
    for node in s1 s2 s3; do
      local info
      info=$(topo_cli "${topo_port[$node]}" --raw SENTINEL master mapping | paste -sd' ')
      [[ "$info" == *"num-slaves 2 "* && "$info" == *"num-other-sentinels 2 "* ]] && ready=$((ready + 1))
    done
    # ... and the replica acknowledges a write (WAIT on the connection that wrote it).
    [ $ready -eq 3 ] && topo_acked 6379 && return 0
    sleep 0.1
  done
  echo "sentinel-topology: the sentinels did not find each other and the replica" >&2
  tail -n 20 "$topo_dir"/s*/log >&2
  return 1
}

# Whether a replica of the master on PORT acknowledges a write (WAIT on the connection
# that wrote it, as the audit's WAIT counts).
topo_acked() { [ "$(printf 'SET topo-probe x\nWAIT 1 100\n' | topo_cli "$1" | tail -n 1)" = 1 ]; }

topo_wait_acked() {  # topo_wait_acked PORT SECONDS
  local _
  for _ in $(seq $(($2 * 10))); do
    topo_acked "$1" && return 0
    sleep 0.1
  done
  return 1
}

topo_kill() {
  local node=$1
  [ -n "${topo_pid[$node]:-}" ] || return 0
  kill -KILL "${topo_pid[$node]}" 2>/dev/null
  wait "${topo_pid[$node]}" 2>/dev/null
  topo_pid[$node]=""
}

topo_pause() { [ -n "${topo_pid[$1]:-}" ] && kill -STOP "${topo_pid[$1]}"; }
topo_resume() { [ -n "${topo_pid[$1]:-}" ] && kill -CONT "${topo_pid[$1]}"; }

topo_restart() { topo_launch "$1"; }

topo_wait_master() {  # topo_wait_master OLD_PORT SECONDS
  local old=$1 limit=$2 start port
  start=$(date +%s)
  while [ $(($(date +%s) - start)) -lt "$limit" ]; do
    port=$(topo_master_port)
    if [ -n "$port" ] && [ "$port" != "$old" ] && [ "$(topo_role "$port")" = master ]; then
      echo "$port"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

topo_stop() {
  local node
  for node in "${!topo_pid[@]}"; do
    [ -n "${topo_pid[$node]}" ] && kill -CONT "${topo_pid[$node]}" 2>/dev/null
    [ -n "${topo_pid[$node]}" ] && kill -TERM "${topo_pid[$node]}" 2>/dev/null
  done
  for node in "${!topo_pid[@]}"; do
    [ -n "${topo_pid[$node]}" ] && wait "${topo_pid[$node]}" 2>/dev/null
    topo_pid[$node]=""
  done
  return 0
}
