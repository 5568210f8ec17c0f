// The line reader on an arbitrary file, against a plain reading of its rule over the
// 255-byte pieces that its line buffer takes.
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "fuzz_temp_file.h"
#include "interfaces_file.h"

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
  static fuzz::TempFile file;
  const char* path = file.write(data, size);

  struct {
    char out[prov::kLineMacSize];
    char guard[32];
  } buf;
  std::memset(buf.out, fuzz::kGuard, sizeof buf.out);  // the reader clears it itself
  std::memset(buf.guard, fuzz::kGuard, sizeof buf.guard);
  const bool found = prov::get_hw_mac_by_line(path, buf.out);
  FUZZ_CHECK(fuzz::untouched(buf.guard, sizeof buf.guard));
  const auto want = reference(std::string(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(found == want.has_value());
  if (found) {
    FUZZ_CHECK(strnlen(buf.out, sizeof buf.out) < sizeof buf.out);
    FUZZ_CHECK(*want == buf.out);
  } else {
    for (char c : buf.out) FUZZ_CHECK(c == '\0');
  }
  return 0;
}
