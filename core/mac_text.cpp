#include "mac_text.h"

#include <cstring>

#include "text_util.h"

namespace prov {
namespace {

constexpr std::size_t kColonFormLen = 17;
constexpr std::size_t kRawDigits = 12;

// A table, not isxdigit(): the answer must not depend on the locale, and no byte of a
// UTF-8 sequence may ever count as a digit.
struct HexTable {
  bool hex[256] = {};
  constexpr HexTable() {
    for (int c = '0'; c <= '9'; ++c) hex[c] = true;
    for (int c = 'A'; c <= 'F'; ++c) hex[c] = true;
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = true;
  }
};
constexpr HexTable kHex;

constexpr bool is_hex(char c) noexcept {
  return kHex.hex[static_cast<unsigned char>(c)];
}

// The leftmost windows of six hex pairs joined by ':' and by '-'. One pass over the text
// (scan texts are read on every scan and every mapping-service value): for each of the
// three positions modulo 3, count the "hh<sep>" units that end just before the current
// position; a hex pair there after five such units closes a window 15 bytes back.
// Windows may overlap, so the counts run on all three residues at once.
struct PairWindows {
  const char* colon = nullptr;
  const char* dash = nullptr;
};

// One step of the scan at position j, whose residue modulo 3 owns the two counts. True
// when the scan is over.
inline bool pair_step(const char* text, std::size_t j, unsigned& colon_units, unsigned& dash_units,
                      PairWindows& found, bool stop_at_first_of_either) noexcept {
  if (!is_hex(text[j]) || !is_hex(text[j + 1])) {
    colon_units = 0;
    dash_units = 0;
    return false;
  }
  if (colon_units >= 5) {
    found.colon = text + j - 15;
    return true;
  }
  if (dash_units >= 5 && found.dash == nullptr) {
    found.dash = text + j - 15;
    if (stop_at_first_of_either) return true;
  }
  // text[j + 2] is at most the terminating NUL here.
  const char sep = text[j + 2];
  colon_units = sep == ':' ? colon_units + 1 : 0;
  dash_units = sep == '-' ? dash_units + 1 : 0;
  return false;
}

PairWindows find_pair_windows(const char* text, std::size_t len, bool stop_at_first_of_either) noexcept {
  PairWindows found;
  if (len < kColonFormLen) return found;
  unsigned colon_units[3] = {0, 0, 0};
  unsigned dash_units[3] = {0, 0, 0};
  // Positions j = 0 .. len - 2, three at a time so that each residue keeps its counts.
  const std::size_t last = len - 2;
  for (std::size_t j = 0; j <= last; j += 3) {
    if (pair_step(text, j, colon_units[0], dash_units[0], found, stop_at_first_of_either)) return found;
    if (j + 1 > last) break;
    if (pair_step(text, j + 1, colon_units[1], dash_units[1], found, stop_at_first_of_either)) return found;
    if (j + 2 > last) break;
    if (pair_step(text, j + 2, colon_units[2], dash_units[2], found, stop_at_first_of_either)) return found;
  }
  return found;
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

int from_digit_run(const char* text, std::size_t len, char* mac_out) noexcept {
  std::size_t run = 0;
  for (std::size_t i = 0; i < len; ++i) {
    run = is_hex(text[i]) ? run + 1 : 0;
    if (run == kRawDigits) return format_mac_12_to_colon(text + i + 1 - kRawDigits, mac_out);
  }
  return -1;
}

}  // namespace

int has_explicit_mac_pattern(const char* text) noexcept {
  if (text == nullptr) return 0;
  const PairWindows w = find_pair_windows(text, std::strlen(text), true);
  return (w.colon != nullptr || w.dash != nullptr) ? 1 : 0;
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
  // A colon window anywhere wins over a dash window, even an earlier one.
  const std::size_t len = std::strlen(text);
  const PairWindows w = find_pair_windows(text, len, false);
  if (w.colon != nullptr) {
    std::memcpy(mac_out, w.colon, kColonFormLen);
    mac_out[kColonFormLen] = '\0';
    to_upper_str(mac_out);
    return 0;
  }
  if (w.dash != nullptr) {
    char candidate[kMacCandidateSize] = {};
    std::memcpy(candidate, w.dash, kColonFormLen);
    char raw[kRawMacSize];
    if (normalize_raw_mac(candidate, raw) == 0) return format_mac_12_to_colon(raw, mac_out);
  }
  for (const char* keyword : kMacKeywords) {
    if (from_keyword(text, keyword, mac_out) == 0) return 0;
  }
  return from_digit_run(text, len, mac_out);
}

bool is_hex_digits(const char* text, std::size_t n) noexcept {
  if (text == nullptr) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_hex(text[i])) return false;
  }
  return true;
}

bool is_colon_form_mac(const char* text) noexcept {
  if (text == nullptr || std::strlen(text) != kColonFormLen) return false;
  for (std::size_t i = 0; i < kColonFormLen; i += 3) {
    if (!is_hex(text[i]) || !is_hex(text[i + 1])) return false;
    if (i + 2 < kColonFormLen && text[i + 2] != ':') return false;
  }
  return true;
}

}  // namespace prov
