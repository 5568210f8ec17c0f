// The private-file reader the station tool reads its operator's files with (rows to
// import, the password file, the dashboard's token file): what it refuses, why, and the
// bytes it gives; then the token file's messages, built on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "serve_auth.h"
#include "station.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using prov::PrivateFileError;

// Builds the file a case reads in dir and gives its path.
using Plant = std::function<std::string(const provtest::TempDir& dir)>;

// Gives a closure that holds its own copies of the text and the mode, so a case table can be built
// before any directory exists. The file is written only when a test calls the plant with its
// TempDir.
Plant file_of(std::string text, mode_t mode) {
  return [text, mode](const provtest::TempDir& dir) {
    const std::string path = dir / "f";
    provtest::write_text(path, text, mode);
    ::chmod(path.c_str(), mode);  // whatever the umask left of it
    return path;
  };
}

// Has the signature of Plant, so the tables name it directly, without a closure.
std::string plant_directory(const provtest::TempDir& dir) {
  const std::string path = dir / "d";
  fs::create_directory(path);
  return path;
}

// Nobody opens the writing end here. A plain blocking open for reading would wait for a writer, so
// a case that plants this without starting one also shows that the reader does not block.
std::string plant_fifo(const provtest::TempDir& dir) {
  const std::string path = dir / "fifo";
  // An EXPECT, because gtest's ASSERT macros return void and cannot stand in a function that
  // returns a value.
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// The target is a regular file of mode 0600, which would pass by itself, so a refusal in these
// cases comes from the link and not from what it points to.
std::string plant_link(const provtest::TempDir& dir) {
  provtest::write_text(dir / "target", "linked\n", 0600);
  ::chmod((dir / "target").c_str(), 0600);
  fs::create_symlink(dir / "target", dir / "link");
  return dir / "link";
}

// "a missing file" as "AMissingFile".
std::string test_name(const char* words) {
  // gtest takes only letters, digits and underscores in a parameter's name and wants each name
  // once in a suite. The case names may therefore hold words and blanks but no punctuation, and
  // two of them must not differ by blanks alone.
  std::string name;
  for (const char* p = words; *p != '\0'; ++p) {
    // The test for the first character comes first, so p[-1] is never read before the start of the
    // text. Letters that are already capitals stay: "a FIFO refused" becomes "AFIFORefused".
    if (*p != ' ') name += (p == words || p[-1] == ' ') ? static_cast<char>(std::toupper(*p)) : *p;
  }
  return name;
}

// Creates nothing and gives a path inside the fresh directory, so the lookup fails with ENOENT and
// not for want of a parent directory.
std::string plant_nothing(const provtest::TempDir& dir) {
  return dir / "missing";
}

// One row: the file to plant, the two arguments of the reader, and what it must report. The error
// and the text are compared in every case, so a refusal also has to hand back the text its row
// names, which is empty except for too_big.
struct ReadCase {
  const char* name;
  Plant plant;
  // The limit is inclusive: 8 bytes with a max of 8 are read without error, 9 bytes give too_big
  // together with the first 8.
  std::size_t max;
  // When true, permission bits for group or others, a symbolic link and a FIFO are each refused.
  // When false those are read, but a directory is still refused.
  bool owner_only;
  PrivateFileError error;
  int error_number;  // checked when not 0
  const char* text;  // the bytes handed back
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ReadCase.
// Without it a failure would show the struct's raw bytes instead of the case's name.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadPrivateFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPrivateFile, RefusesOrGivesTheBytesAsTheCaseSays) {
  const ReadCase& c = GetParam();
  provtest::TempDir dir;
  const std::string path = c.plant(dir);
  const prov::PrivateText got = prov::read_private_file(path.c_str(), c.max, c.owner_only);
  EXPECT_EQ(got.facts.error, c.error);
  // Only the cannot_open rows name an errno. In the others 0 means that the number is left
  // unchecked, not that it must be 0.
  if (c.error_number != 0) {
    EXPECT_EQ(got.facts.error_number, c.error_number) << std::strerror(got.facts.error_number);
  }
  EXPECT_EQ(got.text(), c.text);
}

// The FIFO row has no writer, so a reader that opened it the blocking way would hang the run
// instead of failing it. The 0640 and 0602 rows set one foreign bit each, a read bit for the group
// and a write bit for others, to show that either is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPrivateFile,
    ::testing::Values(ReadCase{"a regular file owner only", file_of("token\n", 0600), 64, true,
                               PrivateFileError::none, 0, "token\n"},
                      ReadCase{"an empty file", file_of("", 0600), 64, true, PrivateFileError::none, 0, ""},
                      ReadCase{"exactly max bytes", file_of("12345678", 0600), 8, true,
                               PrivateFileError::none, 0, "12345678"},
                      ReadCase{"one byte more than max keeps the first max", file_of("123456789", 0600), 8,
                               true, PrivateFileError::too_big, 0, "12345678"},
                      ReadCase{"group readable refused with owner only", file_of("token\n", 0640), 64, true,
                               PrivateFileError::open_to_others, 0, ""},
                      ReadCase{"other writable refused with owner only", file_of("token\n", 0602), 64, true,
                               PrivateFileError::open_to_others, 0, ""},
                      ReadCase{"group readable read without owner only", file_of("rows\n", 0644), 64, false,
                               PrivateFileError::none, 0, "rows\n"},
                      ReadCase{"a directory refused with owner only", plant_directory, 64, true,
                               PrivateFileError::directory, 0, ""},
                      ReadCase{"a directory refused without owner only", plant_directory, 64, false,
                               PrivateFileError::directory, 0, ""},
                      ReadCase{"a FIFO refused at once with owner only", plant_fifo, 64, true,
                               PrivateFileError::not_regular, 0, ""},
                      ReadCase{"a symbolic link refused with owner only", plant_link, 64, true,
                               PrivateFileError::cannot_open, ELOOP, ""},
                      ReadCase{"a symbolic link followed without owner only", plant_link, 64, false,
                               PrivateFileError::none, 0, "linked\n"},
                      ReadCase{"a missing file", plant_nothing, 64, true, PrivateFileError::cannot_open,
                               ENOENT, ""},
                      ReadCase{"a missing file without owner only", plant_nothing, 64, false,
                               PrivateFileError::cannot_open, ENOENT, ""}),
    [](const auto& tp) { return test_name(tp.param.name); });

// The suite shares its name with the fixture above without a clash, because the parameterized
// tests run under the prefix Cases/.
TEST(ReadPrivateFile, ReadsAFifoToItsEndWithoutOwnerOnly) {
  provtest::TempDir dir;
  const std::string path = plant_fifo(dir);
  // The open waits for the writer, as a shell's process substitution has it.
  std::thread writer([&] { std::ofstream(path) << "from a pipe\n"; });
  // The 12 bytes are below the limit of 64, so the read ends at end of file, which comes when the
  // writer's temporary stream is destroyed and closes the pipe.
  const prov::PrivateText got = prov::read_private_file(path.c_str(), 64, false);
  // The thread uses path by reference, and destroying a std::thread that was not joined ends the
  // program.
  writer.join();
  EXPECT_EQ(got.facts.error, PrivateFileError::none);
  EXPECT_FALSE(got.facts.regular);
  EXPECT_EQ(got.text(), "from a pipe\n");
}

TEST(OpenPrivateFile, TellsTheSizeAndPermissionsAndClosesWhatItRefused) {
  provtest::TempDir dir;
  // Builds the plant and calls it at once. The text is 10 bytes long, which is the size expected
  // below.
  const std::string path = file_of("batch,mac\n", 0644)(dir);
  {
    const prov::PrivateFile file = prov::open_private_file(path.c_str(), false);
    ASSERT_TRUE(file.facts.ok());
    EXPECT_TRUE(file.fd.valid());
    EXPECT_TRUE(file.facts.regular);
    EXPECT_EQ(file.facts.size, 10U);
    EXPECT_EQ(file.facts.permissions, 0644U);
    // Mode 0644 has the read bits 040 and 004, so this is true although the open was accepted:
    // without owner_only the finding is reported and not enforced.
    EXPECT_TRUE(file.facts.open_to_group_or_others());
  }
  const prov::PrivateFile refused = prov::open_private_file(path.c_str(), true);
  EXPECT_EQ(refused.facts.error, PrivateFileError::open_to_others);
  EXPECT_FALSE(refused.fd.valid());
  // The type and permission bits stand also when the file was refused (the password
  // file's warning needs them for a directory).
  const prov::PrivateFile directory = prov::open_private_file(plant_directory(dir).c_str(), false);
  EXPECT_EQ(directory.facts.error, PrivateFileError::directory);
  EXPECT_FALSE(directory.fd.valid());
  EXPECT_NE(directory.facts.permissions, 0U);
}

// The check works on a descriptor the caller owns and leaves it open. The second call on fds[0]
// still sees a pipe and answers not_regular, where a closed descriptor would give cannot_stat as
// -1 does.
TEST(CheckPrivateFile, TakesAPipeAsItIsWithoutOwnerOnly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const prov::PrivateFileFacts facts = prov::check_private_file(fds[0], false);
  EXPECT_TRUE(facts.ok());
  EXPECT_FALSE(facts.regular);
  EXPECT_EQ(facts.size, 0U);
  EXPECT_EQ(prov::check_private_file(fds[0], true).error, PrivateFileError::not_regular);
  EXPECT_EQ(prov::check_private_file(-1, false).error, PrivateFileError::cannot_stat);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The path's own state, for a file that could not be opened: the same findings as an open
// file's, or why the path cannot even be looked up.
TEST(CheckPrivatePath, FindsWhatTheOpenFileWouldShowOrWhyThePathCannotBeLookedUp) {
  provtest::TempDir dir;
  const std::string path = file_of("batch,mac\n", 0644)(dir);
  const prov::PrivateFileFacts facts = prov::check_private_path(path.c_str(), false);
  EXPECT_TRUE(facts.ok());
  EXPECT_TRUE(facts.regular);
  EXPECT_EQ(facts.size, 10U);
  EXPECT_EQ(facts.permissions, 0644U);
  EXPECT_EQ(prov::check_private_path(path.c_str(), true).error, PrivateFileError::open_to_others);
  EXPECT_EQ(prov::check_private_path(plant_directory(dir).c_str(), false).error, PrivateFileError::directory);
  // Nothing is opened here, so a missing file is cannot_stat, where read_private_file reports
  // cannot_open with the same ENOENT.
  const prov::PrivateFileFacts missing = prov::check_private_path((dir / "missing").c_str(), false);
  EXPECT_EQ(missing.error, PrivateFileError::cannot_stat);
  EXPECT_EQ(missing.error_number, ENOENT);
  // A null path is an accepted argument and gives EINVAL.
  EXPECT_EQ(prov::check_private_path(nullptr, false).error_number, EINVAL);
}

// --- The token file ---------------------------------------------------------------------

struct TokenCase {
  const char* name;
  Plant plant;
  const char* message;  // "%s" stands for the path; empty: the token "tok" is read
};

void PrintTo(const TokenCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::size_t kMaxToken = provctl::serve::kMaxTokenBytes;

class ReadTokenFile : public ::testing::TestWithParam<TokenCase> {};

// An empty message marks a case that succeeds; any other is the whole text of the Failure that
// must be thrown.
TEST_P(ReadTokenFile, IsReadOrRefusedWithItsMessage) {
  const TokenCase& c = GetParam();
  provtest::TempDir dir;
  const std::string path = c.plant(dir);
  if (c.message[0] == '\0') {
    EXPECT_EQ(provctl::serve::read_token_file(path), "tok");
    return;
  }
  try {
    const std::string token = provctl::serve::read_token_file(path);
    // Reached only when no exception came, so a token read from a bad file fails the test. An
    // exception of another type is not caught here and fails it through gtest.
    ADD_FAILURE() << "read a token: " << token;
  } catch (const provctl::Failure& f) {
    EXPECT_EQ(std::string(f.what()), provtest::with_path(c.message, path));
  }
}

// The limit counts the file's bytes and not the token's: "tok" and kMaxToken - 3 blanks make
// exactly kMaxToken bytes and trim to "tok", and one blank more is refused although it would trim
// to the same token. The first row shows that blanks, CR and LF around the token are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTokenFile,
    ::testing::Values(
        TokenCase{"one line", file_of("  tok \r\n", 0600), ""},
        TokenCase{"exactly the longest", file_of("tok" + std::string(kMaxToken - 3, ' '), 0600), ""},
        TokenCase{"one byte too long", file_of("tok" + std::string(kMaxToken - 2, ' '), 0600),
                  "token file %s is too long for a token"},
        TokenCase{"group readable", file_of("tok\n", 0640),
                  "token file %s is open to group or others (chmod 600 %s)"},
        TokenCase{"a directory", plant_directory, "token file %s is not a regular file"},
        TokenCase{"a FIFO", plant_fifo, "token file %s is not a regular file"},
        TokenCase{"a symbolic link", plant_link,
                  "cannot read token file %s: Too many levels of symbolic links"},
        TokenCase{"missing", plant_nothing, "cannot read token file %s: No such file or directory"},
        TokenCase{"empty", file_of("", 0600), "token file %s holds no token"},
        TokenCase{"two lines", file_of("tok\nen\n", 0600),
                  "token file %s holds more than one line (the token is one line)"}),
    [](const auto& tp) { return test_name(tp.param.name); });

}  // namespace
