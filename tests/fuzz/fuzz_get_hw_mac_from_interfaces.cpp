// The whole-file reader on an arbitrary file, against a plain reading of its rule.
#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_temp_file.h"
#include "interfaces_file.h"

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
  static fuzz::TempFile file;
  const char* path = file.write(data, size);

  struct {
    char out[prov::kCurrentMacSize];
    char guard[32];
  } buf;
  std::memset(buf.out, 0, sizeof buf.out);
  std::memset(buf.guard, fuzz::kGuard, sizeof buf.guard);
  const int rc = prov::get_hw_mac_from_interfaces(path, buf.out);
  FUZZ_CHECK(fuzz::untouched(buf.guard, sizeof buf.guard));
  // The file's text ends at its first NUL byte, as the reader's does.
  const std::string want = reference(fuzz::as_text(data, size));
  if (rc == 0) {
    FUZZ_CHECK(strnlen(buf.out, sizeof buf.out) < sizeof buf.out);
    FUZZ_CHECK(!want.empty() && want == buf.out);
  } else {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(want.empty());
    FUZZ_CHECK(buf.out[0] == '\0');
  }
  return 0;
}
