// provctl's --password-file through the real program: the first line is the password (one
// CR before its newline dropped); a file open to group or others is warned about, not
// refused; a missing file, a directory, an empty first line and a line too long for the
// password end the command with one message each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>

#include "test_support.h"

namespace {

constexpr std::size_t kPasswordMax = 511;  // the longest password the settings hold

struct PasswordFileCase {
  const char* name;
  enum Kind { file, directory, missing } kind;
  std::string text;
  mode_t mode;
  bool taken;  // the password was read: the command went on to the mapping service
  // Standard error with "%s" for the path; when taken, its first lines only: the rest is
  // the connect error of the (unreachable) mapping service, which names no password.
  const char* err;
};

void PrintTo(const PasswordFileCase& c, std::ostream* os) {
  *os << c.name;
}

std::string test_name(const char* words) {
  std::string name;
  for (const char* p = words; *p != '\0'; ++p) {
    if (*p != ' ') name += (p == words || p[-1] == ' ') ? static_cast<char>(std::toupper(*p)) : *p;
  }
  return name;
}

class ProvctlPasswordFile : public ::testing::TestWithParam<PasswordFileCase> {};

TEST_P(ProvctlPasswordFile, IsTakenWarnedAboutOrRefusedWithOneMessage) {
  const PasswordFileCase& c = GetParam();
  provtest::TempDir dir;
  const std::string path = dir / "pw";
  if (c.kind == PasswordFileCase::file) {
    provtest::write_text(path, c.text, c.mode);
    ::chmod(path.c_str(), c.mode);
  } else if (c.kind == PasswordFileCase::directory) {
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), c.mode);
  }
  provtest::RunOptions o;
  // Nothing listens there: a password that was taken ends in a connect error.
  o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", "1"}, {"REDIS_SENTINELS", ""}};
  o.unset_env = {"REDIS_AUTH"};
  o.args = {"--password-file", path, "check"};
  const auto r = provtest::run_program(provtest::program_path("provctl"), o);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  const std::string want = provtest::with_path(c.err, path);
  if (!c.taken) {
    EXPECT_EQ(r.err, want);
  } else {
    ASSERT_EQ(r.err.rfind(want + "provctl: check: ", 0), 0U) << r.err;
    EXPECT_EQ(r.err.find("password", want.size()), std::string::npos) << r.err;
  }
}

const std::string kLongest(kPasswordMax, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, ProvctlPasswordFile,
    ::testing::Values(
        PasswordFileCase{"a password line", PasswordFileCase::file, "secret\n", 0600, true, ""},
        PasswordFileCase{"the longest with CR LF and more lines", PasswordFileCase::file,
                         kLongest + "\r\n" + std::string(4000, 'x') + "\n", 0600, true, ""},
        PasswordFileCase{"the longest without a newline", PasswordFileCase::file, kLongest, 0600, true, ""},
        PasswordFileCase{"one byte too long", PasswordFileCase::file, kLongest + "p\n", 0600, false,
                         "provctl: check: the password in the password file is too long\n"},
        PasswordFileCase{"a long file without a newline", PasswordFileCase::file, std::string(5000, 'p'),
                         0600, false, "provctl: check: the password in the password file is too long\n"},
        PasswordFileCase{"readable by others", PasswordFileCase::file, "secret\n", 0644, true,
                         "provctl: warning: password file %s is readable by group or others\n"},
        PasswordFileCase{"empty", PasswordFileCase::file, "", 0600, false,
                         "provctl: check: password file %s is empty\n"},
        PasswordFileCase{"an empty first line", PasswordFileCase::file, "\nsecret\n", 0600, false,
                         "provctl: check: password file %s is empty\n"},
        PasswordFileCase{"a CR alone", PasswordFileCase::file, "\r\n", 0600, false,
                         "provctl: check: password file %s is empty\n"},
        PasswordFileCase{"empty and readable by the group", PasswordFileCase::file, "", 0640, false,
                         "provctl: warning: password file %s is readable by group or others\n"
                         "provctl: check: password file %s is empty\n"},
        PasswordFileCase{"a directory", PasswordFileCase::directory, "", 0700, false,
                         "provctl: check: password file %s is empty\n"},
        PasswordFileCase{"an open directory", PasswordFileCase::directory, "", 0755, false,
                         "provctl: warning: password file %s is readable by group or others\n"
                         "provctl: check: password file %s is empty\n"},
        PasswordFileCase{"missing", PasswordFileCase::missing, "", 0, false,
                         "provctl: check: cannot read password file %s: No such file or directory\n"}),
    [](const auto& tp) { return test_name(tp.param.name); });

}  // namespace
