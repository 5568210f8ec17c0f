#!/usr/bin/env bash
# Fail-over of the mapping service over TLS with the guide's accounts: the group of
# tests/support/sentinel-topology.sh with every server and sentinel on TLS only
# (TOPO_TLS_DIR), certificates made here with the factory guide's openssl commands, the
# servers on packaging/tls/users.acl (the sentinels log in as "sentinel", the replica as
# "replica"), and the path-seam builds of macprov-basic-a and secretprov connecting as
# "board", provctl as "station", with REDIS_TLS=1. The harness's own redis-cli logs in as
# the default user, which this test's copy of the ACL file turns into an administrator
# (the guide's file has it off). Run by scripts/ci.d/75-sentinel.sh:
#
#   unshare --net sentinel_failover_tls.sh BIN_DIR
#
# Prints "ok - ..." / "FAIL - ..." lines; exits 1 when a check failed.
set -uo pipefail

bin=${1:?directory holding macprov-basic-a, secretprov and provctl (path-seam build)}
. "$(cd "$(dirname "$0")" && pwd)/lib/sentinel_group.sh"
root=$group_root
group_begin sentinel-failover-tls
group_phase "certificates and accounts"

# The site CA and one certificate for every server and sentinel of the group (they all
# answer on 127.0.0.1), as the guide makes them; and a second CA nobody trusts.
tls=$work/tls
mkdir -p "$tls"
(
  cd "$tls" || exit 1
  for ca in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $ca.key -out $ca.crt \
      -days 2 -subj "/CN=$ca"
  done
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj /CN=mapping
  printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.crt
  chmod 600 ./*.key
) >/dev/null 2>&1 || { echo "FAIL - openssl could not make the certificates"; exit 1; }
export TOPO_TLS_DIR=$tls

# The group's password opens the sentinels to one another and to the harness; the boards
# and provctl log in to the sentinels as their own users, as to the servers.
TOPO_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
board_pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
station_pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
sentinel_pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
replica_pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
sha() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
sed -e "s/^user default off .*/user default on #$(sha "$TOPO_PASSWORD") ~* \&* +@all/" \
  -e "s/@BOARD_PASSWORD_SHA256@/$(sha "$board_pw")/" -e "s/@STATION_PASSWORD_SHA256@/$(sha "$station_pw")/" \
  -e "s/@SENTINEL_PASSWORD_SHA256@/$(sha "$sentinel_pw")/" -e "s/@REPLICA_PASSWORD_SHA256@/$(sha "$replica_pw")/" \
  "$root/packaging/tls/users.acl" >"$tls/users.acl"
export TOPO_SERVER_EXTRA="aclfile $tls/users.acl
masteruser replica
masterauth $replica_pw"
export TOPO_SENTINEL_EXTRA="sentinel auth-user mapping sentinel
sentinel auth-pass mapping $sentinel_pw
$(sed -e "s/@BOARD_PASSWORD_SHA256@/$(sha "$board_pw")/" -e "s/@STATION_PASSWORD_SHA256@/$(sha "$station_pw")/" \
  "$root/packaging/tls/sentinel-users.conf")"

group_phase "group up over TLS"
topo_start "$work/topo" || { not_ok "the group starts over TLS (every sentinel knows both replicas and the others; bound 30 s)"; group_end; }
group_say "# group up over TLS: master 6379, replicas 6380 and 6381, sentinels 26379-26381"

pool=batch_sn_mapping_qib
audit=mac_batch_audit_qib
mkdir -p "$work/stub"
printf '#!/bin/sh\nexit 0\n' >"$work/stub/systemctl"
chmod 755 "$work/stub/systemctl"
topo_cli 6379 HSET "$pool" Q20250000000001 90:A9:F7:00:00:01 Q20250000000002 90:A9:F7:00:00:02 \
  Q20250000000003 90:A9:F7:00:00:03 >/dev/null

tls_env=(REDIS_TLS=1 "REDIS_TLS_CA=$tls/ca.crt" "REDIS_SENTINELS=$(topo_sentinels)" REDIS_USER=board
  "REDIS_AUTH=$board_pw")
group_board_env=("${tls_env[@]}")
group_provctl_env=("${tls_env[@]}" REDIS_USER=station "REDIS_AUTH=$station_pw")
records_of() {  # records_of PORT N
  topo_cli "$1" --raw LRANGE "$audit" 0 -1 | grep -c " batch=Q2025000000000$2 "
}

group_phase "through the sentinels over TLS"
provision basic 1
check "macprov-basic-a provisions as board through the sentinels over TLS (exit $(rc_of basic))" [ "$(rc_of basic)" = 0 ]
check "its connect line names the master and the sentinel" \
  has "$work/out/basic.err" "[redis] connect host=127.0.0.1 port=6379 via sentinel 127.0.0.1:26379"
check "no TLS complaint" bash -c "! grep -q 'TLS' '$work/out/basic.err'"
check "the record is on the master" [ "$(records_of 6379 1)" = 1 ]
check "the replica acknowledged the record over TLS replication" \
  bash -c "! grep -q 'not yet on a replica' '$work/out/basic.err'"

lay_out_sim_board "$work/boards/secret"
topo_cli 6379 HSET batch_sn_mapping_kq K20250101000005 "90a9f7f032ea:s3cr3t" >/dev/null
echo K20250101000005 >"$work/secret.in"
group_input=$work/secret.in group_exec secret env -i PATH="$work/stub:/usr/bin:/bin" \
  PROV_BOARD_ROOT="$work/boards/secret" SCANNER_FORCE_STDIN=1 "${tls_env[@]}" \
  timeout --kill-after=5 40 "$bin/secretprov"
check "secretprov provisions through the sentinels over TLS" \
  [ "$(cat "$work/boards/secret/root/appSecret" 2>/dev/null)" = s3cr3t ]

printf 'Q20250000000009,90:A9:F7:00:00:09\n' >"$work/import.csv"
provctl_run import -- import "$work/import.csv"
check "provctl import as station through the sentinels over TLS" \
  [ "$(topo_cli 6379 --raw HGET "$pool" Q20250000000009)" = 90:A9:F7:00:00:09 ]

provctl_run check -- check --format csv
check "provctl check as station over TLS: the station may write the mapping" \
  has "$work/out/check.out" "user_writes_mapping,yes"
sentinels_agree=$(grep -cE '^sentinels,127\.0\.0\.1:263(79|80|81),127\.0\.0\.1:6379,yes$' "$work/out/check.out")
check "... each sentinel, asked over TLS as station, names the master ($sentinels_agree of 3)" [ "$sentinels_agree" = 3 ]

start=$(date +%s)
provision wrongca 2 "REDIS_TLS_CA=$tls/other-ca.crt"
took=$(($(date +%s) - start))
check "sentinels with a certificate of another CA: each skipped with its TLS reason" \
  has "$work/out/wrongca.err" "[redis] sentinel 127.0.0.1:26379 skipped: TLS: unknown issuer"
check "... then the connect-error path (exit $(rc_of wrongca), ${took}s)" \
  bash -c "[ $(rc_of wrongca) = 2 ] && [ $took -lt 20 ] && grep -q 'connect error: no sentinel answered' '$work/out/wrongca.err'"

group_phase "SIGKILL of the master"
topo_kill node1
new=$(group_wait_master 6379 30)
check "the sentinels promote the replica and all three name it (${new:-none}; bound 30 s)" [ "$new" = 6380 ]
provision after 3
check "after the fail-over the next provisioning succeeds over TLS (exit $(rc_of after))" [ "$(rc_of after)" = 0 ]
check "its connect line names the new master" has "$work/out/after.err" "port=6380 via sentinel"
check "its audit record is on the new master" [ "$(records_of 6380 3)" = 1 ]
check "the sentinels reconfigured the group as their own user (new master's ROLE)" [ "$(topo_role 6380)" = master ]

group_end
