#!/usr/bin/env bash
# Mapping-service fail-over through Redis Sentinel (tests/e2e/sentinel_failover.sh): a
# master, two replicas and three sentinels from packaging/sentinel/ in a private network
# namespace, macprov-basic-a and secretprov (a path-seam build of their own, the sentinel
# preset) provisioning simulated boards through them and provctl loading the mapping and
# checking the topology, a SIGKILL of the master, 20 parallel provisionings across a
# second fail-over with both replicas held back, the master cut off from its replicas,
# import's WAIT. Then the same group on TLS only with the guide's accounts
# (tests/e2e/sentinel_failover_tls.sh): provisioning, provctl import and a fail-over over
# TLS. Then provctl assign through the group across a SIGKILL of the master
# (tests/e2e/sentinel_assign.sh, about 10 s): no address held twice, every block's mark
# covering what was handed out. Needs root for the namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

ci_root_or_skip "the private network namespace needs root"

build=build/sentinel
ci_reuse_hiredis
cmake --preset sentinel "${ci_hiredis[@]}" >/dev/null
cmake --build --preset sentinel -j "$(nproc)" >/dev/null
# Each run runs once in a group of its own; a failed run fails the step. A run that fails
# prints the timeline around its first failed check (the sentinels' and servers' logs, its
# own lines and the programs', by time) and keeps the whole of it in build/sentinel/timelines.
status=0
for run in sentinel_failover sentinel_failover_tls; do
  PROV_SENTINEL_TIMELINES=$PWD/$build/timelines unshare --net -- bash "tests/e2e/$run.sh" "$PWD/$build/bin" ||
    status=1
done
# The fail-over during provctl assign (tests/e2e/sentinel_assign.sh): one run, never
# repeated; it waits on the group's states, not on its clocks.
PROV_SENTINEL_TIMELINES=$PWD/$build/timelines unshare --net -- bash tests/e2e/sentinel_assign.sh "$PWD/$build/bin" ||
  status=1
[ $status = 0 ] || ci_fail "a fail-over run failed (its timeline is above)"
