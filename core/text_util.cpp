#include "text_util.h"

namespace prov {

void to_upper_str(char* text) noexcept {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    // Byte arithmetic, not toupper(): the result must not depend on the locale.
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

bool has_control_char(std::string_view text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace prov
