#include "text/interfaces_text.h"

#include <cstring>

namespace prov {
namespace {

constexpr bool ends_value(char c) noexcept {
  return c == '\n' || c == ' ' || c == '\t' || c == '\r';
}

char upper_of(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// What a line-buffered read of at most kLineBufSize - 1 bytes sees of the piece that
// starts at pos: through the first newline, then cut at its first NUL. next is where the
// following piece starts.
std::string_view next_piece(std::string_view file, std::size_t pos, std::size_t* next) noexcept {
  std::size_t end = pos;
  while (end < file.size() && end - pos < kLineBufSize - 1) {
    if (file[end++] == '\n') break;
  }
  *next = end;
  std::string_view piece = file.substr(pos, end - pos);
  const std::size_t nul = piece.find('\0');
  return nul == std::string_view::npos ? piece : piece.substr(0, nul);
}

std::optional<LineMacText> value_on_piece(std::string_view piece) noexcept {
  const std::size_t keyword = piece.find(kHwaddressKeyword);
  if (keyword == std::string_view::npos) return std::nullopt;
  std::size_t start = keyword + kHwaddressKeyword.size();
  while (start < piece.size() && (piece[start] == ' ' || piece[start] == '\t')) ++start;
  if (piece.find('\n', start) == std::string_view::npos) return std::nullopt;  // no whole line
  std::size_t n = 0;
  while (!ends_value(piece[start + n])) ++n;  // the newline found above bounds this
  if (n < 1 || n > LineMacText::kCapacity) return std::nullopt;
  LineMacText value = LineMacText::cut_from(piece.substr(start, n));
  for (std::size_t i = 0; i < value.size; ++i) value.bytes[i] = upper_of(value.bytes[i]);
  return value;
}

}  // namespace

std::optional<CurrentMacText> hw_mac_after_first_keyword(std::string_view file) noexcept {
  const std::size_t nul = file.find('\0');
  if (nul != std::string_view::npos) file = file.substr(0, nul);
  const std::size_t keyword = file.find(kHwaddressKeyword);
  if (keyword == std::string_view::npos) return std::nullopt;
  std::size_t p = keyword + kHwaddressKeyword.size();
  while (p < file.size() && file[p] == ' ') ++p;  // spaces only: a tab ends the value before it starts
  std::size_t n = 0;
  while (n < CurrentMacText::kCapacity && p + n < file.size() && !ends_value(file[p + n])) ++n;
  if (n == 0) return std::nullopt;
  return CurrentMacText::cut_from(file.substr(p, n));
}

std::optional<LineMacText> hw_mac_on_first_whole_line(std::string_view file) noexcept {
  std::size_t pos = 0;
  while (pos < file.size()) {
    std::size_t next = 0;
    const std::string_view piece = next_piece(file, pos, &next);
    pos = next;
    std::optional<LineMacText> value = value_on_piece(piece);
    if (value) return value;
  }
  return std::nullopt;
}

int render_interfaces_text(const char* tmpl, const char* mac, char* out, std::size_t size) noexcept {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (tmpl == nullptr || mac == nullptr) return -1;
  // Plain substitution, not printf: the template is data, and a '%' in the MAC text must
  // come out as it stands.
  const char* slot = std::strstr(tmpl, "%s");
  if (slot == nullptr) return -1;
  const std::size_t head = static_cast<std::size_t>(slot - tmpl);
  const std::size_t mac_len = std::strlen(mac);
  const std::size_t tail = std::strlen(slot + 2);
  const std::size_t total = head + mac_len + tail;
  if (total >= size) return -1;
  std::memcpy(out, tmpl, head);
  std::memcpy(out + head, mac, mac_len);
  std::memcpy(out + head + mac_len, slot + 2, tail);
  out[total] = '\0';
  return static_cast<int>(total);
}

}  // namespace prov
