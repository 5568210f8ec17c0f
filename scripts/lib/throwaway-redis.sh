# Sourced by the demo and the benchmarks: a throwaway redis-server on a loopback port that
# is free now, with no persistence, its files in a directory of the caller's.
#
#   start_throwaway_redis DIR [ARG...]   sets redis_pid and port; returns 1 when none
#                                        started; ARGs go to redis-server
#   stop_throwaway_redis          stops it (safe to call when none runs)

redis_pid=""
port=""

start_throwaway_redis() {
  local dir=$1 candidate
  shift
  # A port taken in the meantime just means another try.
  for candidate in $(shuf -i 20000-59999 -n 20); do
    (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue
    redis-server --port "$candidate" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
      --daemonize no --logfile "$dir/redis.log" "$@" &
    redis_pid=$!
    for _ in $(seq 100); do
      if redis-cli -h 127.0.0.1 -p "$candidate" ping >/dev/null 2>&1; then
        port=$candidate
        return 0
      fi
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_throwaway_redis
  done
  return 1
}

stop_throwaway_redis() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  redis_pid=""
}
