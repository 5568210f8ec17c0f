// The provisioning audit record, pushed onto the audit list and the batch's own list.
// Diagnostics on stderr begin with "[redis-audit] ".
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>

#include "mapping/mapping_service.h"
#include "mapping/mapping_settings.h"
#include "text/audit_text.h"
#include "text/batch_extract.h"
#include "text/mac_text.h"
#include "text/sentinel_text.h"

namespace prov {

// Through the sentinels, the record is waited on (WAIT) until this many replicas hold it,
// at most this long each time.
inline constexpr int kAuditReplicas = 1;
inline constexpr int kAuditReplicaWaitMs = 500;
// A record no replica holds yet may be lost with its master in a fail-over: the board
// keeps it and, after a pause, asks the sentinels again, for at most this long.
inline constexpr int kAuditConfirmMs = 10000;
inline constexpr int kAuditRetryPauseMs = 500;

// The record (MappingClient::audit_log, mapping_client.h): server time (TIME, board clock
// as fallback), then LPUSH onto the audit key and onto audit key ":" batch (cut to 127
// bytes). Through the sentinels the record is then delivered at least once onto a master
// that a replica confirms (deliver_audit_record).
//
// push_audit_record: the record's steps over a service already open: TIME, the record,
// both pushes. 0 when both pushes were accepted; the "[redis-audit] logged" line is the
// caller's, after it closes the connection.
int push_audit_record(MappingService& service, const char* key, const BatchText& batch, const MacText& mac,
                      const char* note) noexcept;

// What the delivery through the sentinels needs of the world: the opening, the sentinels'
// answer, a clock. The board's is made of the sentinel client (redis_sentinel.h; made by
// sentinel_audit_route); tests give one of their own.
class AuditRoute {
 public:
  AuditRoute() = default;
  AuditRoute(const AuditRoute&) = delete;
  AuditRoute& operator=(const AuditRoute&) = delete;
  virtual ~AuditRoute() = default;

  // The first opening, as every opening through the sentinels is made; null after its
  // lines. *at: the master it reached.
  virtual std::unique_ptr<MappingService> open_first(RedisNodeAddr* at) noexcept = 0;
  // The master the sentinels name now; false when none answered (after their lines).
  virtual bool named_master(RedisNodeAddr* out) noexcept = 0;
  // A connection to addr, which must say it is a master (announced like the first, with
  // the sentinel that named it); null after its line.
  virtual std::unique_ptr<MappingService> open(const RedisNodeAddr& addr) noexcept = 0;
  virtual void pause_ms(int ms) noexcept = 0;
  virtual long long now_ms() noexcept = 0;
};

// What the next round does with the master the sentinels name now.
enum class AuditStep {
  stay,  // the connection is alive and on that master: wait again (push what is missing)
  move,  // another master, or the connection is lost: open it and push the record there
};
AuditStep audit_next_step(bool connection_alive, const RedisNodeAddr& current,
                          const RedisNodeAddr& named) noexcept;

// At-least-once delivery of one record through the sentinels: push it, WAIT for a replica
// and, while none holds it, pause, ask the sentinels again and wait again on the same
// master, or push the same text (the first round's ts_cn) to the master they name after
// a fail-over. The first unconfirmed WAIT prints "[redis-audit] record not yet on a
// replica\n"; kAuditConfirmMs after the first round without a confirmation it gives up
// with "[redis-audit] record not confirmed on a replica\n". 0 when both pushes were
// accepted on some master (confirmed or not), -1 when no round got them accepted.
int deliver_audit_record(AuditRoute& route, const char* key, const BatchText& batch, const MacText& mac,
                         const char* note) noexcept;

// The board's route through the sentinels of settings (which must outlive it): each
// opening refuses settings that cannot be used, as every opening does.
std::unique_ptr<AuditRoute> sentinel_audit_route(const MappingSettings& settings) noexcept;

}  // namespace prov
