#include "text/audit_text.h"

#include <cstdio>
#include <limits>

#include "text/mac_text.h"
#include "text/text_util.h"

namespace prov {

namespace {

bool digits(std::string_view s, std::size_t from, std::size_t n, int& out) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr long kDays2000 = 10957;               // 2000-01-01 since 1970-01-01
constexpr std::time_t kUnixAt2000 = 946684800;  // the same in seconds

}  // namespace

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

bool timestamp_seconds(std::string_view ts, std::uint32_t& seconds) noexcept {
  if (ts.size() != kAuditTimestampLength || ts[4] != '-' || ts[7] != '-' || ts[10] != ' ' || ts[13] != ':' ||
      ts[16] != ':') {
    return false;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(ts, 0, 4, y) || !digits(ts, 5, 2, mo) || !digits(ts, 8, 2, d) || !digits(ts, 11, 2, h) ||
      !digits(ts, 14, 2, mi) || !digits(ts, 17, 2, s)) {
    return false;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 2000 || y > 2135 || mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 ||
      s > 60) {
    return false;
  }
  const long days = days_from_civil(y, mo, d) - kDays2000;
  seconds = static_cast<std::uint32_t>(days * 86400L + h * 3600L + mi * 60L + s);
  return true;
}

AuditTimeText timestamp_text(std::uint32_t seconds) noexcept {
  const long z = static_cast<long>(seconds / 86400U) + kDays2000 + 719468;
  const long era = z / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const unsigned rest = seconds % 86400U;
  AuditTimeText out;
  const int n = std::snprintf(out.bytes.data(), out.bytes.size(), "%04ld-%02ld-%02ld %02u:%02u:%02u", y, m, d,
                              rest / 3600, rest / 60 % 60, rest % 60);
  out.size = n > 0 ? static_cast<std::size_t>(n) : 0;
  return out;
}

std::uint32_t record_clock(std::time_t unix_time) noexcept {
  const std::time_t s = unix_time + kChinaStandardTimeOffset - kUnixAt2000;
  return s < 0 ? 0 : static_cast<std::uint32_t>(s);
}

std::optional<AuditRecord> parse_audit_record(std::string_view text) noexcept {
  constexpr std::string_view kTs = "ts_cn=";
  constexpr std::string_view kBatch = " batch=";
  constexpr std::string_view kMac = " mac=";
  constexpr std::string_view kNote = " note=";
  if (text.size() > kMaxAuditRecordLength) return std::nullopt;
  if (text.substr(0, kTs.size()) != kTs || text.size() < kTs.size() + kAuditTimestampLength) {
    return std::nullopt;
  }
  AuditRecord r;
  r.ts = text.substr(kTs.size(), kAuditTimestampLength);
  if (!timestamp_seconds(r.ts, r.seconds)) return std::nullopt;
  std::string_view rest = text.substr(kTs.size() + kAuditTimestampLength);
  if (rest.substr(0, kBatch.size()) != kBatch) return std::nullopt;
  rest.remove_prefix(kBatch.size());
  const std::size_t mac_at = rest.find(kMac);
  if (mac_at == std::string_view::npos || mac_at == 0 || mac_at > kMaxAuditBatch) return std::nullopt;
  r.batch = rest.substr(0, mac_at);
  if (r.batch.find(' ') != std::string_view::npos || has_control_char(r.batch)) return std::nullopt;
  rest.remove_prefix(mac_at + kMac.size());
  const std::size_t note_at = rest.find(kNote);
  r.mac_text = rest.substr(0, note_at);
  if (note_at != std::string_view::npos) {
    r.note = rest.substr(note_at + kNote.size());
    if (r.note.empty()) return std::nullopt;  // the boards write no empty note
  }
  const std::optional<std::uint64_t> mac = colon_mac_number(r.mac_text);
  if (!mac) return std::nullopt;
  r.mac = *mac;
  return r;
}

}  // namespace prov
