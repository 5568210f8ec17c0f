#include "text/audit_text.h"

#include <cstdio>
#include <limits>

namespace prov {

int format_cst_timestamp(std::time_t unix_seconds, char* out) noexcept {
  out[0] = '\0';
  // Seconds plus eight hours broken down as UTC: the stamp reads as China Standard Time
  // whatever zone the board or the server is set to.
  if (unix_seconds > std::numeric_limits<std::time_t>::max() - kChinaStandardTimeOffset) return -1;
  const std::time_t shifted = unix_seconds + kChinaStandardTimeOffset;
  std::tm parts{};
  if (gmtime_r(&shifted, &parts) == nullptr) return -1;
  if (std::strftime(out, kAuditTimestampSize, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

void build_audit_record(const char* ts, const char* batch, const char* mac, const char* note,
                        char* out) noexcept {
  const bool has_note = note != nullptr && note[0] != '\0';
  // snprintf cuts at kAuditRecordSize - 1 bytes: a record is never refused for its length.
  std::snprintf(out, kAuditRecordSize, "ts_cn=%s batch=%s mac=%s%s%s", ts, batch, mac,
                has_note ? " note=" : "", has_note ? note : "");
}

}  // namespace prov
