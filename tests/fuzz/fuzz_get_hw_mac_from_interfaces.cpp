// The whole-file rule on arbitrary file bytes, against a plain reading of it.
#include <cstdint>

#include "fuzz_check.h"
#include "text/interfaces_text.h"

namespace {

// The value, or "" when the reader must fail.
std::string reference(const std::string& text) {
  std::size_t p = text.find("hwaddress ether");
  if (p == std::string::npos) return "";
  p += 15;
  while (p < text.size() && text[p] == ' ') ++p;
  std::string value;
  while (p < text.size() && value.size() < 63 && text[p] != '\n' && text[p] != ' ' && text[p] != '\t' &&
         text[p] != '\r') {
    value += text[p++];
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto got = prov::hw_mac_after_first_keyword(file);
  // The file's text ends at its first NUL byte, as the rule's does.
  const std::string want = reference(fuzz::as_text(data, size));
  if (got) {
    FUZZ_CHECK(got->size < prov::kCurrentMacSize && got->bytes[got->size] == '\0');
    FUZZ_CHECK(!want.empty() && want == got->view());
  } else {
    FUZZ_CHECK(want.empty());
  }
  return 0;
}
