// The options every board program takes before its own arguments. A label never starts
// with "--", so a first word that does is an option, never a scan text or a path.
#pragma once

#include <string_view>

namespace prov {

enum class BoardOption {
  none,     // not an option: the program's own argument (a scan text, a path)
  help,     // "--help"
  version,  // "--version"
  unknown,  // any other word that starts with "--"
};

BoardOption board_option(std::string_view word);
// The length of an option's name: up to a '=', so that a value given with it is never
// shown.
int board_option_name_length(std::string_view word);

}  // namespace prov
