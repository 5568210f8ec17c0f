// The options every board program takes before its own arguments: "--help" and
// "--version". A label never starts with "--", so neither can be a scan text; every other
// first argument keeps its meaning (a scan text, a path, macprov's "--monitor").
#pragma once

#include <string_view>

namespace prov {

enum class BoardOption {
  none,     // the program's own argument
  help,     // "--help"
  version,  // "--version"
};

BoardOption board_option(std::string_view word);

// What a board program's first argument asks of it: the text to print for "--help" or
// "--version", or nullptr when the program goes on with its own arguments.
const char* board_option_text(int argc, char** argv, const char* usage, const char* version_line);

}  // namespace prov
