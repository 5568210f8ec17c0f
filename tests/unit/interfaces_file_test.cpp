// The interfaces file: both readers on real files, the rewriter and the plain writer,
// including what a failed or interrupted write leaves behind (always the old file whole).
#include "platform/interfaces_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "text/build_profile.h"

namespace {

namespace fs = std::filesystem;
using provtest::TempDir;

// Names the empty optional, so that a row of the tables says what is expected.
const std::optional<std::string> kNotFound = std::nullopt;
// macprov's template: the rewrite is the same whichever profile names it.
const char* const kTemplate = prov::kProfileFull.interfaces_template;

// The expected text comes from the same renderer that the update uses, so the tests built on it
// check the writing of the file, not the wording of the template. EXPECT_GT does not stop the
// function, so a negative length is turned into an empty text instead of a huge size.
std::string rendered(const char* mac) {
  char buf[prov::kRenderSize];
  const int n = prov::render_interfaces_text(prov::kProfileFull.interfaces_template, mac, buf, sizeof buf);
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The names are sorted because a directory is listed in no fixed order. Comparing the full list is
// how the tests notice a temporary file left behind. A directory that cannot be opened gives an
// empty list, not an exception.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ok stays false when the path cannot be examined. The inode number tells a file that was left
// alone from one replaced by a rename, even when both have the same text.
struct Stat {
  bool ok = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
  timespec mtime{};
};

Stat stat_of(const std::string& path) {
  struct stat st {};
  Stat s;
  if (::stat(path.c_str(), &st) != 0) return s;
  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits along
  // with the nine permission bits.
  s = {true, st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino, st.st_mtim};
  return s;
}

// Sets the umask for one scope and puts the old one back, also when an assertion returns early.
// The umask belongs to the whole process, so it applies to other threads too, and a mask left
// behind would change the files of later tests. Copying is off so that the old mask is restored
// once.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// ---- get_hw_mac_from_interfaces -------------------------------------------------------

struct ReaderCase {
  // Also becomes the name of the generated test, so it has to be unique within its table and made
  // of letters, digits and underscores.
  const char* name;
  std::string content;
  std::optional<std::string> value;  // none: the reader finds nothing
};

// GoogleTest finds this function by the argument's type and prints the case's name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

// One character more than the longest value the reader keeps, so the cut to 63 shows.
const std::string kLong64 = std::string(64, 'A');

// This reader treats the file as one text, skips only spaces after the keyword and keeps the
// value's case. A tab straight after the keyword therefore ends the value before it begins, and an
// empty value counts as not found. In the case with the NUL the length is given by hand: 8 for the
// first line, 1 for the NUL and 34 for the second line make 43.
const ReaderCase kWholeFileCases[] = {
    {"PlainLine", "auto eth0\nhwaddress ether 90:A9:F7:30:00:00\n", "90:A9:F7:30:00:00"},
    {"ValueKeptAsFound", "hwaddress ether 90:a9:f7:f0:32:e8\n", "90:a9:f7:f0:32:e8"},
    {"CommentLineBeforeRealLineWins",
     "# hwaddress ether 11:22:33:44:55:66\nhwaddress ether 90:A9:F7:30:00:00\n", "11:22:33:44:55:66"},
    {"MiddleOfALine", "iface x hwaddress ether AA:BB:CC:DD:EE:FF up\n", "AA:BB:CC:DD:EE:FF"},
    {"TabGivesEmptyValue", "hwaddress ether\t90:A9:F7:30:00:00\n", kNotFound},
    {"TwoSpacesSkipped", "hwaddress ether  90:A9:F7:30:00:00\n", "90:A9:F7:30:00:00"},
    {"ValueStopsAtSpace", "hwaddress ether 90:A9:F7:30:00:00 extra\n", "90:A9:F7:30:00:00"},
    {"ValueStopsAtTab", "hwaddress ether 90:A9:F7:30:00:00\textra\n", "90:A9:F7:30:00:00"},
    {"CrlfStopsAtCarriageReturn", "auto lo\r\nhwaddress ether 90:A9:F7:30:00:00\r\n", "90:A9:F7:30:00:00"},
    {"LastLineWithoutNewline", "auto lo\nhwaddress ether 90:A9:F7:30:00:00", "90:A9:F7:30:00:00"},
    {"LongValueCutTo63", "hwaddress ether " + kLong64 + "\n", std::string(63, 'A')},
    {"KeywordAtEndOfFile", "hwaddress ether", kNotFound},
    {"KeywordThenNewline", "hwaddress ether\n90:A9:F7:30:00:00\n", kNotFound},
    {"OnlySpacesAfterKeyword", "hwaddress ether    ", kNotFound},
    {"NoKeyword", "auto eth0\niface eth0 inet dhcp\n", kNotFound},
    {"KeywordCaseMatters", "HWADDRESS ETHER 90:A9:F7:30:00:00\n", kNotFound},
    {"EmptyFile", "", kNotFound},
    // The text ends at an embedded NUL, as every C text does.
    {"KeywordAfterEmbeddedNul", std::string("auto lo\n\0hwaddress ether 90:A9:F7:30:00:00\n", 43), kNotFound},
};

class WholeFileReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(WholeFileReader, ReadsTheFirstValue) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::write_text(path, c.content);
  const std::optional<prov::CurrentMacText> got = prov::get_hw_mac_from_interfaces(path.c_str());
  if (!c.value) {
    // The message is evaluated only when the expectation fails, that is when got does hold a
    // value, so the dereference is valid there.
    EXPECT_FALSE(got) << "got '" << got->c_str() << "'";
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), *c.value);
    // view() and c_str() are compared separately: the first checks the stored length, the second
    // that a NUL follows the value directly.
    EXPECT_EQ(std::string(got->c_str()), *c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WholeFileReader, ::testing::ValuesIn(kWholeFileCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A directory exists and has a path like any file, but has no text to read, so it has to fail the
// same way as a missing one.
TEST(WholeFileReaderErrors, MissingFileDirectoryAndNullPathFail) {
  TempDir dir;
  EXPECT_FALSE(prov::get_hw_mac_from_interfaces((dir / "missing").c_str()));
  EXPECT_FALSE(prov::get_hw_mac_from_interfaces(dir.path().c_str()));
  EXPECT_FALSE(prov::get_hw_mac_from_interfaces(nullptr));
}

TEST(WholeFileReaderErrors, FifoCannotBeSized) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Keep a writer so that the reader's open does not block.
  const int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  // The order of the two opens matters. Opening a FIFO for writing without blocking fails with
  // ENXIO while nobody has it open for reading, so the read end must come first.
  const int wr = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(wr, 0);
  // A FIFO cannot be positioned, so a reader that first asks for the size has to give up here, not
  // wait for data that never comes.
  EXPECT_FALSE(prov::get_hw_mac_from_interfaces(path.c_str()));
  ::close(wr);
  ::close(rd);
}

// ---- get_hw_mac_by_line ---------------------------------------------------------------

const std::string kPad240 = std::string(240, 'x');

// The line reader follows other rules than the whole-file one: it upper-cases the value, skips
// tabs as well as spaces, needs a newline at the end of the line, and passes over a line with an
// empty value or one of 32 or more characters instead of cutting it. For the cases on a cut line,
// 240 characters of padding and the 15 of the keyword make a piece of exactly 255.
const ReaderCase kLineCases[] = {
    {"PlainLineUpperCased", "auto eth0\nhwaddress ether 90:a9:f7:30:00:00\n", "90:A9:F7:30:00:00"},
    {"CutAtFirstSpace", "hwaddress ether 90:A9:F7:30:00:00 # note\n", "90:A9:F7:30:00:00"},
    {"TwoSpacesAreSkipped", "hwaddress ether  90:A9:F7:30:00:00\n", "90:A9:F7:30:00:00"},
    {"TabsAndBlanksAreSkipped", "hwaddress ether \t 90:a9:f7:30:00:00\t# x\n", "90:A9:F7:30:00:00"},
    {"CrlfLineEndIsNotPartOfTheValue", "hwaddress ether 90:A9:F7:30:00:00\r\n", "90:A9:F7:30:00:00"},
    {"OnlyBlanksAfterKeywordSkippedNextLineUsed",
     "hwaddress ether  \t \r\nhwaddress ether 11:22:33:44:55:66\n", "11:22:33:44:55:66"},
    {"GarbageValueIsReturnedAsFound", "hwaddress ether zz:zz\n", "ZZ:ZZ"},
    {"LastLineWithoutNewlineSkipped", "auto lo\nhwaddress ether 90:A9:F7:30:00:00", kNotFound},
    {"ValueOf31Accepted", "hwaddress ether " + std::string(31, 'b') + "\n", std::string(31, 'B')},
    {"ValueOf32SkippedNextLineUsed",
     "hwaddress ether " + std::string(32, 'b') + "\nhwaddress ether 11:22:33:44:55:66\n",
     "11:22:33:44:55:66"},
    {"KeywordThenNewlineSkipped", "hwaddress ether\nhwaddress ether 11:22:33:44:55:66\n",
     "11:22:33:44:55:66"},
    // The value follows the keyword, not an earlier "ether" on the line.
    {"ValueFollowsTheKeyword", "ether=hwaddress ether 1\n", "1"},
    {"LineWithoutKeywordSkipped", "ether 11:22:33:44:55:66\n", kNotFound},
    {"CommentLineCounts", "# hwaddress ether 11:22:33:44:55:66\nhwaddress ether 90:A9:F7:30:00:00\n",
     "11:22:33:44:55:66"},
    {"TabSeparator", "hwaddress ether\t90:a9:f7:30:00:00\n", "90:A9:F7:30:00:00"},
    {"EmptyFile", "", kNotFound},
    // A 255-character piece that ends right after the keyword: the value would start past
    // the end of the piece. The rest of the line arrives as a piece of its own, without the
    // keyword, so the line gives nothing; a later line still does.
    {"PieceEndsAfterKeyword", kPad240 + "hwaddress ether 11:22:33:44:55:66\n", kNotFound},
    {"PieceEndsAfterKeywordLaterLineUsed",
     kPad240 + "hwaddress ether 11:22:33:44:55:66\nhwaddress ether AA:BB:CC:DD:EE:FF\n", "AA:BB:CC:DD:EE:FF"},
    // A short last line after a longer one: bytes of the longer line still sit in the line
    // buffer past the short line's end and must not be taken as its value.
    {"NoStaleBytesFromPreviousLine", "xxxxxxxxxxxxxxxxSTALE\nhwaddress ether", kNotFound},
    {"NoStaleBytesAfterSpace", "xxxxxxxxxxxxxxxxxSTALE\nhwaddress ether ", kNotFound},
};

// A class of its own, so that this table runs against this reader only. The same text can have
// different answers: a tab after the keyword gives a value here and none in WholeFileReader.
class LineReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LineReader, FindsTheFirstQualifyingLine) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::write_text(path, c.content);
  const std::optional<prov::LineMacText> got = prov::get_hw_mac_by_line(path.c_str());
  if (!c.value) {
    EXPECT_FALSE(got) << "got '" << got->c_str() << "'";
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), *c.value);
    EXPECT_EQ(std::string(got->c_str()), *c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LineReader, ::testing::ValuesIn(kLineCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The same three failures as for the whole-file reader: neither may crash on a null path or take a
// directory for an empty file.
TEST(LineReaderErrors, MissingFileAndNullPath) {
  TempDir dir;
  EXPECT_FALSE(prov::get_hw_mac_by_line((dir / "missing").c_str()));
  EXPECT_FALSE(prov::get_hw_mac_by_line(dir.path().c_str()));
  EXPECT_FALSE(prov::get_hw_mac_by_line(nullptr));
}

// ---- render_interfaces_text -----------------------------------------------------------

TEST(RenderInterfacesText, SubstitutesTheOneSlotLiterally) {
  // The inserted value contains conversions itself. If it went through a printf format a second
  // time, %s and %n would read or write through arguments that do not exist. The length is 2 + 6 +
  // 3 = 11, without the NUL.
  char out[64];
  EXPECT_EQ(prov::render_interfaces_text("a %s b\n", "X%sY%n", out, sizeof out), 11);
  EXPECT_STREQ(out, "a X%sY%n b\n");
}

TEST(RenderInterfacesText, RefusesWhatWouldNotFitAndLeavesAnEmptyText) {
  char out[12];
  // Filled with a visible character, so that the empty text checked below must have been written
  // by the failing call.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(prov::render_interfaces_text("mac %s\n", "1234567", out, sizeof out), -1);  // 12 + NUL
  EXPECT_EQ(out[0], '\0');
  // 4 for "mac ", 6 for the value and 1 for the newline make 11, and the NUL takes the twelfth
  // byte. One digit more was refused just above.
  EXPECT_EQ(prov::render_interfaces_text("mac %s\n", "123456", out, sizeof out), 11);  // exactly fits
  EXPECT_STREQ(out, "mac 123456\n");
  // A template without a slot would give a file without the MAC, so it is an error and not a plain
  // copy.
  EXPECT_EQ(prov::render_interfaces_text("no slot\n", "x", out, sizeof out), -1);
  EXPECT_EQ(prov::render_interfaces_text(nullptr, "x", out, sizeof out), -1);
  EXPECT_EQ(prov::render_interfaces_text("%s", nullptr, out, sizeof out), -1);
}

// ---- update_hwaddress_in_interfaces ---------------------------------------------------

constexpr const char* kNewMac = "90:A9:F7:F0:32:E8";
// Holds a MAC other than kNewMac, so an update cannot take the path that skips the write, and a
// comment that the template does not write, so any loss of the old text shows.
const std::string kOldText = "# the board's own file\nhwaddress ether 90:A9:F7:30:00:00\n";

TEST(UpdateHwaddress, CreatesAMissingFileFromTheTemplate) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  // A new file is created with 0666 less the umask. With 022 that gives the 0644 expected below,
  // whatever mask the tests were started with.
  ScopedUmask mask(022);
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), 0);
  });
  EXPECT_EQ(provtest::read_file(path).value_or("<missing>"), rendered(kNewMac));
  EXPECT_EQ(cap.out, std::string("写入完整 interfaces 文件并更新MAC: ") + kNewMac + "\n");
  EXPECT_EQ(cap.err, "");
  EXPECT_EQ(provtest::file_mode(path), 0644u);  // the process's default permission
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"interfaces"}) << "no temporary file left";
}

TEST(UpdateHwaddress, ANewFileHonoursTheUmask) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  // 0666 less 077 is 0600. Together with the test above this shows that the mode comes from the
  // umask and is not a fixed 0644.
  ScopedUmask mask(077);
  provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), 0);
  });
  EXPECT_EQ(provtest::file_mode(path), 0600u);
}

TEST(UpdateHwaddress, ReplacesTheWholeOldText) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  // The additional "up" line must be gone afterwards: the update renders the whole file anew and
  // does not edit the one line in place.
  provtest::write_text(path, kOldText + "up /bin/true\n");
  provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), 0);
  });
  EXPECT_EQ(provtest::read_file(path).value_or(""), rendered(kNewMac));
  // Reads the result back through the whole-file reader, so the template and the reader have to
  // agree on the keyword and its spacing.
  const std::optional<prov::CurrentMacText> back = prov::get_hw_mac_from_interfaces(path.c_str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), kNewMac);
}

TEST(UpdateHwaddress, SkipsTheWriteWhenTheUpperCasedValueIsTheSame) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  const std::string text = "hwaddress ether 90:a9:f7:f0:32:e8\n";
  provtest::write_text(path, text);
  // Taken before the call. The text alone could not prove that nothing was written, but a
  // replacement by rename would bring another inode.
  const Stat before = stat_of(path);
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), 0);
  });
  EXPECT_EQ(cap.out, std::string("MAC 未变化，跳过写入: ") + kNewMac + "\n");
  EXPECT_EQ(provtest::read_file(path).value_or(""), text);
  EXPECT_EQ(stat_of(path).ino, before.ino) << "the file was replaced";
}

// Only the value from the file is upper-cased before the comparison; the MAC given is not. A
// lower-case one therefore differs even from a file that holds the very same characters, and the
// file is written.
TEST(UpdateHwaddress, ALowerCaseMacNeverMatchesAndIsWritten) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::write_text(path, "hwaddress ether 90:a9:f7:f0:32:e8\n");
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text("90:a9:f7:f0:32:e8"),
                                                   kTemplate),
              0);
  });
  EXPECT_NE(cap.out.find("写入完整"), std::string::npos);
  EXPECT_EQ(provtest::read_file(path).value_or(""), rendered("90:a9:f7:f0:32:e8"));
}

// The MAC reaches the file through the template's slot and must not act as a format there, as in
// the renderer's own test but through the whole update.
TEST(UpdateHwaddress, WritesAPercentSignAsItStands) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text("%s%n%x"), kTemplate), 0);
  });
  EXPECT_EQ(provtest::read_file(path).value_or(""), rendered("%s%n%x"));
}

// A mock MAC with a line break would add a line of its sender's choosing ("up <command>")
// to a file that ifupdown runs as root.
class UpdateRefusesControlCharacters : public ::testing::TestWithParam<const char*> {};

// The values cover a newline, a carriage return, a tab, an escape, another byte below 0x20 and
// 0x7f. Each is refused even though it would fit, with the same message as a write that failed,
// and the directory listing shows that no temporary file remains.
TEST_P(UpdateRefusesControlCharacters, AsAFailedWriteKeepingTheOldFile) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::write_text(path, kOldText);
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(GetParam()), kTemplate),
              -1);
  });
  EXPECT_EQ(cap.err, "写入失败 " + path + "\n");
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(provtest::read_file(path).value_or(""), kOldText);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"interfaces"});
}

INSTANTIATE_TEST_SUITE_P(Texts, UpdateRefusesControlCharacters,
                         ::testing::Values("90:A9:F7:F0:32:E8\nup touch /tmp/owned", "90:A9:F7:F0:32:E8\r",
                                           "\t90:A9:F7:F0:32:E8", "90:A9\x01:F7", "90:A9:F7:F0:32:E8\x7f",
                                           "\x1b[2J"));

// The bytes of these characters are all 0x80 or above. They are negative where char is signed, so
// a plain comparison with 0x20 would wrongly take them for control characters.
TEST(UpdateHwaddress, AcceptsUtf8Text) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text("地址"), kTemplate), 0);
  });
  EXPECT_EQ(provtest::read_file(path).value_or(""), rendered("地址"));
}

// A MAC value holds at most 31 bytes: a longer text is cut where it becomes one (the
// mock's rows in the client's and the scan flow's tables), and the longest value fits
// every build's template (the profile suite). A text that outgrows the render buffer all
// the same (here through its template) is refused silently, the old file kept.
TEST(UpdateHwaddress, ATextTooLongForTheRenderBufferFailsSilently) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::write_text(path, kOldText);
  // The leading characters alone fill the render buffer, so the text cannot fit whatever the MAC
  // is.
  const std::string huge = std::string(prov::kRenderSize, 'A') + " %s\n";
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), huge.c_str()),
              -1);
  });
  EXPECT_EQ(cap.out, "");
  // No message here, unlike for control characters or a failed write: rendering fails before there
  // is anything to write. A caller has only the -1 to go by.
  EXPECT_EQ(cap.err, "");
  EXPECT_EQ(provtest::read_file(path).value_or(""), kOldText);
}

// Where the file cannot be written at all: the failure message, -1, nothing created.
TEST(UpdateHwaddressFailure, MissingDirectory) {
  TempDir dir;
  // None of the directories in between exist, and the empty listing at the end shows that the
  // writer does not create them.
  const std::string path = dir / "no/such/dir/interfaces";
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), -1);
  });
  EXPECT_EQ(cap.err, "写入失败 " + path + "\n");
  EXPECT_EQ(cap.out, "");
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Here the parent path exists but is a file, so the temporary file has no directory to go into.
// The file standing in the way must keep its text.
TEST(UpdateHwaddressFailure, ParentIsARegularFile) {
  TempDir dir;
  provtest::write_text(dir / "etc", "not a directory\n");
  const std::string path = dir / "etc/interfaces";
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), -1);
  });
  EXPECT_EQ(cap.err, "写入失败 " + path + "\n");
  EXPECT_EQ(provtest::read_file(dir / "etc").value_or(""), "not a directory\n");
}

TEST(UpdateHwaddressFailure, TargetIsADirectory) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  provtest::make_dirs(path);
  // The directory is not empty, so its content shows whether it was touched. The listing of its
  // parent checks that no temporary file stays beside it.
  provtest::write_text(path + "/keep", "x");
  const auto cap = provtest::capture_output([&] {
    EXPECT_EQ(prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate), -1);
  });
  EXPECT_EQ(cap.err, "写入失败 " + path + "\n");
  EXPECT_EQ(provtest::read_file(path + "/keep").value_or(""), "x");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"interfaces"});
}

// ---- write_file -----------------------------------------------------------------------

TEST(WriteFile, WritesExactlyTheBytesGivenIncludingNuls) {
  TempDir dir;
  const std::string path = dir / "savedDevSn";
  // The length is given because a string built from the literal alone would end at the NUL: five
  // letters and digits, the NUL, 0xff and the newline make 8.
  const std::string data("K2025\0\xff\n", 8);
  ASSERT_EQ(prov::write_file(path.c_str(), data.data(), data.size(), false), 0);
  EXPECT_EQ(provtest::read_file(path).value_or(""), data);
  // A size of 0 is a valid write that empties the file. The fallback text in the next check tells
  // an empty file from one that is gone.
  ASSERT_EQ(prov::write_file(path.c_str(), "", 0, false), 0);
  EXPECT_EQ(provtest::read_file(path).value_or("<missing>"), "");
}

TEST(WriteFile, OwnerOnlyNewFileIs0600WhateverTheUmask) {
  TempDir dir;
  const std::string path = dir / "appSecret";
  // With a mask of 0 nothing is taken away from the mode asked for, so 0600 can only come from
  // write_file itself.
  ScopedUmask mask(0);
  ASSERT_EQ(prov::write_file(path.c_str(), "s3cret", 6, true), 0);
  EXPECT_EQ(provtest::file_mode(path), 0600u);
  EXPECT_EQ(provtest::read_file(path).value_or(""), "s3cret");
}

// With owner_only the mode of the old file is not carried over: keeping 0644 would leave the new
// secret readable by others.
TEST(WriteFile, OwnerOnlyTightensAnExisting0644File) {
  TempDir dir;
  const std::string path = dir / "appSecret";
  provtest::write_text(path, "old", 0644);
  ASSERT_EQ(prov::write_file(path.c_str(), "new", 3, true), 0);
  EXPECT_EQ(provtest::file_mode(path), 0600u);
  EXPECT_EQ(provtest::read_file(path).value_or(""), "new");
}

TEST(WriteFile, WithoutOwnerOnlyAnExistingFileKeepsItsMode) {
  TempDir dir;
  ScopedUmask mask(077);  // must not leak into an existing file's mode
  // The last mode has the set-user-ID bit, which a change of owner or a write can clear, so the
  // mode has to be right on the finished file and not just at its creation.
  for (mode_t mode : {0644u, 0600u, 0640u, 0755u, 04755u}) {
    char name[16];
    // Each mode gets a file of its own, named after it: 0644 gives "f644".
    std::snprintf(name, sizeof name, "f%o", static_cast<unsigned>(mode));
    const std::string path = dir / name;
    provtest::write_text(path, "old", mode);
    ASSERT_EQ(prov::write_file(path.c_str(), "new", 3, false), 0);
    EXPECT_EQ(provtest::file_mode(path), mode) << std::oct << mode;
    EXPECT_EQ(provtest::read_file(path).value_or(""), "new");
  }
}

TEST(WriteFile, AnExistingFileKeepsItsOwner) {
  if (!provtest::is_root()) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  for (bool owner_only : {false, true}) {
    const std::string path = dir / (owner_only ? "secret" : "interfaces");
    provtest::write_text(path, "old", 0640);
    // These numbers need no account on the system. They differ from the test's own, so an owner
    // that was not carried over to the new file would show.
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(prov::write_file(path.c_str(), "new", 3, owner_only), 0);
    const Stat s = stat_of(path);
    EXPECT_EQ(s.uid, 1234u);
    EXPECT_EQ(s.gid, 5678u);
    // The owner is kept in both cases but the mode is not: 0640 becomes 0600 only when owner_only
    // asks for it.
    EXPECT_EQ(s.mode, owner_only ? 0600u : 0640u);
    EXPECT_EQ(provtest::read_file(path).value_or(""), "new");
  }
}

TEST(WriteFile, WritesThroughASymbolicLink) {
  TempDir dir;
  provtest::make_dirs(dir / "real");
  provtest::make_dirs(dir / "etc");
  const std::string real = dir / "real/interfaces";
  provtest::write_text(real, "old", 0640);
  // A relative link two levels deep: etc/interfaces -> link2 -> ../real/interfaces.
  ASSERT_EQ(::symlink("../real/interfaces", (dir / "etc/link2").c_str()), 0);
  // A relative link is resolved from the directory it lies in, not from the working directory. The
  // first hop stays in etc and the second leads to real, so each hop needs its own base.
  ASSERT_EQ(::symlink("link2", (dir / "etc/interfaces").c_str()), 0);
  const std::string path = dir / "etc/interfaces";
  ASSERT_EQ(prov::write_file(path.c_str(), "new", 3, false), 0);
  EXPECT_TRUE(fs::is_symlink(path)) << "the link itself was replaced";
  EXPECT_TRUE(fs::is_symlink(dir / "etc/link2"));
  EXPECT_EQ(provtest::read_file(real).value_or(""), "new");
  EXPECT_EQ(provtest::file_mode(real), 0640u);
  // Both directories are listed, since a temporary file might be left either beside the link or
  // beside the real file.
  EXPECT_EQ(entries(dir / "etc"), (std::vector<std::string>{"interfaces", "link2"}));
  EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"interfaces"});
}

// The file behind the link does not exist yet, so resolving it must accept a missing last part.
// The link stays a link and the new file appears under the name it points to.
TEST(WriteFile, ADanglingLinkCreatesTheFileItNames) {
  TempDir dir;
  const std::string real = dir / "target";
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);  // absolute
  ASSERT_EQ(prov::write_file((dir / "link").c_str(), "new", 3, false), 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(provtest::read_file(real).value_or(""), "new");
}

// The two links point at each other, so following them must come to an end with an error. Neither
// link may be replaced by a regular file.
TEST(WriteFile, ALinkLoopFails) {
  TempDir dir;
  ASSERT_EQ(::symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "b").c_str()), 0);
  EXPECT_EQ(prov::write_file((dir / "a").c_str(), "new", 3, false), -1);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(WriteFile, RefusesToReplaceADeviceOrFifo) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so that no open blocks
  EXPECT_EQ(prov::write_file(fifo.c_str(), "new", 3, false), -1);
  ::close(reader);
  // lstat examines the name itself. A rename over the FIFO would have succeeded and left a regular
  // file, which is what the check of the type rules out.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(WriteFile, NullArgumentsFail) {
  TempDir dir;
  EXPECT_EQ(prov::write_file(nullptr, "x", 1, false), -1);
  // The missing data is noticed before anything is created, so no empty file appears under the
  // name.
  EXPECT_EQ(prov::write_file((dir / "f").c_str(), nullptr, 1, false), -1);
  EXPECT_FALSE(provtest::exists(dir / "f"));
}

// ---- failures that need a private mount namespace (root) ------------------------------

// Runs fn in a child with a private mount table; fn returns "" on success or what went
// wrong. Mounts made there vanish with the child.
std::string in_private_mounts(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // fork copies the stdio buffers as well. Emptied first, they cannot be printed a second time by
  // the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // fn reports by its returned text because a failed EXPECT in the child would not reach the
  // parent. The child leaves through _exit, so destructors such as TempDir's and the test
  // program's exit work are left to the parent.
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // A new namespace alone is not enough: where the root mount is shared, mounts made here would
    // still spread to the parent's. Making the whole tree private first prevents that.
    if (::unshare(CLONE_NEWNS) != 0) {
      result = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = std::string("make-private: ") + std::strerror(errno);
    } else {
      result = fn();
    }
    // Success is sent as a word and turned back into the empty text at the end.
    if (result.empty()) result = "ok";
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends when no write end is open any more, which is why the parent closed its own first.
  // The child is waited for only after this, so a long report cannot leave it stuck on a full
  // pipe.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is a failure whatever it had sent before.
  if (!WIFEXITED(status)) return "child died: " + got;
  return got == "ok" ? "" : got;
}

// Returns the difference as text instead of asserting, so that it can be used inside the child and
// several results can be joined.
std::string check_eq(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got '" + got + "', want '" + want + "'\n";
}

TEST(WriteFailureMounted, ReadOnlyDirectoryKeepsTheOldFile) {
  if (!provtest::is_root()) GTEST_SKIP() << "needs root for a private read-only bind mount";
  TempDir dir;
  const std::string etc = dir / "etc";
  const std::string path = etc + "/interfaces";
  provtest::write_text(path, kOldText);
  // Two mounts are needed: a bind mount takes no read-only flag when it is made, so the directory
  // is first bound onto itself and then remounted read-only.
  const std::string problems = in_private_mounts([&]() -> std::string {
    // Permission bits do not stop root; a read-only mount does.
    if (::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("read-only bind mount: ") + std::strerror(errno);
    }
    std::string r;
    const auto cap = provtest::capture_output([&] {
      if (prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate) != -1)
        r += "update did not fail\n";
    });
    r += check_eq("stderr", cap.err, "写入失败 " + path + "\n");
    // write_file is tried directly as well, with owner_only set, so the failure is checked apart
    // from the update's rendering and messages.
    if (prov::write_file(path.c_str(), "x", 1, true) != -1) r += "write_file did not fail\n";
    r += check_eq("content", provtest::read_file(path).value_or("<missing>"), kOldText);
    return r;
  });
  EXPECT_EQ(problems, "");
  // Read once more in the parent, outside the read-only mount, where the file lies in the ordinary
  // directory.
  EXPECT_EQ(provtest::read_file(path).value_or(""), kOldText);
  EXPECT_EQ(entries(etc), std::vector<std::string>{"interfaces"});
}

TEST(WriteFailureMounted, FullFileSystemKeepsTheOldFileAndLeavesNoTemporary) {
  if (!provtest::is_root()) GTEST_SKIP() << "needs root for a small private tmpfs";
  TempDir dir;
  const std::string mnt = dir / "mnt";
  provtest::make_dirs(mnt);
  const std::string problems = in_private_mounts([&]() -> std::string {
    // Small enough to be filled at once, and apart from the real file system, which the test must
    // not fill.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      return std::string("tmpfs: ") + std::strerror(errno);
    }
    const std::string path = mnt + "/interfaces";
    provtest::write_text(path, kOldText);
    // Fill what is left, so that not one more block can be had.
    {
      const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
      const std::string chunk(4096, 'f');
      // Runs until a write fails. A short write returns a positive count and is followed by
      // another, so the last free bytes are used too.
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
    }
    std::string r;
    const auto cap = provtest::capture_output([&] {
      if (prov::update_hwaddress_in_interfaces(path.c_str(), provtest::mac_text(kNewMac), kTemplate) != -1)
        r += "update did not fail\n";
    });
    r += check_eq("stderr", cap.err, "写入失败 " + path + "\n");
    r += check_eq("content after update", provtest::read_file(path).value_or("<missing>"), kOldText);
    // A file much larger than the whole file system, written over a small old one: an
    // in-place rewrite would have lost the old text here.
    ::unlink((mnt + "/filler").c_str());
    // 1 MiB against a file system of 256 KiB: even with the filler gone, the write starts well and
    // fails part of the way through, when a temporary file already exists.
    const std::string big(1 << 20, 'B');
    if (prov::write_file(path.c_str(), big.data(), big.size(), false) != -1) r += "write_file did not fail\n";
    r += check_eq("content after write_file", provtest::read_file(path).value_or("<missing>"), kOldText);
    std::string names;
    for (const auto& n : entries(mnt)) names += n + " ";
    // The filler was removed above, so anything beyond the target would be a temporary file that
    // the failed writes did not clean up.
    r += check_eq("entries", names, "interfaces ");
    return r;
  });
  EXPECT_EQ(problems, "");
}

// ---- interrupted writes -----------------------------------------------------------------

std::string big_text(char fill, std::size_t size) {
  // Each line has its number and is filled with the given letter, so a text that is cut, shifted
  // or pieced together from two cannot equal a complete one.
  std::string s;
  s.reserve(size);
  std::size_t line = 0;
  while (s.size() < size) s += std::string(1, fill) + std::to_string(line++) + std::string(60, fill) + "\n";
  // The last line usually goes past the size, and the cut gives both texts exactly the same
  // length. A mixture is then found by its content, not by its size.
  s.resize(size);
  return s;
}

// A writer killed at random moments: the target is always one complete text, never empty,
// cut or mixed, both while the writer runs and after it died.
TEST(WriteInterrupted, KillAtRandomMomentsLeavesOldOrNewCompleteText) {
  TempDir dir;
  const std::string path = dir / "interfaces";
  // 2 MiB, so that a write takes long enough for a reader or a kill to fall in the middle of it.
  const std::string a = big_text('a', 2 << 20);
  const std::string b = big_text('b', 2 << 20);
  ASSERT_EQ(prov::write_file(path.c_str(), a.data(), a.size(), false), 0);

  // PROV_TEST_SEED replays a run; the seed in use is printed either way.
  const char* given = std::getenv("PROV_TEST_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (PROV_TEST_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE("PROV_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // Up to 40 ms, so that the kills fall at different points of the writer's loop, some perhaps
  // before its first write.
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int reads = 0;
  int saw_b = 0;
  for (int round = 0; round < 25; ++round) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes the two texts in turn for ever and leaves this block only by being killed,
    // so it can never go on into the test's own code.
    if (pid == 0) {
      for (;;) {
        prov::write_file(path.c_str(), b.data(), b.size(), false);
        prov::write_file(path.c_str(), a.data(), a.size(), false);
      }
    }
    // The writer is killed before any assertion can end the test.
    std::string torn;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(rng));
    // At least one read happens even with a delay of 0. The loop also ends at the first bad text,
    // so that what was seen is kept.
    do {
      const std::string now = provtest::read_file(path).value_or("<missing>");
      if (now != a && now != b) torn = "a reader saw " + std::to_string(now.size()) + " bytes";
      ++reads;
    } while (torn.empty() && std::chrono::steady_clock::now() < until);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(torn, "") << "round " << round;
    // Read after waitpid, when the writer is certainly gone and nothing can still change the file.
    const std::string after = provtest::read_file(path).value_or("<missing>");
    ASSERT_TRUE(after == a || after == b)
        << "round " << round << ": " << after.size() << " bytes after the kill";
    saw_b += after == b ? 1 : 0;
  }
  // These counts depend on timing, so they are recorded with the test's result and not asserted.
  RecordProperty("reads", reads);
  RecordProperty("rounds_ending_with_b", saw_b);
  // Whatever the kills left behind is only ever a temporary file beside the target.
  int leftovers = 0;
  for (const auto& name : entries(dir.path())) {
    if (name != "interfaces") {
      // A killed process cannot remove its temporary file, so leftovers are allowed here. They
      // must carry this prefix, which begins with a dot and names the target.
      EXPECT_EQ(name.rfind(".interfaces.tmp-", 0), 0u) << name;
      ++leftovers;
    }
  }
  RecordProperty("killed_mid_write", leftovers);
}

// ---- owner_only: the secret is never in a file that others can read ---------------------

// Holds write_file inside its write(2) of the data, by handing it a buffer whose page is
// only filled in on demand (userfaultfd), and looks at the temporary file at that moment.
TEST(WriteFileOwnerOnly, TheTemporaryFileIs0600FromItsFirstByte) {
  if (!provtest::is_root()) GTEST_SKIP() << "userfaultfd on kernel-side faults needs root";
  const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  if (uffd < 0) GTEST_SKIP() << "userfaultfd unavailable: " << std::strerror(errno);
  uffdio_api api{};
  // The handshake on the interface version has to come before any other request on the descriptor.
  api.api = UFFD_API;
  if (::ioctl(uffd, UFFDIO_API, &api) != 0) {
    ::close(uffd);
    GTEST_SKIP() << "UFFDIO_API: " << std::strerror(errno);
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A fresh anonymous mapping has no page behind it until it is first touched. The test must not
  // read or write it itself, or the page would exist and the writer would never stop.
  void* region = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  uffdio_register reg{};
  reg.range.start = reinterpret_cast<std::uintptr_t>(region);
  reg.range.len = page;
  // Reports the first access to a page that does not exist yet and holds the accessing thread
  // until the page is supplied.
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  ASSERT_EQ(::ioctl(uffd, UFFDIO_REGISTER, &reg), 0) << std::strerror(errno);

  TempDir dir;
  const std::string path = dir / "appSecret";
  provtest::write_text(path, "old secret", 0644);  // an existing, readable file
  ScopedUmask mask(0);                             // nothing would narrow a careless create
  // Starts at a value that write_file is not expected to return, so a result that was never stored
  // is not taken for success.
  std::atomic<int> rc{1};
  // A thread and not a child process, because it has to fault on this very mapping while the test
  // looks at the directory.
  std::thread writer([&] { rc = prov::write_file(path.c_str(), region, page, true); });

  pollfd pfd{uffd, POLLIN, 0};
  // Waits at most 20 s, so a write_file that fails before it reaches the data does not hang the
  // test.
  const int ready = ::poll(&pfd, 1, 20000);
  std::vector<std::pair<std::string, mode_t>> seen;
  if (ready == 1) {
    uffd_msg msg{};
    if (::read(uffd, &msg, sizeof msg) == static_cast<ssize_t>(sizeof msg) &&
        msg.event == UFFD_EVENT_PAGEFAULT) {
      // The writer is blocked inside write(2) with its temporary file open.
      for (const auto& name : entries(dir.path())) seen.emplace_back(name, provtest::file_mode(dir / name));
    }
  }
  std::vector<char> source(page, 'S');
  uffdio_copy copy{};
  copy.dst = reinterpret_cast<std::uintptr_t>(region);
  copy.src = reinterpret_cast<std::uintptr_t>(source.data());
  copy.len = page;
  // Supplies the page and wakes the writer. It is done whatever poll returned: a writer that
  // faults late then finds its data, and the join below can end.
  const int copied = ::ioctl(uffd, UFFDIO_COPY, &copy);
  // Joined before the assertions, since each of them can return from the test, and destroying a
  // thread that is still joinable ends the whole program.
  writer.join();
  ::munmap(region, page);
  ::close(uffd);

  ASSERT_EQ(ready, 1) << "the writer never touched its data";
  ASSERT_EQ(copied, 0) << std::strerror(errno);
  // Exactly the target and one temporary file. Fewer would mean that the moment was missed or that
  // the target was written in place.
  ASSERT_EQ(seen.size(), 2u) << "expected the target and one temporary file";
  bool saw_temp = false;
  for (const auto& [name, mode] : seen) {
    if (name == "appSecret") {
      EXPECT_EQ(mode, 0644u) << "the old file is untouched until the rename";
    } else {
      saw_temp = true;
      EXPECT_EQ(name.rfind(".appSecret.tmp-", 0), 0u) << name;
      EXPECT_EQ(mode, 0600u) << name;
    }
  }
  EXPECT_TRUE(saw_temp);
  EXPECT_EQ(rc.load(), 0);
  // The data came through the page supplied late, so this also shows that the held write went on
  // to its end and was renamed into place.
  EXPECT_EQ(provtest::read_file(path).value_or(""), std::string(page, 'S'));
  EXPECT_EQ(provtest::file_mode(path), 0600u);
}

// ---- copy_file ------------------------------------------------------------------------

TEST(CopyFile, ReplacesTheTargetWholeAndKeepsItsPermission) {
  TempDir dir;
  // The NUL in the middle needs the explicit length and shows that the copy is not treated as C
  // text. The source's 0600 differs from the target's 0640, so the mode that remains tells whose
  // it is.
  provtest::write_text(dir / "from", std::string("a\0b", 3) + "\nlast line\n", 0600);
  provtest::write_text(dir / "to", "old\n", 0640);
  ASSERT_EQ(prov::copy_file((dir / "from").c_str(), (dir / "to").c_str()), 0);
  EXPECT_EQ(provtest::read_file(dir / "to"), std::string("a\0b", 3) + "\nlast line\n");
  EXPECT_EQ(provtest::file_mode(dir / "to"), 0640U);
  // A new target: the process's default permission, as any new file.
  ASSERT_EQ(prov::copy_file((dir / "from").c_str(), (dir / "new").c_str()), 0);
  EXPECT_EQ(provtest::read_file(dir / "new"), provtest::read_file(dir / "from"));
}

// One target is used for all the failures that have a readable place to write to, and its text is
// checked after them, so a single one that touched it would show.
TEST(CopyFile, AFailureLeavesTheTargetAsItWas) {
  TempDir dir;
  provtest::write_text(dir / "to", "old\n");
  EXPECT_EQ(prov::copy_file((dir / "missing").c_str(), (dir / "to").c_str()), -1);
  EXPECT_EQ(prov::copy_file(dir.path().c_str(), (dir / "to").c_str()), -1) << "a directory is no file";
  // One byte above the limit. A source that is too large is refused as a whole, not copied up to
  // the limit.
  provtest::write_text(dir / "huge", std::string(prov::kCopyMaxSize + 1, 'x'));
  EXPECT_EQ(prov::copy_file((dir / "huge").c_str(), (dir / "to").c_str()), -1);
  // Here the source is good and the writing side fails, because the directory of the new file does
  // not exist.
  EXPECT_EQ(prov::copy_file((dir / "to").c_str(), (dir / "no-such-dir/to").c_str()), -1);
  EXPECT_EQ(provtest::read_file(dir / "to"), "old\n");
  EXPECT_EQ(prov::copy_file(nullptr, (dir / "to").c_str()), -1);
}

}  // namespace
