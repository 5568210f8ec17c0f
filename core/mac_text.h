// Recognising, normalising and producing Ethernet MAC addresses in free text.
//
// All four operations work on NUL-terminated byte strings in caller-owned buffers,
// allocate nothing, print nothing and keep no state (reentrant). Hexadecimal digits are
// the ASCII 0-9, A-F, a-f only: no byte of a multi-byte UTF-8 sequence is ever one.
#pragma once

#include <cstddef>

namespace prov {

inline constexpr std::size_t kMacBufSize = 32;  // colon form: 17 characters and a NUL
inline constexpr std::size_t kRawMacSize = 13;  // raw form: 12 digits and a NUL
inline constexpr std::size_t kMacCandidateSize = 64;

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
