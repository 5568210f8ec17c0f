// The boards' audit record, "ts_cn=<YYYY-MM-DD HH:MM:SS> batch=<B> mac=<colon form>" with
// " note=<N>" when a note was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value_rules.h"

namespace provctl {

inline constexpr std::size_t kTimestampLength = 19;
// The boards' limits: a batch number of at most 127 bytes, and a record built in a 320-byte
// buffer (at most 319 bytes). A longer field or record was written by something else.
inline constexpr std::size_t kMaxRecordBatch = 127;
inline constexpr std::size_t kMaxRecordLength = 319;

struct AuditRecord {
  std::string_view ts;  // China Standard Time, as written
  std::string_view batch;
  std::string_view mac_text;
  std::string_view note;  // empty when the record has none
  Mac mac = 0;
  std::uint32_t seconds = 0;  // ts as seconds since 2000-01-01 00:00:00 (same clock)
};

// Parses text; the views point into it. std::nullopt for anything the boards do not write,
// a record or batch past the limits above among it (nothing of such a text is copied).
std::optional<AuditRecord> parse_audit_record(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" as seconds since 2000-01-01 00:00:00; false when malformed or
// outside 2000..2135.
bool timestamp_seconds(std::string_view ts, std::uint32_t& seconds);
// Seconds since 2000-01-01 back to "YYYY-MM-DD HH:MM:SS".
std::string timestamp_text(std::uint32_t seconds);

}  // namespace provctl
