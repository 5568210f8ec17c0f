// normalize_raw_mac against a plain reading of the rule, and never a byte past raw_out's 13.
#include <cstdint>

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
  const std::string text = fuzz::as_text(data, size);
  char raw[prov::kRawMacSize + 19];
  std::memset(raw, fuzz::kGuard, sizeof raw);
  const int rc = prov::normalize_raw_mac(text.c_str(), raw);
  FUZZ_CHECK(fuzz::untouched(raw + prov::kRawMacSize, sizeof raw - prov::kRawMacSize));
  const std::string want = reference(text);
  if (rc == 0) {
    FUZZ_CHECK(raw[12] == '\0');
    FUZZ_CHECK(want == raw);
  } else {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(want.empty());
  }
  return 0;
}
