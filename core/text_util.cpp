#include "text_util.h"

namespace prov {

void to_upper_str(char* text) noexcept {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    // Byte arithmetic, not toupper(): the result must not depend on the locale.
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

}  // namespace prov
