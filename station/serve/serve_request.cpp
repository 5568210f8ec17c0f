/*
 * Validates text without repairing it: valid_utf8 accepts only well-formed UTF-8, and
 * parse_records_query turns the optional limit and before parameters into a RecordsQuery, or sets
 * error and returns nullopt.
 */
#include "serve_request.h"

namespace provctl::serve {

namespace {

// A decimal number of at most 19 digits, no sign, no blanks.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so value cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1FU;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0FU;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07U;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;  // cut short
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0U) != 0x80U) return false;
      cp = (cp << 6) | (d & 0x3FU);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // below 0x800, and ED A0 80 to 0xD800.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<RecordsQuery> parse_records_query(const std::optional<std::string>& limit,
                                                const std::optional<std::string>& before,
                                                std::string& error) {
  // An absent parameter leaves the default in q; one that is present but empty is refused.
  RecordsQuery q;
  if (limit) {
    std::uint64_t v = 0;
    if (!parse_decimal(*limit, v) || v < 1 || v > kRecordsMax) {
      error = "limit must be a number from 1 to " + std::to_string(kRecordsMax);
      return std::nullopt;
    }
    q.limit = static_cast<std::size_t>(v);
  }
  if (before) {
    std::uint64_t v = 0;
    if (!parse_decimal(*before, v)) {
      error = "before must be a cursor as given in next";
      return std::nullopt;
    }
    q.before = v;
  }
  return q;
}

}  // namespace provctl::serve
