// The provisioning audit record, pushed onto the audit list and the batch's own list.
// Diagnostics on stderr begin with "[redis-audit] ".
#pragma once

#include <cstddef>
#include <ctime>

#include "audit_text.h"
#include "build_profile.h"
#include "mapping_service.h"

namespace prov {

// Through the sentinels, the record is waited on (WAIT) until this many replicas hold it,
// at most this long.
inline constexpr int kAuditReplicas = 1;
inline constexpr int kAuditReplicaWaitMs = 500;

// Server time (TIME, board clock as fallback), then LPUSH onto the audit key and onto
// audit key ":" batch (cut to 127 bytes). Through the sentinels, WAIT for a replica then;
// none within the bound prints "[redis-audit] record not yet on a replica\n" and still
// counts as logged. 0 when both pushes were accepted, -1 otherwise.
// Callers ignore the result: a failed audit changes nothing of the provisioning.
int redis_audit_log(const BuildProfile& profile, const char* batch, const char* mac,
                    const char* note) noexcept;

// The record's steps over a service already open: TIME, the record, both pushes, and the
// WAIT when wait_for_replica (through the sentinels). 0 when both pushes were accepted;
// the "[redis-audit] logged" line is the caller's, after it closes the connection.
int push_audit_record(MappingService& service, const char* key, const char* batch, const char* mac,
                      const char* note, bool wait_for_replica) noexcept;

}  // namespace prov
