// Small text helpers shared by every module.
#pragma once

#include <string_view>

namespace prov {

// Upper-cases a NUL-terminated text in place: a to z become A to Z, every other byte stays
// (plain ASCII, independent of the locale). A null text is left alone.
void to_upper_str(char* text) noexcept;

// true when text holds a control byte (below 0x20, or 0x7F). Line breaks above all: in a
// MAC they would let whoever supplies it add lines to a file whose "up" lines ifupdown
// runs as root.
bool has_control_char(std::string_view text) noexcept;

}  // namespace prov
