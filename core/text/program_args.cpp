/*
 * Matches the first argument against the two option words by exact comparison and returns the
 * caller's own usage or version pointer, copying and printing nothing.
 */
#include "text/program_args.h"

namespace prov {

BoardOption board_option(std::string_view word) {
  if (word == "--help") return BoardOption::help;
  if (word == "--version") return BoardOption::version;
  return BoardOption::none;
}

const char* board_option_text(int argc, char** argv, const char* usage, const char* version_line) {
  if (argc < 2) return nullptr;
  switch (board_option(argv[1])) {
    case BoardOption::help:
      return usage;
    case BoardOption::version:
      return version_line;
    case BoardOption::none:
      break;
  }
  return nullptr;
}

}  // namespace prov
