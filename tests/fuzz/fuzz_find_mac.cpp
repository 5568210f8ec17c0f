// find_mac on arbitrary bytes: the colon form or nothing, never a byte outside it.
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "text/mac_text.h"

namespace {

// The result's 12 digits occur in the text in this order (any case, anything between).
bool digits_come_from(const std::string& text, const char* mac) {
  std::size_t pos = 0;
  for (int i = 0; i < 17; ++i) {
    if (mac[i] == ':') continue;
    while (pos < text.size() && fuzz::upper(text[pos]) != mac[i]) ++pos;
    if (pos == text.size()) return false;
    ++pos;
  }
  return true;
}

bool has_run_of_12(const std::string& text) {
  std::size_t run = 0;
  for (char c : text) {
    run = fuzz::is_hex(c) ? run + 1 : 0;
    if (run >= 12) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::as_bytes(data, size);
  const std::optional<prov::MacText> got = prov::find_mac(text);
  const bool explicit_mac = prov::has_explicit_mac(text);
  if (got) {
    FUZZ_CHECK(got->size == 17);
    FUZZ_CHECK(fuzz::is_colon_form(got->c_str()));
    for (std::size_t i = 17; i < got->bytes.size(); ++i) FUZZ_CHECK(got->bytes[i] == '\0');
    FUZZ_CHECK(digits_come_from(text, got->c_str()));
  } else {
    // An explicit MAC or a run of 12 digits is always found.
    FUZZ_CHECK(!explicit_mac);
    FUZZ_CHECK(!has_run_of_12(text));
  }
  return 0;
}
