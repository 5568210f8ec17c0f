// The board programs' own options: --help and --version print and touch nothing (a label
// never starts with "--"); every other first argument keeps its meaning (the one-shot
// tests show "--monitor" as macprov-basic's scan text).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct OptionCase {
  const char* program;
  std::string arg;
  int status;
  std::string out_starts;  // "" : nothing on standard output
  std::string err_starts;  // "" : nothing on standard error
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.program << " " << c.arg;
}

class BoardOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BoardOptions, PrintOrRefuseBeforeTouchingTheBoard) {
  const OptionCase& c = GetParam();
  provtest::TempDir root;
  provtest::RunOptions opts;
  opts.args = {c.arg};
  // Nothing may be read or written: a board root with no files and a mapping service
  // that does not answer.
  opts.env = {{"PROV_BOARD_ROOT", root.path()},
              {"REDIS_PORT", std::to_string(provtest::free_port())},
              {"SCANNER_FORCE_STDIN", "1"}};
  opts.timeout = std::chrono::milliseconds(20000);
  const auto r = provtest::run_program(provtest::program_path(c.program), opts);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
  if (c.out_starts.empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts) << r.out;
  }
  if (c.err_starts.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "the board root was written";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BoardOptions,
    ::testing::Values(OptionCase{"macprov", "--help", 0, "usage: macprov ", ""},
                      OptionCase{"macprov", "--version", 0, "macprov 1.", ""},
                      OptionCase{"macprov-basic-a", "--help", 0, "usage: macprov-basic ", ""},
                      OptionCase{"macprov-basic-a", "--version", 0, "macprov-basic 1.", ""},
                      OptionCase{"macprov-basic-b", "--version", 0, "macprov-basic ", ""},
                      OptionCase{"secretprov", "--help", 0, "usage: secretprov ", ""},
                      OptionCase{"macprov-basic-c", "--help", 0, "usage: macprov-basic ", ""},
                      OptionCase{"secretprov", "--version", 0, "secretprov 1.", ""}));

TEST(BoardOptions, VersionNamesTheBasicProfile) {
  for (const auto& [program, letter] : std::vector<std::pair<std::string, std::string>>{
           {"macprov-basic-a", "A"}, {"macprov-basic-b", "B"}, {"macprov-basic-c", "C"}}) {
    provtest::RunOptions opts;
    opts.args = {"--version"};
    const auto r = provtest::run_program(provtest::program_path(program), opts);
    EXPECT_NE(r.out.find("(profile " + letter + ")"), std::string::npos) << program << ": " << r.out;
  }
}

}  // namespace
