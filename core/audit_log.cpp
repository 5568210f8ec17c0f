#include "audit_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "build_profile.h"
#include "env_setting.h"
#include "mapping_service.h"
#include "redis_conn.h"

namespace prov {

namespace {

const char* audit_key(const BuildProfile& profile) noexcept {
  return env_setting("REDIS_AUDIT_KEY", profile.audit_key_default);
}

// The server's clock in seconds, or 0 when TIME gave nothing usable (after its line).
long long server_seconds(MappingService& service) noexcept {
  RedisReplyPtr reply = service.time();
  if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements > 1 && reply->element[0] != nullptr &&
      reply->element[0]->str != nullptr) {
    return std::strtoll(reply->element[0]->str, nullptr, 10);
  }
  std::fprintf(stderr, "[redis-audit] TIME failed, fallback to local time\n");
  return 0;
}

// One push of the record; false after its failure line.
bool push_record(MappingService& service, const char* key, const char* record) noexcept {
  RedisReplyPtr reply = service.lpush(key, record);
  if (!reply || reply->type == REDIS_REPLY_ERROR) {
    std::fprintf(stderr, "[redis-audit] LPUSH %s failed: %s\n", key,
                 reply && reply->str != nullptr ? reply->str : "no-reply");
    return false;
  }
  return true;
}

}  // namespace

int redis_audit_log(const BuildProfile& profile, const char* batch, const char* mac,
                    const char* note) noexcept {
  if (batch == nullptr || batch[0] == '\0' || mac == nullptr || mac[0] == '\0') return -1;

  const RedisSettings settings = redis_read_settings(profile);
  const char* key = audit_key(profile);

  {
    HiredisMappingService service(redis_open(settings, RedisVariant::audit), false);
    if (!service.connected()) return -1;
    if (push_audit_record(service, key, batch, mac, note, settings.sentinel.in_use) != 0) return -1;
  }
  std::fprintf(stderr, "[redis-audit] logged: %s | %s\n", batch, mac);
  return 0;
}

int push_audit_record(MappingService& service, const char* key, const char* batch, const char* mac,
                      const char* note, bool wait_for_replica) noexcept {
  char ts[kAuditTimestampSize];
  const long long seconds = server_seconds(service);
  // A server clock that cannot be shown (0 or less, or past the calendar's range) gives
  // way to the board's clock, silently as for a zero.
  if (seconds <= 0 || seconds > std::numeric_limits<std::time_t>::max() ||
      format_cst_timestamp(static_cast<std::time_t>(seconds), ts) != 0) {
    format_cst_timestamp(std::time(nullptr), ts);
  }

  char record[kAuditRecordSize];
  build_audit_record(ts, batch, mac, note, record);

  if (!push_record(service, key, record)) return -1;

  char batch_key[kAuditKeySize];
  std::snprintf(batch_key, sizeof batch_key, "%s:%s", key, batch);
  if (!push_record(service, batch_key, record)) return -1;

  // Through the sentinels a fail-over may come at any moment: ask one replica to hold the
  // record before the master could be lost with it. Bounded; the record stands either way.
  if (wait_for_replica) {
    RedisReplyPtr reply = service.wait(kAuditReplicas, kAuditReplicaWaitMs);
    if (!reply || reply->type != REDIS_REPLY_INTEGER || reply->integer < kAuditReplicas) {
      std::fprintf(stderr, "[redis-audit] record not yet on a replica\n");
    }
  }
  return 0;
}

}  // namespace prov
