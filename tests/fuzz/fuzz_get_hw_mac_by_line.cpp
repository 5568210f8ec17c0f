// The line rule on arbitrary file bytes, against a plain reading of it over the 255-byte
// pieces that a line buffer takes.
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "text/interfaces_text.h"

namespace {

std::optional<std::string> reference(const std::string& file) {
  std::size_t pos = 0;
  while (pos < file.size()) {
    // One piece: up to and including a newline, at most 255 bytes; it reads as a C text.
    std::size_t end = pos;
    while (end < file.size() && end - pos < 255) {
      if (file[end++] == '\n') break;
    }
    std::string piece = file.substr(pos, end - pos);
    pos = end;
    piece.resize(std::min(piece.size(), piece.find('\0')));

    const std::size_t keyword = piece.find("hwaddress ether");
    if (keyword == std::string::npos) continue;
    // The value: the first run of bytes other than blank, tab, CR and LF after the keyword
    // and any blanks and tabs, on a whole line.
    const std::size_t start = piece.find_first_not_of(" \t", keyword + 15);
    if (start == std::string::npos || piece.find('\n', start) == std::string::npos) continue;
    const std::size_t n = piece.find_first_of(" \t\r\n", start) - start;
    if (n < 1 || n > 31) continue;
    std::string value = piece.substr(start, n);
    for (char& c : value) c = fuzz::upper(c);
    return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto got = prov::hw_mac_on_first_whole_line(file);
  const auto want = reference(std::string(file));
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) {
    FUZZ_CHECK(got->size < prov::kLineMacSize && got->bytes[got->size] == '\0');
    FUZZ_CHECK(*want == got->view());
  }
  return 0;
}
