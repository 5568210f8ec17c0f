// The provisioning audit record's text: the China Standard Time stamp and the record
// format. Pure: no clock, no connection (audit_log.h sends the record).
#pragma once

#include <cstddef>
#include <ctime>

namespace prov {

inline constexpr std::size_t kAuditTimestampSize = 24;
inline constexpr std::size_t kAuditKeySize = 128;
inline constexpr std::size_t kAuditRecordSize = 320;
inline constexpr long kChinaStandardTimeOffset = 28800;
// Formats unix seconds as China Standard Time ("%Y-%m-%d %H:%M:%S", UTC+8 whatever TZ is)
// into out (kAuditTimestampSize bytes). 0; -1 with out empty when the time cannot be
// broken down (a year beyond what the calendar functions hold).
int format_cst_timestamp(std::time_t unix_seconds, char* out) noexcept;

// Builds "ts_cn=%s batch=%s mac=%s%s%s" (" note=" and the note when the note is non-empty)
// into out (kAuditRecordSize bytes), cut to 319 bytes.
void build_audit_record(const char* ts, const char* batch, const char* mac, const char* note,
                        char* out) noexcept;

}  // namespace prov
