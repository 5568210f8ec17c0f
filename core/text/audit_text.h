// The provisioning audit record's text, written by the boards and read back by the station:
// the China Standard Time stamp, the record format and its limits, the parser, and the
// records' clock (China Standard Time as seconds since 2000-01-01). Pure: no clock, no
// connection (audit_log.h sends the record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "text/batch_extract.h"
#include "text/fixed_text.h"

namespace prov {

inline constexpr std::size_t kAuditTimestampSize = 24;
inline constexpr std::size_t kAuditTimestampLength = 19;  // "YYYY-MM-DD HH:MM:SS"
inline constexpr std::size_t kAuditKeySize = 128;
inline constexpr std::size_t kAuditRecordSize = 320;
// The longest record and batch a board writes: the record is built in kAuditRecordSize
// bytes, the batch comes from a BatchText. A longer field or record was written by
// something else.
inline constexpr std::size_t kMaxAuditRecordLength = kAuditRecordSize - 1;
inline constexpr std::size_t kMaxAuditBatch = kBatchSize - 1;
inline constexpr long kChinaStandardTimeOffset = 28800;

using AuditTimeText = FixedText<kAuditTimestampSize>;

// Formats unix seconds as China Standard Time ("%Y-%m-%d %H:%M:%S", UTC+8 whatever TZ is)
// into out (kAuditTimestampSize bytes). 0; -1 with out empty when the time cannot be
// broken down (a year beyond what the calendar functions hold).
int format_cst_timestamp(std::time_t unix_seconds, char* out) noexcept;

// Builds "ts_cn=%s batch=%s mac=%s%s%s" (" note=" and the note when the note is non-empty)
// into out (kAuditRecordSize bytes), cut to kMaxAuditRecordLength bytes.
void build_audit_record(const char* ts, const char* batch, const char* mac, const char* note,
                        char* out) noexcept;

// A record as the boards write it; the views point into the parsed text.
struct AuditRecord {
  std::string_view ts;  // China Standard Time, as written
  std::string_view batch;
  std::string_view mac_text;
  std::string_view note;      // empty when the record has none
  std::uint64_t mac = 0;      // mac_text as a 48-bit number
  std::uint32_t seconds = 0;  // ts on the records' clock
};

// Parses text; none for anything the boards do not write, a record or batch past the limits
// above among it.
std::optional<AuditRecord> parse_audit_record(std::string_view text) noexcept;

// "YYYY-MM-DD HH:MM:SS" on the records' clock: seconds since 2000-01-01 00:00:00; false
// when malformed or outside 2000..2135.
bool timestamp_seconds(std::string_view ts, std::uint32_t& seconds) noexcept;
// Seconds on the records' clock back to "YYYY-MM-DD HH:MM:SS".
AuditTimeText timestamp_text(std::uint32_t seconds) noexcept;
// A Unix time on the records' clock (0 for a time before 2000 in China).
std::uint32_t record_clock(std::time_t unix_time) noexcept;

}  // namespace prov
