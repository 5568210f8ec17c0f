/*
 * Splits one audit line into its fields from left to right, giving up at the first part that does
 * not fit, and converts its time to a count of seconds and back. The parser hands the fixed-width
 * time to timestamp_seconds, which reads the digit groups, checks their ranges and counts days
 * with days_from_civil. timestamp_text runs the same calendar arithmetic backwards. No state is
 * kept between calls.
 */
#include "audit_record.h"

#include <cstdio>

namespace provctl {

namespace {

// The caller must have checked that s reaches from + n, as nothing here does; out is written only
// on success.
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
  // Years are counted from March, so a leap day falls at the end: 2000-01-01 becomes year 1999,
  // day 306, and the result is 10957.
  y -= m <= 2 ? 1 : 0;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr long kDays2000 = 10957;  // 2000-01-01 since 1970-01-01

}  // namespace

bool timestamp_seconds(std::string_view ts, std::uint32_t& seconds) {
  if (ts.size() != kTimestampLength || ts[4] != '-' || ts[7] != '-' || ts[10] != ' ' || ts[13] != ':' ||
      ts[16] != ':') {
    return false;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(ts, 0, 4, y) || !digits(ts, 5, 2, mo) || !digits(ts, 8, 2, d) || !digits(ts, 11, 2, h) ||
      !digits(ts, 14, 2, mi) || !digits(ts, 17, 2, s)) {
    return false;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The year limit keeps the count within 32 bits: the end of 2135 is about 4.2917e9 seconds,
  // below 2^32. Second 60 is let through and gives the same count as second 0 of the next minute.
  if (y < 2000 || y > 2135 || mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 ||
      s > 60) {
    return false;
  }
  const long days = days_from_civil(y, mo, d) - kDays2000;
  seconds = static_cast<std::uint32_t>(days * 86400L + h * 3600L + mi * 60L + s);
  return true;
}

std::string timestamp_text(std::uint32_t seconds) {
  long z = static_cast<long>(seconds / 86400U) + kDays2000 + 719468;
  const long era = z / 146097;
  const long doe = z - era * 146097;
  // Takes out the leap days before dividing, so that the last day of a leap year does not spill
  // into the next.
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month from March, 0 to 11: day 306 gives 10, which is January, and the year then goes up by
  // one.
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const unsigned rest = seconds % 86400U;
  char out[32];
  std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld %02u:%02u:%02u", y, m, d, rest / 3600, rest / 60 % 60,
                rest % 60);
  return out;
}

std::optional<AuditRecord> parse_audit_record(std::string_view text) {
  constexpr std::string_view kTs = "ts_cn=";
  constexpr std::string_view kBatch = " batch=";
  constexpr std::string_view kMac = " mac=";
  constexpr std::string_view kNote = " note=";
  if (text.size() > kMaxRecordLength) return std::nullopt;
  // The length test must come before the substr calls below, which throw when they start past the
  // end.
  if (text.substr(0, kTs.size()) != kTs || text.size() < kTs.size() + kTimestampLength) return std::nullopt;
  AuditRecord r;
  r.ts = text.substr(kTs.size(), kTimestampLength);
  if (!timestamp_seconds(r.ts, r.seconds)) return std::nullopt;
  std::string_view rest = text.substr(kTs.size() + kTimestampLength);
  if (rest.substr(0, kBatch.size()) != kBatch) return std::nullopt;
  rest.remove_prefix(kBatch.size());
  // Position 0 means an empty batch.
  const std::size_t mac_at = rest.find(kMac);
  if (mac_at == std::string_view::npos || mac_at == 0 || mac_at > kMaxRecordBatch) return std::nullopt;
  r.batch = rest.substr(0, mac_at);
  if (r.batch.find(' ') != std::string_view::npos || has_control(r.batch)) return std::nullopt;
  rest.remove_prefix(mac_at + kMac.size());
  // The first " note=" ends the MAC; a later one stays part of the note.
  const std::size_t note_at = rest.find(kNote);
  r.mac_text = rest.substr(0, note_at);
  if (note_at != std::string_view::npos) {
    r.note = rest.substr(note_at + kNote.size());
    if (r.note.empty()) return std::nullopt;  // the boards write no empty note
  }
  if (!mac_from_colon(r.mac_text, r.mac)) return std::nullopt;
  return r;
}

}  // namespace provctl
