#include "mac_text.h"

#include <cstring>

#include "text_util.h"

namespace prov {
namespace {

constexpr std::size_t kColonFormLen = 17;
constexpr std::size_t kRawDigits = 12;

// Byte tests, not isxdigit(): the answer must not depend on the locale, and no byte of a
// UTF-8 sequence may ever count as a digit.
constexpr bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool window_matches(const char* w, char sep) noexcept {
  for (std::size_t k = 0; k < 6; ++k) {
    if (!is_hex(w[3 * k]) || !is_hex(w[3 * k + 1])) return false;
    if (k < 5 && w[3 * k + 2] != sep) return false;
  }
  return true;
}

// Start of the leftmost 17-character window of six hex pairs joined by sep, or nullptr.
const char* find_pair_window(const char* text, std::size_t len, char sep) noexcept {
  if (len < kColonFormLen) return nullptr;
  for (std::size_t i = 0; i + kColonFormLen <= len; ++i) {
    if (window_matches(text + i, sep)) return text + i;
  }
  return nullptr;
}

// The MAC keywords in the order they are tried: a quoted JSON member name first, so that
// '{"mac":...}' is read through its own colon.
constexpr const char* kMacKeywords[] = {"\"mac\"", "MAC", "mac", "Mac"};

int from_keyword(const char* text, const char* keyword, char* mac_out) noexcept {
  const char* hit = std::strstr(text, keyword);
  if (hit == nullptr) return -1;
  // The colon need not follow the keyword directly ("MAC address: ...").
  const char* p = std::strchr(hit, ':');
  if (p == nullptr) return -1;
  ++p;
  while (*p == ' ' || *p == '"') ++p;

  char candidate[kMacCandidateSize] = {};
  std::size_t n = 0;
  while (n < kMacCandidateSize - 1 && (is_hex(*p) || *p == ':' || *p == '-')) {
    candidate[n++] = *p++;
  }
  char raw[kRawMacSize];
  if (normalize_raw_mac(candidate, raw) != 0) return -1;
  return format_mac_12_to_colon(raw, mac_out);
}

int from_digit_run(const char* text, char* mac_out) noexcept {
  std::size_t run = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    run = is_hex(*p) ? run + 1 : 0;
    if (run == kRawDigits) return format_mac_12_to_colon(p + 1 - kRawDigits, mac_out);
  }
  return -1;
}

}  // namespace

int has_explicit_mac_pattern(const char* text) noexcept {
  if (text == nullptr) return 0;
  const std::size_t len = std::strlen(text);
  if (find_pair_window(text, len, ':') != nullptr) return 1;
  if (find_pair_window(text, len, '-') != nullptr) return 1;
  return 0;
}

int normalize_raw_mac(const char* text, char* raw_out) noexcept {
  if (text == nullptr || raw_out == nullptr || *text == '\0') return -1;
  std::size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ':' || *p == '-' || *p == ' ') continue;
    if (!is_hex(*p) || n == kRawDigits) return -1;
    raw_out[n++] = *p;
  }
  if (n != kRawDigits) return -1;
  raw_out[n] = '\0';
  return 0;
}

int format_mac_12_to_colon(const char* raw, char* out) noexcept {
  if (raw == nullptr || out == nullptr) return -1;
  // The input is unchecked by contract; still never read past its terminating NUL.
  char work[kRawDigits + 1] = {};
  for (std::size_t i = 0; i < kRawDigits && raw[i] != '\0'; ++i) work[i] = raw[i];
  to_upper_str(work);

  std::size_t o = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    if (k > 0) out[o++] = ':';
    out[o++] = work[2 * k];
    out[o++] = work[2 * k + 1];
  }
  out[o] = '\0';
  return 0;
}

int extract_mac(const char* text, char* mac_out) noexcept {
  if (text == nullptr || mac_out == nullptr) return -1;
  const std::size_t len = std::strlen(text);

  if (const char* w = find_pair_window(text, len, ':'); w != nullptr) {
    std::memcpy(mac_out, w, kColonFormLen);
    mac_out[kColonFormLen] = '\0';
    to_upper_str(mac_out);
    return 0;
  }
  if (const char* w = find_pair_window(text, len, '-'); w != nullptr) {
    char candidate[kMacCandidateSize] = {};
    std::memcpy(candidate, w, kColonFormLen);
    char raw[kRawMacSize];
    if (normalize_raw_mac(candidate, raw) == 0) return format_mac_12_to_colon(raw, mac_out);
  }
  for (const char* keyword : kMacKeywords) {
    if (from_keyword(text, keyword, mac_out) == 0) return 0;
  }
  return from_digit_run(text, mac_out);
}

}  // namespace prov
