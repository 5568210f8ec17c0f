// raw_mac_digits against a plain reading of the rule: twelve digits and a NUL, or nothing.
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "text/mac_text.h"

namespace {

// The raw form, or "" when the text is not one.
std::string reference(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == '-' || c == ' ') continue;
    if (!fuzz::is_hex(c)) return "";
    digits += c;
  }
  return digits.size() == 12 ? digits : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::as_bytes(data, size);
  const std::optional<prov::RawMac> got = prov::raw_mac_digits(text);
  const std::string want = reference(text);
  if (got) {
    FUZZ_CHECK(got->size == 12 && got->bytes[12] == '\0');
    FUZZ_CHECK(want == got->view());
  } else {
    FUZZ_CHECK(want.empty());
  }
  return 0;
}
