// Recognising, normalising and producing Ethernet MAC addresses in free text.
//
// The rules work on std::string_view and return their result by value (MacText, RawMac:
// fixed arrays that carry their size); they allocate nothing, print nothing and keep no
// state (reentrant). The char-buffer functions after them are the same rules for callers
// holding NUL-terminated texts in caller-owned buffers. Hexadecimal digits are the ASCII
// 0-9, A-F, a-f only: no byte of a multi-byte UTF-8 sequence is ever one.
#pragma once

#include <cstddef>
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
// true when every byte of text is a hex digit.
bool is_hex_text(std::string_view text) noexcept;

// ---- the same rules over NUL-terminated texts and caller-owned buffers ----

// 1 when text contains six hex pairs joined by ':' or by '-' (one separator throughout),
// anywhere; 0 otherwise, and for a null text.
int has_explicit_mac_pattern(const char* text) noexcept;

// Collects the hex digits of text, skipping ':', '-' and ' ' anywhere. 0 with exactly 12
// digits (in their case) and a NUL in raw_out (at least kRawMacSize bytes); -1 for a null
// or empty text, any other byte, or a digit count other than 12 (raw_out then undefined).
int normalize_raw_mac(const char* text, char* raw_out) noexcept;

// Writes the first 12 characters of raw as the upper-case colon form into out (kMacBufSize
// bytes). raw must hold 12 hex digits (unchecked). 0, or -1 when an argument is null.
int format_mac_12_to_colon(const char* raw, char* out) noexcept;

// Finds a MAC in free text: colon pattern, dash pattern, keyword ("mac" quoted, MAC, mac,
// Mac) followed by ':' and a value, then the leftmost run of 12 hex digits. 0 with the
// upper-case colon form in mac_out (kMacBufSize bytes); -1 with mac_out untouched.
int extract_mac(const char* text, char* mac_out) noexcept;

// true when the first n bytes of text are all hex digits (a NUL among them is not one).
bool is_hex_digits(const char* text, std::size_t n) noexcept;

// true when text is exactly the colon form: six hex pairs (either case) joined by ':',
// 17 characters and nothing more.
bool is_colon_form_mac(const char* text) noexcept;

}  // namespace prov
