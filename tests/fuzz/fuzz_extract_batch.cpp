// extract_batch on arbitrary text with each build's letter: a serial or a keyword value
// taken from the text, within its 128 bytes, or nothing.
#include <cstdint>

#include "text/batch_extract.h"
#include "fuzz_check.h"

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
  const std::string text = fuzz::as_text(data + 1, size - 1);

  char out[prov::kBatchSize + 32];
  std::memset(out, 0, prov::kBatchSize);
  std::memset(out + prov::kBatchSize, fuzz::kGuard, 32);
  const int rc = prov::extract_batch(text.c_str(), out, letter);
  FUZZ_CHECK(fuzz::untouched(out + prov::kBatchSize, 32));
  const bool serial = has_serial(text, letter);
  if (rc == 0) {
    const std::size_t len = strnlen(out, prov::kBatchSize);
    FUZZ_CHECK(len >= 1 && len <= prov::kBatchSize - 1);
    if (serial) {
      // The serial rule runs first and always wins.
      FUZZ_CHECK(len == 15 && out[0] == letter);
      for (std::size_t i = 1; i < 15; ++i) FUZZ_CHECK(is_digit(out[i]));
      std::string lower = out;
      lower[0] = static_cast<char>(letter - 'A' + 'a');
      FUZZ_CHECK(text.find(out) != std::string::npos || text.find(lower) != std::string::npos);
    } else {
      for (std::size_t i = 0; i < len; ++i) FUZZ_CHECK(is_value_char(out[i]));
      FUZZ_CHECK(text.find(out) != std::string::npos);
    }
  } else {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(!serial);
  }

  return 0;
}
