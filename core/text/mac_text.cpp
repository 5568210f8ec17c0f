#include "text/mac_text.h"

#include <optional>
#include <string_view>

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

// Byte arithmetic, not toupper(): the result must not depend on the locale.
constexpr char upper_of(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The leftmost windows of six hex pairs joined by ':' and by '-'. One pass over the text
// (scan texts are read on every scan and every mapping-service value): for each of the
// three positions modulo 3, count the "hh<sep>" units that end just before the current
// position; a hex pair there after five such units closes a window 15 bytes back.
// Windows may overlap, so the counts run on all three residues at once.
struct PairWindows {
  std::size_t colon = std::string_view::npos;
  std::size_t dash = std::string_view::npos;
};

// One step of the scan at position j, whose residue modulo 3 owns the two counts. True
// when the scan is over.
inline bool pair_step(std::string_view text, std::size_t j, unsigned& colon_units, unsigned& dash_units,
                      PairWindows& found, bool stop_at_first_of_either) noexcept {
  if (!is_hex(text[j]) || !is_hex(text[j + 1])) {
    colon_units = 0;
    dash_units = 0;
    return false;
  }
  if (colon_units >= 5) {
    found.colon = j - 15;
    return true;
  }
  if (dash_units >= 5 && found.dash == std::string_view::npos) {
    found.dash = j - 15;
    if (stop_at_first_of_either) return true;
  }
  const char sep = j + 2 < text.size() ? text[j + 2] : '\0';
  colon_units = sep == ':' ? colon_units + 1 : 0;
  dash_units = sep == '-' ? dash_units + 1 : 0;
  return false;
}

PairWindows find_pair_windows(std::string_view text, bool stop_at_first_of_either) noexcept {
  PairWindows found;
  if (text.size() < kColonFormLen) return found;
  unsigned colon_units[3] = {0, 0, 0};
  unsigned dash_units[3] = {0, 0, 0};
  // Positions j = 0 .. size - 2, three at a time so that each residue keeps its counts.
  const std::size_t last = text.size() - 2;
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
constexpr std::string_view kMacKeywords[] = {"\"mac\"", "MAC", "mac", "Mac"};

std::optional<MacText> from_keyword(std::string_view text, std::string_view keyword) noexcept {
  const std::size_t hit = text.find(keyword);
  if (hit == std::string_view::npos) return std::nullopt;
  // The colon need not follow the keyword directly ("MAC address: ...").
  std::size_t p = text.find(':', hit);
  if (p == std::string_view::npos) return std::nullopt;
  ++p;
  while (p < text.size() && (text[p] == ' ' || text[p] == '"')) ++p;
  std::size_t n = 0;
  while (n < kMacCandidateSize - 1 && p + n < text.size() &&
         (is_hex(text[p + n]) || text[p + n] == ':' || text[p + n] == '-')) {
    ++n;
  }
  const std::optional<RawMac> raw = raw_mac_digits(text.substr(p, n));
  if (!raw) return std::nullopt;
  return colon_form_of(raw->view());
}

std::optional<MacText> from_digit_run(std::string_view text) noexcept {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    run = is_hex(text[i]) ? run + 1 : 0;
    if (run == kRawDigits) return colon_form_of(text.substr(i + 1 - kRawDigits, kRawDigits));
  }
  return std::nullopt;
}

}  // namespace

bool has_explicit_mac(std::string_view text) noexcept {
  const PairWindows w = find_pair_windows(text, true);
  return w.colon != std::string_view::npos || w.dash != std::string_view::npos;
}

std::optional<RawMac> raw_mac_digits(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  RawMac raw;
  for (const char c : text) {
    if (c == ':' || c == '-' || c == ' ') continue;
    if (!is_hex(c) || raw.size == kRawDigits) return std::nullopt;
    raw.bytes[raw.size++] = c;
  }
  if (raw.size != kRawDigits) return std::nullopt;
  return raw;
}

MacText colon_form_of(std::string_view raw) noexcept {
  char work[kRawDigits] = {};
  for (std::size_t i = 0; i < kRawDigits && i < raw.size(); ++i) {
    work[i] = upper_of(raw[i]);
  }
  MacText mac;
  std::size_t o = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    if (k > 0) mac.bytes[o++] = ':';
    mac.bytes[o++] = work[2 * k];
    mac.bytes[o++] = work[2 * k + 1];
  }
  mac.size = o;
  return mac;
}

std::optional<MacText> find_mac(std::string_view text) noexcept {
  // A colon window anywhere wins over a dash window, even an earlier one.
  const PairWindows w = find_pair_windows(text, false);
  if (w.colon != std::string_view::npos) {
    MacText mac = MacText::cut_from(text.substr(w.colon, kColonFormLen));
    for (std::size_t i = 0; i < mac.size; ++i) mac.bytes[i] = upper_of(mac.bytes[i]);
    return mac;
  }
  if (w.dash != std::string_view::npos) {
    const std::optional<RawMac> raw = raw_mac_digits(text.substr(w.dash, kColonFormLen));
    if (raw) return colon_form_of(raw->view());
  }
  for (const std::string_view keyword : kMacKeywords) {
    std::optional<MacText> mac = from_keyword(text, keyword);
    if (mac) return mac;
  }
  return from_digit_run(text);
}

bool is_colon_form_mac(std::string_view text) noexcept {
  if (text.size() != kColonFormLen) return false;
  for (std::size_t i = 0; i < kColonFormLen; i += 3) {
    if (!is_hex(text[i]) || !is_hex(text[i + 1])) return false;
    if (i + 2 < kColonFormLen && text[i + 2] != ':') return false;
  }
  return true;
}

std::optional<std::uint64_t> colon_mac_number(std::string_view text) noexcept {
  if (!is_colon_form_mac(text)) return std::nullopt;
  std::uint64_t mac = 0;
  for (const char c : text) {
    if (c == ':') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    mac = (mac << 4) | static_cast<std::uint64_t>(v);
  }
  return mac;
}

bool is_hex_text(std::string_view text) noexcept {
  for (const char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

}  // namespace prov
