/*
 * Words the tool's messages from a peer's text, leftover command-line words and refused import
 * rows. Each function builds its result from its arguments alone. Leftover words are shown only
 * where their form is that of an option or command name, and are otherwise counted or described;
 * refusals are grouped by kind so that one mistake on many rows stays short.
 */
#include "messages.h"

#include <unordered_map>

#include "text/text_util.h"

namespace provctl {

std::string escaped_for_log(std::string_view text) {
  // Each byte takes at most four; the rule cuts only at the end of its buffer.
  std::string out(text.size() * 4 + 1, '\0');
  // Three bytes get a buffer of 13: twelve and the closing zero, at which the next line cuts off
  // the unused rest.
  prov::escape_for_log(text, out.data(), out.size());
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string with_reply_hint(std::string_view error) {
  std::string text(error);
  if (error.substr(0, 6) == "NOAUTH") {
    text += " (give the password in REDIS_AUTH or with --password-file FILE)";
  }
  return text;
}

std::string unexpected_arguments_message(const std::vector<std::string>& words) {
  std::string options;
  std::size_t others = 0;
  for (const std::string& w : words) {
    // A lone - or -- names no option and is counted with the other words.
    if (w.size() >= 2 && w[0] == '-' && w != "--") {
      // "--name=value" shows its name; "-xVALUE" its letter.
      const std::string name = w[1] == '-' ? w.substr(0, w.find('=')) : w.substr(0, 2);
      options += (options.empty() ? "" : ", ") + name;
    } else {
      ++others;
    }
  }
  std::string text;
  if (!options.empty()) {
    const bool one = options.find(", ") == std::string::npos;
    text = std::string(one ? "unknown option " : "unknown options ") + options;
  }
  if (others > 0) {
    if (!text.empty()) text += ", and ";
    text += std::to_string(others) + (others == 1 ? " word that" : " words that") +
            " no option or command takes (not shown: it may be a password)";
  }
  // Only an empty list of words gets here without text.
  if (text.empty()) text = "unexpected arguments";
  return text + "; see provctl --help or provctl COMMAND --help";
}

std::string unknown_command_message(const std::vector<std::string>& words,
                                    const std::vector<std::string>& commands) {
  if (words.empty() || words[0].empty() || words[0][0] == '-') return {};
  const std::string& word = words[0];
  constexpr std::size_t kLongestShown = 32;
  // Length and letters must both fit: reprot is shown, abc123 is not.
  const bool command_like =
      word.size() <= kLongestShown &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string::npos;
  std::string text = command_like ? "unknown command '" + word + "'"
                                  : std::string("unknown command (not shown: it may be a password)");
  text += "; the commands are ";
  for (std::size_t i = 0; i < commands.size(); ++i) text += (i == 0 ? "" : ", ") + commands[i];
  return text;
}

std::vector<std::string> refusal_lines(const std::vector<Refusal>& refusals, std::size_t shown) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> seen;  // kind -> rows so far
  std::vector<std::string> kinds;                     // in order of first appearance
  for (const Refusal& r : refusals) {
    const std::string& kind = r.kind.empty() ? r.reason : r.kind;
    const std::size_t n = ++seen[kind];
    if (n == 1) kinds.push_back(kind);
    // The row is counted above even when it is not shown: 23 rows of one kind with shown at 20
    // give 20 lines, then one line that counts the other 3.
    if (n > shown) continue;
    std::string line = "line " + std::to_string(r.line) + ": ";
    if (!r.batch.empty()) line += "batch " + r.batch + ": ";
    out.push_back(line + r.reason);
  }
  // Walks kinds because the unordered map does not keep the order of insertion.
  for (const std::string& kind : kinds) {
    const std::size_t n = seen[kind];
    if (n <= shown) continue;
    const std::size_t rest = n - shown;
    out.push_back(std::to_string(rest) + (rest == 1 ? " more line" : " more lines") +
                  " refused for the same reason, not shown: " + kind);
  }
  return out;
}

}  // namespace provctl
