// find_batch on arbitrary bytes with each build's letter: a serial or a keyword value
// taken from the text, within its 128 bytes, or nothing.
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "text/batch_extract.h"

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// Whether text holds the letter (either case) followed by 14 digits.
bool has_serial(const std::string& text, char letter) {
  for (std::size_t i = 0; i + 15 <= text.size(); ++i) {
    if (fuzz::upper(text[i]) != letter) continue;
    std::size_t d = 1;
    while (d < 15 && is_digit(text[i + d])) ++d;
    if (d == 15) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr char kLetters[] = {'Q', 'X', 'K'};
  const char letter = kLetters[data[0] % 3];
  const std::string text = fuzz::as_bytes(data + 1, size - 1);

  const std::optional<prov::BatchText> got = prov::find_batch(text, letter);
  const bool serial = has_serial(text, letter);
  if (got) {
    const std::string_view out = got->view();
    const std::size_t len = out.size();
    FUZZ_CHECK(len >= 1 && len <= prov::kBatchSize - 1);
    FUZZ_CHECK(got->bytes[len] == '\0');
    if (serial) {
      // The serial rule runs first and always wins.
      FUZZ_CHECK(len == 15 && out[0] == letter);
      for (std::size_t i = 1; i < 15; ++i) FUZZ_CHECK(is_digit(out[i]));
      std::string lower(out);
      lower[0] = static_cast<char>(letter - 'A' + 'a');
      FUZZ_CHECK(text.find(out) != std::string::npos || text.find(lower) != std::string::npos);
    } else {
      for (std::size_t i = 0; i < len; ++i) FUZZ_CHECK(is_value_char(out[i]));
      FUZZ_CHECK(text.find(out) != std::string::npos);
    }
  } else {
    FUZZ_CHECK(!serial);
  }

  return 0;
}
