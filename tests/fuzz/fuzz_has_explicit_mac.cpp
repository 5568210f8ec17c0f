// has_explicit_mac against a plain reading of the rule: some 17-byte window is
// "hh:hh:hh:hh:hh:hh" or "hh-hh-hh-hh-hh-hh".
#include <cstdint>

#include "fuzz_check.h"
#include "text/mac_text.h"

namespace {

// Needs i + 17 <= text.size(), which reference ensures. One sep serves all five gaps, so a window
// mixing ':' and '-' fails for both.
bool window_has_shape(const std::string& text, std::size_t i, char sep) {
  static constexpr char kShape[] = "hh:hh:hh:hh:hh:hh";
  for (std::size_t k = 0; k < 17; ++k) {
    const char c = text[i + k];
    if (kShape[k] == 'h' ? !fuzz::is_hex(c) : c != sep) return false;
  }
  return true;
}

bool reference(const std::string& text) {
  for (std::size_t i = 0; i + 17 <= text.size(); ++i) {
    if (window_has_shape(text, i, ':') || window_has_shape(text, i, '-')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes after a NUL are kept, so a MAC behind one counts for both sides of the comparison.
  const std::string text = fuzz::as_bytes(data, size);
  FUZZ_CHECK(prov::has_explicit_mac(text) == reference(text));
  return 0;
}
