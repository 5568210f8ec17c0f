/*
 * Matches the whole word, case included, against the two option names.
 */
#include "program_args.h"

namespace prov {

BoardOption board_option(std::string_view word) {
  if (word == "--help") return BoardOption::help;
  if (word == "--version") return BoardOption::version;
  return BoardOption::none;
}

}  // namespace prov
