// The station tool's messages that say what to do next: the hint after a refusal of the
// mapping service, the line for words the command line does not take, and the import's
// refusals with a mistake repeated on every row shown a few times and then counted. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace provctl {

// A refused row of an import. kind groups the rows refused for the same mistake (the
// reason without the row's own values); empty: the reason itself.
struct Refusal {
  std::size_t line = 0;
  std::string batch;  // printable, may be empty
  std::string reason;
  std::string kind;
};

inline constexpr std::size_t kRefusalsShownPerKind = 20;

// A peer's text (a server's or a sentinel's) as a message may show it: through the core's
// one escaping rule (escape_for_log), so that no control byte reaches a terminal or the
// journal.
std::string escaped_for_log(std::string_view text);

// The text of a mapping service's error reply for a message, with what to do when the
// reply says so (a password is needed: NOAUTH).
std::string with_reply_hint(std::string_view error);

// The line for words of the command line that no command takes. Only option names are
// shown ("--name" without "=value", "-x" without what follows it): a word may be a
// password typed where none is taken.
std::string unexpected_arguments_message(const std::vector<std::string>& words);

// The line for a command line whose first word left over stands where the command goes
// (words as CLI11 leaves them, commands as the program has them): "unknown command
// 'reprot'; the commands are import, check, ...". The word is shown only when it is made of
// letters and '-' as a command's name is: any other word may be a password typed in the
// wrong place. Empty when the words do not begin with such a word (an unknown option may
// take the word after it as its value).
std::string unknown_command_message(const std::vector<std::string>& words,
                                    const std::vector<std::string>& commands);

// The lines of the refusals (sorted by line) without "provctl: import: ": each kind's
// first shown rows, then for each kind with more, in the order the kinds first appear,
// one line counting the rest.
std::vector<std::string> refusal_lines(const std::vector<Refusal>& refusals,
                                       std::size_t shown = kRefusalsShownPerKind);

}  // namespace provctl
