#!/usr/bin/env bash
# The factory guide as written: tests/guide/guide_test.sh runs README.md's marked command
# blocks in order on namespaces (a station PC, the Sentinel group's three machines, a
# board), through the group's set-up, a fail-over drill and the move to TLS, to a site
# build that ships the CA, a board provisioned over TLS as "board" and provctl serve
# answering as "station". Needs root for the namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/ci.sh

ci_root_or_skip "the namespaces and the overlays over / need root"
ci_need_tools redis-server redis-sentinel redis-cli openssl curl runuser dpkg cmake

# The station PC's provctl package and the build machine's release folder (with the hiredis it
# fetched: the namespaces have no way out) are the release preset's, as 60-packages.sh
# leaves them; the guide's own build inside the namespaces changes an overlay of them.
ci_release_packages build/release/packages 'provctl_*.deb'

work=$(mktemp -d "${TMPDIR:-/tmp}/prov-guide.XXXXXX")
trap 'rmdir "$work" 2>/dev/null || true' EXIT
start=$(date +%s)
PROV_GUIDE_IN_NAMESPACE=1 PROV_GUIDE_WORK=$work \
  timeout --kill-after=10 900 unshare --mount --net --pid --fork --mount-proc -- \
  bash tests/guide/guide_test.sh "$PWD"
echo "$ci_step: $(($(date +%s) - start)) s"
