#include "program_args.h"

namespace prov {

BoardOption board_option(std::string_view word) {
  if (word == "--help") return BoardOption::help;
  if (word == "--version") return BoardOption::version;
  if (word.size() > 2 && word.substr(0, 2) == "--") return BoardOption::unknown;
  return BoardOption::none;
}

int board_option_name_length(std::string_view word) {
  return static_cast<int>(word.substr(0, word.find('=')).size());
}

}  // namespace prov
