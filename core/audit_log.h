// The provisioning audit record, pushed onto the audit list and the batch's own list.
// Diagnostics on stderr begin with "[redis-audit] ".
#pragma once

#include <cstddef>
#include <ctime>

#include "build_profile.h"

namespace prov {

inline constexpr std::size_t kAuditTimestampSize = 24;
inline constexpr std::size_t kAuditKeySize = 128;
inline constexpr std::size_t kAuditRecordSize = 320;
inline constexpr long kChinaStandardTimeOffset = 28800;
// Through the sentinels, the record is waited on (WAIT) until this many replicas hold it,
// at most this long.
inline constexpr int kAuditReplicas = 1;
inline constexpr int kAuditReplicaWaitMs = 500;

// Formats unix seconds as China Standard Time ("%Y-%m-%d %H:%M:%S", UTC+8 whatever TZ is)
// into out (kAuditTimestampSize bytes). 0; -1 with out empty when the time cannot be
// broken down (a year beyond what the calendar functions hold).
int format_cst_timestamp(std::time_t unix_seconds, char* out) noexcept;

// Builds "ts_cn=%s batch=%s mac=%s%s%s" (" note=" and the note when the note is non-empty)
// into out (kAuditRecordSize bytes), cut to 319 bytes.
void build_audit_record(const char* ts, const char* batch, const char* mac, const char* note,
                        char* out) noexcept;

// Server time (TIME, board clock as fallback), then LPUSH onto the audit key and onto
// audit key ":" batch (cut to 127 bytes). Through the sentinels, WAIT for a replica then;
// none within the bound prints "[redis-audit] record not yet on a replica\n" and still
// counts as logged. 0 when both pushes were accepted, -1 otherwise.
// Callers ignore the result: a failed audit changes nothing of the provisioning.
int redis_audit_log(const BuildProfile& profile, const char* batch, const char* mac,
                    const char* note) noexcept;

}  // namespace prov
