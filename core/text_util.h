// Small text helpers shared by every module.
#pragma once

namespace prov {

// Upper-cases a NUL-terminated text in place: a to z become A to Z, every other byte stays
// (plain ASCII, independent of the locale). A null text is left alone.
void to_upper_str(char* text) noexcept;

}  // namespace prov
