#!/usr/bin/env bash
# Mapping-service fail-over through Redis Sentinel (tests/e2e/sentinel_failover.sh): a
# master, two replicas and three sentinels from packaging/sentinel/ in a private network
# namespace, macprov-basic-a and secretprov (a path-seam build of their own) provisioning
# simulated boards through them and provctl loading the mapping and checking the topology,
# a SIGKILL of the master, 20 parallel provisionings across a second fail-over with both
# replicas held back, the master cut off from its replicas, import's WAIT. Then the
# same group on TLS only with the guide's accounts (tests/e2e/sentinel_failover_tls.sh):
# provisioning, provctl import and a fail-over over TLS. Needs root for the namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "75-sentinel: skipped: the private network namespace needs root"
  exit 0
fi

build=build/sentinel
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPROV_PATH_SEAM=ON -DPROV_BUILD_TESTS=OFF \
  -DPROV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target macprov-basic-a secretprov provctl -j "$(nproc)" >/dev/null
unshare --net -- bash tests/e2e/sentinel_failover.sh "$PWD/$build/bin"
unshare --net -- bash tests/e2e/sentinel_failover_tls.sh "$PWD/$build/bin"
