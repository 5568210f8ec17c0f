// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/fixed_text.h"

namespace prov {

// text with a to z as A to Z, every other byte as it was (plain ASCII, independent of
// the locale: byte arithmetic, not toupper()).
template <std::size_t N>
FixedText<N> upper_cased(FixedText<N> text) noexcept {
  for (std::size_t i = 0; i < text.size; ++i) {
    const char c = text.bytes[i];
    if (c >= 'a' && c <= 'z') text.bytes[i] = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// true when text holds a control byte (below 0x20, or 0x7F). Line breaks above all: in a
// MAC they would let whoever supplies it add lines to a file whose "up" lines ifupdown
// runs as root.
bool has_control_char(std::string_view text) noexcept;

enum class HexDigits { lower, upper };

// text as it may go to a terminal or the journal: every byte outside the printable ASCII
// range (control bytes, DEL, bytes of 0x80 and above) and the backslash itself as "\xNN",
// into out (size bytes, always terminated; cut at a whole escape when it does not fit).
// Peer-supplied names (a host a sentinel gives) are printed through it, so that they
// cannot add lines to a log or drive the operator's terminal. The boards' messages write
// the escapes' digits in lower case, the station's reports in upper case. The bytes
// written, the NUL not counted.
std::size_t escape_for_log(std::string_view text, char* out, std::size_t size,
                           HexDigits digits = HexDigits::lower) noexcept;

}  // namespace prov
