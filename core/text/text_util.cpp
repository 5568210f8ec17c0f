#include "text/text_util.h"

namespace prov {

bool has_control_char(std::string_view text) noexcept {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::size_t escape_for_log(std::string_view text, char* out, std::size_t size, HexDigits digits) noexcept {
  if (size == 0) return 0;
  const char* const hex = digits == HexDigits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::size_t n = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte >= 0x20 && byte < 0x7F && byte != '\\';
    const std::size_t need = plain ? 1 : 4;
    if (n + need >= size) break;
    if (plain) {
      out[n++] = c;
    } else {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = hex[byte >> 4];
      out[n++] = hex[byte & 0x0F];
    }
  }
  out[n] = '\0';
  return n;
}

}  // namespace prov
