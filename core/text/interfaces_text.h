// The pure rules of the ifupdown interfaces file: the two ways of finding the value after
// "hwaddress ether" in the file's bytes, and the rendering of a template. No file is
// touched here (interfaces_file.h reads and writes the files with these rules).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "text/fixed_text.h"

namespace prov {

inline constexpr std::size_t kCurrentMacSize = 64;  // whole-file reader's value: up to 63 bytes
inline constexpr std::size_t kLineMacSize = 32;     // line reader's value: up to 31 bytes
inline constexpr std::size_t kLineBufSize = 256;    // line reader's piece of a line
inline constexpr std::size_t kRenderSize = 1024;    // rendered interfaces text

using CurrentMacText = FixedText<kCurrentMacSize>;
using LineMacText = FixedText<kLineMacSize>;

// The keyword both rules look for.
inline constexpr std::string_view kHwaddressKeyword = "hwaddress ether";

// The MAC provisioners' rule, over the whole file (up to its first NUL): the value after
// the first keyword anywhere, after any spaces (0x20 only), up to '\n', ' ', '\t', '\r' or
// 63 bytes, exactly as found. None without the keyword or with an empty value.
std::optional<CurrentMacText> hw_mac_after_first_keyword(std::string_view file) noexcept;

// secretprov's rule, line by line in pieces of at most 255 bytes (a piece ends after a
// newline; a NUL ends what is seen of it): on the first piece holding the keyword and a
// newline after its value, the first run of bytes other than blank, tab, CR and LF after
// any blanks and tabs, of 1 to 31 bytes, upper-cased. Unlike the whole-file rule a tab
// may stand before the value, a value without its line end does not count, and a line
// whose value does not fit is passed over for the next one.
std::optional<LineMacText> hw_mac_on_first_whole_line(std::string_view file) noexcept;

// Renders tmpl (one "%s") with mac into out (size bytes): plain substitution, a '%' in mac
// comes out as it stands. The length of the text, or -1 when it would not fit or an
// argument is missing (out is then an empty text).
int render_interfaces_text(const char* tmpl, const char* mac, char* out, std::size_t size) noexcept;

}  // namespace prov
