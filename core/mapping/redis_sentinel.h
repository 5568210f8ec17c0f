// Finding the mapping-service master through Redis Sentinel. With REDIS_SENTINELS set,
// every connection asks the sentinels where the master is, connects there and confirms
// with ROLE that the server is still a master before any command is sent; the fail-over
// itself is Sentinel's. Without the setting nothing here runs.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstddef>

#include "mapping/redis_conn.h"
#include "text/sentinel_text.h"

namespace prov {

// Bounds connecting to one sentinel and its answer.
inline constexpr timeval kSentinelTimeout = {1, 0};
// Rounds of asking the sentinels and confirming the master; a pause between two rounds
// gives a fail-over in progress the time to name the new master.
inline constexpr int kSentinelRounds = 3;
inline constexpr int kSentinelRoundPauseMs = 1500;

// Asks the sentinels one after the other, in the order given, each within
// kSentinelTimeout, for the master's address ("SENTINEL get-master-addr-by-name"), after
// AUTH with the password when it is not empty (the group's password: REDIS_AUTH; "AUTH
// user password" with REDIS_USER), over TLS when it is on; all from settings.
// 0 with out filled and *via (when not null) the index of the sentinel that answered;
// -1 when none did. A sentinel that does not answer is skipped with the line
// "<prefix> sentinel <host:port> skipped: <why>\n" on stderr.
int redis_sentinel_master(const RedisSettings& settings, const char* prefix, RedisNodeAddr* out,
                          std::size_t* via) noexcept;

// Whether the server of c answers ROLE with "master". *role (when not null) receives the
// role it gave ("slave", "sentinel") or "no-reply".
bool redis_is_master(redisContext* c, const char** role) noexcept;

// The replicas the master of c reports (INFO replication), at most max. The count, or -1
// when INFO gave no text.
int redis_replicas(redisContext* c, RedisReplicaState* out, std::size_t max) noexcept;

// The opening steps through the sentinels (redis_open calls it when settings.sentinel is
// in use): up to kSentinelRounds rounds, each asking the sentinels in order (with AUTH
// when settings.password is set: the sentinels share the group's password); each address
// named is announced (announce, or "<prefix> connect host=H port=P via sentinel S\n", with
// redis_login_suffix before the line end; H with its control bytes escaped),
// opened with the usual steps (AUTH, SELECT) and kept only when ROLE says master. A
// server that cannot be opened or is no master is left and the next sentinel asked.
// Failure ends in "<prefix> connect error: ...\n", as for an unreachable server.
RedisContextPtr redis_open_via_sentinels(const RedisSettings& settings, RedisVariant variant,
                                         const RedisAnnouncer* announce) noexcept;

}  // namespace prov
