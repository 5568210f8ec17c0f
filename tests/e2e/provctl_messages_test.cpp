// provctl's messages through the real program: each says what to do next and shows no
// value that may be a password.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using provtest::RedisServer;
using provtest::RunOptions;

// One run of provctl and what it must print. The parameterised test starts a Redis server that
// wants a password, swaps the placeholders in args and err for a real path and the real command
// list, runs the program and looks for err as a whole line. A separate test at the end checks the
// full output of one refused import.
struct MessageCase {
  const char* name;
  std::vector<std::string> args;  // "{csv}": a file of 30 rows with one mistake
  // Expected exit code: 1 when rows of the file are refused, 2 in the cases where the command line
  // is wrong or the password is missing.
  int status;
  std::string err;  // one line of standard error, whole
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its name
// and not as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

// The commands as provctl --help lists them, joined by ", ": what a mistyped command's line
// must list, whichever commands this build has.
std::string commands_in_help() {
  RunOptions o;
  o.args = {"--help"};
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  std::string list;
  const std::size_t at = r.out.find("\nSubcommands:\n");
  // Without the heading the list stays empty, and the caller's check of its first commands then
  // fails.
  if (at == std::string::npos) return list;
  // 14 is the length of the searched text, both newlines included, so start is the first character
  // under the heading.
  std::size_t start = at + 14;
  // An empty line ends the list: there nl equals start.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos && nl > start; start = nl + 1) {
    const std::string line = r.out.substr(start, nl - start);
    const std::size_t word = line.find_first_not_of(' ');
    // Takes the first word only: in "  import  text" word is 2, the next blank is at 8, and 6
    // characters are copied. With no blank after the name, substr stops at the end of the line.
    list += (list.empty() ? "" : ", ") + line.substr(word, line.find(' ', word) - word);
  }
  return list;
}

class ProvctlMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ProvctlMessages, SayWhatToDoNext) {
  const MessageCase& c = GetParam();
  RedisServer redis({"--requirepass", "hunter2"});
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  provtest::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before provctl reads it.
  std::ofstream(dir / "rows.csv") << "batch,mac\n"
                                  <<
      [] {
        std::string rows;
        // The leading blank is the mistake. Counting from 10 keeps the last MAC byte at two
        // digits, 10 to 39.
        for (int i = 0; i < 30; ++i)
          rows += " A" + std::to_string(i) + ",02:00:00:00:00:" + std::to_string(10 + i) + "\n";
        return rows;
      }();
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis.port())}};
  for (const auto& a : c.args) o.args.push_back(a == "{csv}" ? dir / "rows.csv" : a);
  // Only the import case gets the password; the check case must run without it to be answered with
  // NOAUTH.
  if (std::find(c.args.begin(), c.args.end(), "{csv}") != c.args.end()) o.env["REDIS_AUTH"] = "hunter2";
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  std::string want = c.err;
  if (const std::size_t at = want.find("{commands}"); at != std::string::npos) {
    const std::string commands = commands_in_help();
    // rfind from position 0 tests for a prefix, so further commands may follow these four.
    ASSERT_EQ(commands.rfind("import, check, report, watch", 0), 0U) << commands;
    want.replace(at, 10, commands);
  }
  EXPECT_EQ(r.exit_code, c.status) << r.err;
  // The added newlines make want match a complete line, even the first, while other lines may
  // stand around it.
  EXPECT_NE(("\n" + r.err).find("\n" + want + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProvctlMessages,
    ::testing::Values(
        MessageCase{
            "no password given",
            {"check"},
            2,
            "provctl: check: mapping service: HSCAN: NOAUTH Authentication required. (give the password "
            "in REDIS_AUTH or with --password-file FILE)"},
        MessageCase{"an unknown option with a password as its value",
                    {"--password=hunter2", "check"},
                    2,
                    "provctl: unknown option --password; see provctl --help or provctl COMMAND --help"},
        MessageCase{
            "a password typed after a command",
            {"check", "--auth", "hunter2"},
            2,
            "provctl: unknown option --auth, and 1 word that no option or command takes (not shown: it may "
            "be a password); see provctl --help or provctl COMMAND --help"},
        MessageCase{"a mistyped command",
                    {"reprot"},
                    2,
                    "provctl: unknown command 'reprot'; the commands are {commands}"},
        MessageCase{"a mistyped command after a global option, with its own options",
                    {"--profile", "b", "Chek", "--format", "json"},
                    2,
                    "provctl: unknown command 'Chek'; the commands are {commands}"},
        MessageCase{
            "a password where the command goes",
            {"hunter2", "--since", "2025-01-01"},
            2,
            "provctl: unknown command (not shown: it may be a password); the commands are {commands}"},
        MessageCase{"no command", {"--profile", "b"}, 2, "provctl: A subcommand is required"},
        MessageCase{"a word after an unknown option may be its value",
                    {"--password", "hunter2"},
                    2,
                    "provctl: A subcommand is required"},
        MessageCase{
            "a blank on every row: the first 20, then the count",
            {"import", "--dry-run", "{csv}"},
            1,
            "provctl: import: 10 more lines refused for the same reason, not shown: blanks around the "
            "batch number"}));

TEST(ProvctlMessages, ListTheFirstTwentyRowsOfARepeatedMistake) {
  RedisServer redis;
  if (!redis.available()) GTEST_SKIP() << redis.why_unavailable();
  provtest::TempDir dir;
  {
    // The inner block closes the file before the program runs.
    std::ofstream f(dir / "rows.csv");
    // The fixed part has 17 characters, so rows 0 to 9 have 18 and the later ones 19; both lengths
    // count as the same reason.
    for (int i = 0; i < 25; ++i) f << "Q1234567890123456" << i << ",02:00:00:00:01:" << 10 + i << "\n";
  }
  RunOptions o;
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis.port())}};
  o.args = {"import", dir / "rows.csv"};
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.err.substr(start, nl - start));
  // Twenty listed rows and one count. This must be an ASSERT, since lines[0] and lines[20] are
  // read below.
  ASSERT_EQ(lines.size(), 21U) << r.err;
  EXPECT_EQ(lines[0],
            "provctl: import: line 1: batch Q12345678901234560: a serial number has 15 characters (Q and 14 "
            "digits), this one has 18");
  EXPECT_EQ(
      lines[20],
      "provctl: import: 5 more lines refused for the same reason, not shown: a serial number of the wrong "
      "length");
  // All 25 refusals are counted here, though only 20 were listed.
  EXPECT_EQ(
      r.out,
      "pool batch_sn_mapping_qib: read 25, added 0, unchanged 0, replaced 0, refused 25 (nothing written)\n");
}

}  // namespace
