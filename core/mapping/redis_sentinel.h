// The questions to Redis Sentinel and to the servers it names: where the master is
// (SENTINEL get-master-addr-by-name), whether a server is still a master (ROLE), and what
// a master says of its replicas (INFO replication). Opening the master they name is the
// opening's (redis_open.h); the fail-over itself is Sentinel's. Without REDIS_SENTINELS
// nothing here runs.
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

// Told of each sentinel passed over while asking, as it happens, so that the caller prints
// its own line; the asking itself prints nothing.
class RedisSentinelObserver {
 public:
  RedisSentinelObserver() = default;
  RedisSentinelObserver(const RedisSentinelObserver&) = delete;
  RedisSentinelObserver& operator=(const RedisSentinelObserver&) = delete;
  virtual ~RedisSentinelObserver() = default;

  // sentinel: "host:port" (format_node_addr). why: the connection to it as it failed:
  // kRedisErrConnect with the library's text ("Connection refused"), kRedisErrTls with
  // "TLS: <reason>", kRedisErrAuth... with "AUTH error: <text>", kRedisErrSentinel with
  // its answer ("master <name> unknown", "answer is not an address", an error's text).
  virtual void sentinel_skipped(const char* sentinel, const RedisError& why) noexcept;
};

// Asks the sentinels one after the other, in the order given, from index first on, each
// within kSentinelTimeout, for the master's address ("SENTINEL get-master-addr-by-name"),
// after AUTH with the password when it is not empty (the group's password: REDIS_AUTH;
// "AUTH user password" with REDIS_USER), over TLS when it is on; all from settings.
// 0 with out filled and *via (when not null) the index of the sentinel that answered;
// -1 when none did. Each sentinel that gives no address is told to observer (when not
// null) and passed over.
int redis_sentinel_master(const MappingSettings& settings, std::size_t first, RedisSentinelObserver* observer,
                          RedisNodeAddr* out, std::size_t* via) noexcept;

// Whether the server of c answers ROLE with "master". *role (when not null) receives the
// role it gave ("slave", "sentinel") or "no-reply".
bool redis_is_master(redisContext* c, const char** role) noexcept;

// The replicas the master of c reports (INFO replication), at most max. The count, or -1
// when INFO gave no text.
int redis_replicas(redisContext* c, RedisReplicaState* out, std::size_t max) noexcept;

}  // namespace prov
