// Recognising, normalising and producing Ethernet MAC addresses in free text.
//
// The rules work on std::string_view and return their result by value (MacText, RawMac:
// fixed arrays that carry their size); they allocate nothing, print nothing and keep no
// state (reentrant). A caller holding a NUL-terminated text passes it as it stands (the
// view then ends at its NUL). Hexadecimal digits are the ASCII 0-9, A-F, a-f only: no
// byte of a multi-byte UTF-8 sequence is ever one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text/fixed_text.h"

namespace prov {

inline constexpr std::size_t kMacBufSize = 32;  // colon form: 17 characters and a NUL
inline constexpr std::size_t kRawMacSize = 13;  // raw form: 12 digits and a NUL
inline constexpr std::size_t kMacCandidateSize = 64;

using MacText = FixedText<kMacBufSize>;  // the upper-case colon form
using RawMac = FixedText<kRawMacSize>;   // 12 hex digits, in their case

// true when text contains six hex pairs joined by ':' or by '-' (one separator throughout).
bool has_explicit_mac(std::string_view text) noexcept;
// The 12 hex digits of text, skipping ':', '-' and ' ' anywhere; none for an empty text,
// any other byte, or a digit count other than 12.
std::optional<RawMac> raw_mac_digits(std::string_view text) noexcept;
// The upper-case colon form of the first 12 bytes of raw (hex digits, unchecked; a shorter
// raw leaves NULs in their place).
MacText colon_form_of(std::string_view raw) noexcept;
// A MAC in free text: colon pattern, dash pattern, keyword ("mac" quoted, MAC, mac, Mac)
// followed by ':' and a value, then the leftmost run of 12 hex digits.
std::optional<MacText> find_mac(std::string_view text) noexcept;
// true when text is exactly the colon form: six hex pairs (either case) joined by ':'.
bool is_colon_form_mac(std::string_view text) noexcept;
// The 48-bit number of an exact colon form (either case); none for anything else.
std::optional<std::uint64_t> colon_mac_number(std::string_view text) noexcept;
// true when every byte of text is a hex digit.
bool is_hex_text(std::string_view text) noexcept;

}  // namespace prov
