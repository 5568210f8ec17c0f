// The station tool's messages that say what to do next: the hint after NOAUTH, unknown
// options named without their values, the batch rules' reasons for blanks and a serial of
// the wrong length, a mistake repeated on every row counted after its first lines, a
// mistyped command named with the commands there are, and the other profiles' keys that
// hold data where a command found its own empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages.h"
#include "other_profiles.h"
#include "value_rules.h"

namespace {

using provctl::Refusal;

// Pins the wording of four message functions by comparing whole strings, so a change to the tool's
// text has to be made here too. check_batch gives a refused field both a reason, which may quote
// the details, and a kind, which is the same for like mistakes. refusal_lines then turns a list of
// refusals into printed lines and uses the kind to decide what to fold into a count. The tests
// build their own inputs and share no state, so they can run in any order.
TEST(ReplyHint, TellsHowToGiveAPasswordOnlyWhenOneIsMissing) {
  EXPECT_EQ(provctl::with_reply_hint("NOAUTH Authentication required."),
            "NOAUTH Authentication required. (give the password in REDIS_AUTH or with --password-file FILE)");
  EXPECT_EQ(provctl::with_reply_hint("NOPERM this user has no permissions to access one of the keys"),
            "NOPERM this user has no permissions to access one of the keys");
  EXPECT_EQ(provctl::with_reply_hint(""), "");
}

struct CommandCase {
  const char* name;
  std::vector<std::string> words;
  std::string want;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class UnknownCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(UnknownCommand, NamesAWordThatLooksLikeACommandAndListsTheCommands) {
  const CommandCase& c = GetParam();
  // A list of another length than today's: the line lists what it is given.
  EXPECT_EQ(provctl::unknown_command_message(c.words, {"import", "check", "report", "watch", "serve"}),
            c.want);
  if (!c.want.empty()) {
    EXPECT_EQ(provctl::unknown_command_message(c.words, {"import", "blocks"}),
              c.want.substr(0, c.want.find("; ")) + "; the commands are import, blocks");
  }
}

constexpr const char kCommands[] = "; the commands are import, check, report, watch, serve";

INSTANTIATE_TEST_SUITE_P(
    Words, UnknownCommand,
    ::testing::Values(
        CommandCase{"a mistyped command", {"reprot"}, std::string("unknown command 'reprot'") + kCommands},
        CommandCase{"with options after it",
                    {"improt", "--dry-run", "rows.csv"},
                    std::string("unknown command 'improt'") + kCommands},
        CommandCase{"capitals and a dash", {"Re-port"}, std::string("unknown command 'Re-port'") + kCommands},
        CommandCase{"a digit: not shown",
                    {"hunter2"},
                    std::string("unknown command (not shown: it may be a password)") + kCommands},
        CommandCase{"punctuation: not shown",
                    {"pa$$word"},
                    std::string("unknown command (not shown: it may be a password)") + kCommands},
        CommandCase{"longer than a command: not shown",
                    {std::string(33, 'a')},
                    std::string("unknown command (not shown: it may be a password)") + kCommands},
        CommandCase{"an unknown option first: the word may be its value", {"--password", "secret"}, ""},
        CommandCase{"an option alone", {"-x"}, ""}, CommandCase{"nothing", {}, ""}));

TEST(OtherProfilesLine, NamesEachKeyThatHoldsDataWithItsProfiles) {
  using provctl::OtherProfilesKey;
  EXPECT_EQ(provctl::other_profiles_line("list", "mac_batch_audit_xw", {}, "record", "records"), "");
  EXPECT_EQ(provctl::other_profiles_line("list", "mac_batch_audit_xw",
                                         {OtherProfilesKey{"mac_batch_audit_qib", {"full", "a", "c"}, 2209}},
                                         "record", "records"),
            "list mac_batch_audit_xw is empty, but mac_batch_audit_qib holds 2209 records (--profile full, a "
            "or c)");
  EXPECT_EQ(
      provctl::other_profiles_line("pool", "my\x1bpool",
                                   {OtherProfilesKey{"p1", {"full", "a"}, 1},
                                    OtherProfilesKey{"p2", {"b"}, 3}, OtherProfilesKey{"p3", {"secret"}, 1}},
                                   "entry", "entries"),
      "pool my\\x1Bpool is empty, but p1 holds 1 entry (--profile full or a), p2 holds 3 entries (--profile "
      "b) and p3 holds 1 entry (--profile secret)");
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> words;
  std::string want;
};

// GoogleTest finds this overload by the argument's type, so it must stay in the same namespace as
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class UnexpectedArguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(UnexpectedArguments, NameOptionsButNeverAValue) {
  const ArgsCase& c = GetParam();
  const std::string got = provctl::unexpected_arguments_message(c.words);
  EXPECT_EQ(got, c.want);
  // Checked apart from the expected text, so an expectation edited to contain the password would
  // still fail.
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
}

constexpr const char kSee[] = "; see provctl --help or provctl COMMAND --help";

// An option is cut before its value is shown: at the '=' in --password=hunter2, after one letter
// in -phunter2. Words without a dash are only counted, so {--a, x, -b, hunter2} gives two names
// and "2 words".
INSTANTIATE_TEST_SUITE_P(
    Words, UnexpectedArguments,
    ::testing::Values(
        ArgsCase{"a long option", {"--bogus"}, std::string("unknown option --bogus") + kSee},
        ArgsCase{"a long option with its value",
                 {"--password=hunter2"},
                 std::string("unknown option --password") + kSee},
        ArgsCase{"a short option run into its value", {"-phunter2"}, std::string("unknown option -p") + kSee},
        ArgsCase{"an option and a word after it",
                 {"--password", "hunter2"},
                 std::string("unknown option --password, and 1 word that no option or command takes (not "
                             "shown: it may be a password)") +
                     kSee},
        ArgsCase{
            "two options and two words",
            {"--a", "x", "-b", "hunter2"},
            std::string("unknown options --a, -b, and 2 words that no option or command takes (not shown: "
                        "it may be a password)") +
                kSee},
        ArgsCase{
            "a word alone",
            {"hunter2"},
            std::string("1 word that no option or command takes (not shown: it may be a password)") + kSee},
        ArgsCase{"nothing known", {}, std::string("unexpected arguments") + kSee}));

struct BatchReasonCase {
  const char* name;
  std::string raw;
  std::string reason;
};

void PrintTo(const BatchReasonCase& c, std::ostream* os) {
  *os << c.name;
}

class BatchReason : public ::testing::TestWithParam<BatchReasonCase> {};

TEST_P(BatchReason, SaysWhatIsWrongWithTheField) {
  const BatchReasonCase& c = GetParam();
  const provctl::BatchCheck b = provctl::check_batch(c.raw, 'Q');
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.reason, c.reason);
}

// A blank is reported before the length: "Q12345678901234 " also has 16 characters, but the reason
// names the blank. The length cases count the letter too: Q and 15 digits make 16, q and 17 digits
// make 18.
INSTANTIATE_TEST_SUITE_P(
    Fields, BatchReason,
    ::testing::Values(
        BatchReasonCase{
            "a blank before", " A7",
            "a blank before the batch number (a CSV field is taken as it stands, blanks included)"},
        BatchReasonCase{
            "a blank after a serial", "Q12345678901234 ",
            "a blank after the batch number (a CSV field is taken as it stands, blanks included)"},
        BatchReasonCase{"a tab before and a blank after", "\tA7 ",
                        "blanks before and after the batch number (a CSV field is taken as it stands, blanks "
                        "included)"},
        BatchReasonCase{"a serial one digit too long", "Q123456789012345",
                        "a serial number has 15 characters (Q and 14 digits), this one has 16"},
        BatchReasonCase{"a lower-case serial three digits too long", "q12345678901234567",
                        "a serial number has 15 characters (Q and 14 digits), this one has 18"},
        // What really yields another serial keeps saying so.
        BatchReasonCase{"a letter before a serial", "xQ12345678901234",
                        "a label with it yields the serial Q12345678901234"}));

// The two long serials have 16 and 17 characters, so their reasons differ while their kind must
// not. If the length got into the kind, each length would form its own group and refusal_lines
// would fold less.
TEST(BatchReason, GroupsRowsOfOneMistakeUnderOneKind) {
  EXPECT_EQ(provctl::check_batch("Q123456789012345", 'Q').kind,
            provctl::check_batch("Q1234567890123456", 'Q').kind);
  EXPECT_EQ(provctl::check_batch(" A7", 'Q').kind, provctl::check_batch("B9 ", 'Q').kind);
  EXPECT_NE(provctl::check_batch(" A7", 'Q').kind, provctl::check_batch("Q123456789012345", 'Q').kind);
}

TEST(RefusalLines, ShowTheFirstTwentyOfEachMistakeAndCountTheRest) {
  std::vector<Refusal> refusals;
  for (std::size_t line = 2; line < 2 + 30; ++line) {
    Refusal r;
    r.line = line;
    r.batch = "B";
    r.batch += std::to_string(line);
    r.reason = "not a MAC address: 'x";
    r.reason += std::to_string(line);
    r.reason += "'";
    r.kind = "not a MAC address";
    refusals.push_back(r);
  }
  // An empty batch leaves the "batch ...:" part out of the printed line. This refusal has an empty
  // kind and must not be counted with the group after it, though both reasons begin alike.
  refusals.push_back({40, "", "expected 2 fields (batch,mac), found 3", ""});
  for (std::size_t line = 41; line < 41 + 21; ++line) {
    refusals.push_back({line, "", "expected 2 fields (batch,mac), found 1", "expected 2 fields (batch,mac)"});
  }
  const std::vector<std::string> lines = provctl::refusal_lines(refusals);
  // 20 of the first kind, the one of the second, 20 of the third, then the two counts.
  ASSERT_EQ(lines.size(), 20U + 1U + 20U + 2U);
  EXPECT_EQ(lines[0], "line 2: batch B2: not a MAC address: 'x2'");
  EXPECT_EQ(lines[19], "line 21: batch B21: not a MAC address: 'x21'");
  EXPECT_EQ(lines[20], "line 40: expected 2 fields (batch,mac), found 3");
  EXPECT_EQ(lines[21], "line 41: expected 2 fields (batch,mac), found 1");
  EXPECT_EQ(lines[41], "10 more lines refused for the same reason, not shown: not a MAC address");
  EXPECT_EQ(lines[42], "1 more line refused for the same reason, not shown: expected 2 fields (batch,mac)");
}

// Exactly twenty is the boundary: all are shown and no count line is added, or the size would be
// 21.
TEST(RefusalLines, ShowEveryLineOfAMistakeMadeTwentyTimesOrFewer) {
  std::vector<Refusal> refusals;
  for (std::size_t line = 1; line <= 20; ++line) refusals.push_back({line, "", "empty batch number", ""});
  EXPECT_EQ(provctl::refusal_lines(refusals).size(), 20U);
}

}  // namespace
