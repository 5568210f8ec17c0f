// Invariant checks of the fuzz targets: a broken one prints what broke and aborts, which
// libFuzzer reports as a crash together with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

// The fuzz input as it came, every byte of it (NULs too): for the rules over views.
inline std::string as_bytes(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The fuzz input as a C text: it ends at the first NUL byte, as a scan text would.
inline std::string as_text(const unsigned char* data, std::size_t size) {
  std::string s = as_bytes(data, size);
  const std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

inline bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Six pairs of upper-case hex digits joined by ':' and a NUL.
inline bool is_colon_form(const char* m) {
  for (int i = 0; i < 17; ++i) {
    if (i % 3 == 2 ? m[i] != ':' : !is_upper_hex(m[i])) return false;
  }
  return m[17] == '\0';
}

inline char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace fuzz
