// extract_mac on arbitrary text: the colon form or nothing, never a byte outside it.
#include <cstdint>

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
  const std::string text = fuzz::as_text(data, size);
  char out[prov::kMacBufSize];
  std::memset(out, fuzz::kGuard, sizeof out);
  const int rc = prov::extract_mac(text.c_str(), out);
  const bool explicit_mac = prov::has_explicit_mac_pattern(text.c_str()) == 1;
  if (rc == 0) {
    FUZZ_CHECK(fuzz::is_colon_form(out));
    FUZZ_CHECK(fuzz::untouched(out + 18, sizeof out - 18));
    FUZZ_CHECK(digits_come_from(text, out));
  } else {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(fuzz::untouched(out, sizeof out));
    // An explicit MAC or a run of 12 digits is always found.
    FUZZ_CHECK(!explicit_mac);
    FUZZ_CHECK(!has_run_of_12(text));
  }
  return 0;
}
